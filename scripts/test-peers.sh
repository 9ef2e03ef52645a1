#!/usr/bin/env bash
# Starts and stops the real protocol peers the tests talk to:
#   nginx      HTTP on a free port and HTTPS on 443, static files with byte
#              ranges, a POST sink, a redirect and a Basic-auth area;
#              plus one HTTPS server per case of certificate verification,
#              a slow HTTP server (4 MB/s a connection) on another port, and
#              the same files on one port of two hosts (127.0.0.1 and
#              127.0.0.2) that redirect to each other, logging which
#              requests carried credentials and a cookie;
#              the same files over HTTP on 100 more ports, each port standing
#              for a host of its own;
#   squid      authenticating forward proxy (CONNECT to the HTTPS ports and plain);
#   tinyproxy  a second authenticating forward proxy.
#
# Usage: test-peers.sh start|stop <dir>
#
# Everything lives in <dir>: configuration, certificate, logs, pid files,
# the docroot <dir>/www and <dir>/peers.env, which the tests read
# (tests/support/peers.cpp). Each peer runs in its own session and process
# group; its PID is recorded in <dir>/run/<peer>.pid and `stop` ends exactly
# those processes, never anything found by name.
#
# Only 127.0.0.1 and 127.0.0.2 (loopback too) are ever listened on or
# connected to.
set -Eeuo pipefail

usage() {
  echo "usage: $0 start|stop <dir>" >&2
  exit 2
}
(($# == 2)) || usage
action=$1
mkdir -p "$2"
dir=$(cd "$2" && pwd -P)
run="$dir/run"

log() { echo "test-peers: $*" >&2; }
# The test data keeps its own key, so that it differs from the main job's.
# shellcheck disable=SC2034
PRNG_KEY=000102030405060708090a0b0c0d0e0f
# shellcheck source=scripts/lib/loopback.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/loopback.sh"

# ---------------------------------------------------------------------------
# Process bookkeeping

# Prints the state letter of process $1 (R, S, Z, ...), nothing if it is gone.
proc_state() {
  local stat=""
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 0
  stat=${stat##*) }
  echo "${stat%% *}"
}

# True if process $1 exists and is not a zombie.
alive() {
  local state
  state=$(proc_state "$1")
  [[ -n $state && $state != Z ]]
}

# Prints "pid comm" for live (non-zombie) processes in process group $1.
group_members() {
  local want=$1 f stat rest comm state pgrp
  for f in /proc/[0-9]*/stat; do
    # Processes come and go while we look.
    { read -r stat <"$f"; } 2>/dev/null || continue
    comm=${stat#*(}
    comm=${comm%)*}
    rest=${stat##*) }
    read -r state _ pgrp _ <<<"$rest"
    [[ $pgrp == "$want" && $state != Z ]] || continue
    f=${f#/proc/}
    echo "${f%/stat} $comm"
  done
}

# Which command names may legitimately be in each peer's process group: the
# server itself plus the helpers it forks.
allowed_comms() {
  case $1 in
    nginx) echo "nginx" ;;
    squid) echo "squid basic_ncsa_auth unlinkd log_file_daemon pinger" ;;
    tinyproxy) echo "tinyproxy" ;;
  esac
}

# Ends the process group recorded for peer $1: TERM to the leader so it can
# take its workers and helpers down itself, a bounded wait, then KILL to
# whatever of the group is left.
stop_peer() {
  local name=$1 pidfile="$run/$1.pid" pid allowed members=() p comm i
  [[ -f $pidfile ]] || return 0
  pid=$(<"$pidfile")
  if ! [[ $pid =~ ^[0-9]+$ ]]; then
    rm -f "$pidfile"
    return 0
  fi
  allowed=" $(allowed_comms "$name") "

  # The pid file may be stale (e.g. from before a reboot) and the number
  # reused by an unrelated process: only touch processes that are
  # recognisably ours.
  local leader_alive=0
  alive "$pid" && leader_alive=1
  if ((leader_alive)); then
    if ! tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF "$dir/"; then
      log "$name: pid $pid is not ours any more, leaving it alone"
      rm -f "$pidfile"
      return 0
    fi
  fi
  collect() {
    members=()
    while read -r p comm; do
      [[ -n $p && $allowed == *" $comm "* ]] && members+=("$p")
    done < <(group_members "$pid")
  }
  collect
  if ((${#members[@]} > 0)); then
    if ((leader_alive)); then
      kill -TERM "$pid" 2>/dev/null || true
    else
      # The leader is gone (killed hard); its workers are orphans.
      kill -TERM "${members[@]}" 2>/dev/null || true
    fi
    for ((i = 0; i < 150; i++)); do # at most 15 s
      collect
      ((${#members[@]} == 0)) && break
      sleep 0.1
    done
    if ((${#members[@]} > 0)); then
      log "$name: still running after TERM, killing ${members[*]}"
      kill -KILL "${members[@]}" 2>/dev/null || true
      for ((i = 0; i < 50; i++)); do # at most 5 s
        collect
        ((${#members[@]} == 0)) && break
        sleep 0.1
      done
    fi
  fi
  rm -f "$pidfile"
}

stop_all() {
  local name
  for name in tinyproxy squid nginx; do
    stop_peer "$name"
  done
  rm -f "$dir/nginx/nginx.pid" "$dir/squid/squid.pid" "$dir/tinyproxy/tinyproxy.pid"
}

if [[ $action == stop ]]; then
  stop_all
  rm -f "$dir/peers.env"
  exit 0
fi
[[ $action == start ]] || usage

# ---------------------------------------------------------------------------
# Failure handling: show why, leave nothing running.

show_log() {
  local f
  for f in "$@"; do
    [[ -s $f ]] || continue
    echo "----- $f (last 60 lines) -----" >&2
    tail -n 60 "$f" >&2 || true
  done
}

fail() {
  trap - ERR
  # In a subshell ($(...)), only report: the main script fails right after
  # and does the cleaning up.
  if ((BASH_SUBSHELL > 0)); then
    log "$1"
    exit 1
  fi
  log "FAILED: $1"
  shift
  show_log "$@"
  stop_all
  exit 1
}
trap 'fail "unexpected error at line $LINENO"' ERR

# ---------------------------------------------------------------------------
# Ports

port_listening() {
  local hex
  hex=$(printf '%04X' "$1")
  grep -qE "^ *[0-9]+: [0-9A-F]+:$hex [0-9A-F]+:0000 0A " /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# ---------------------------------------------------------------------------
# Readiness

connects() {
  timeout 2 bash -c ": >/dev/tcp/127.0.0.1/$1" 2>/dev/null
}

# Waits (at most 30 s) until the peer accepts connections on $2; fails with
# the peer's logs if it exits first or never gets there.
wait_port() {
  local name=$1 port=$2 pid=$3 end=$((SECONDS + 30)) i
  shift 3
  for ((i = 0; i < 1000 && SECONDS < end; i++)); do
    alive "$pid" || fail "$name exited during start-up" "$@"
    connects "$port" && return 0
    sleep 0.1
  done
  fail "$name does not accept connections on 127.0.0.1:$port after 30 s" "$@"
}

# Runs curl (ignoring any curlrc and proxy variables unless -x is given)
# until it prints exactly $2, for at most 30 s.
expect_body() {
  local what=$1 want=$2 got="" i errf="$dir/run/curl.err" end=$((SECONDS + 30))
  shift 2
  for ((i = 0; i < 100 && SECONDS < end; i++)); do
    if got=$(env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u ALL_PROXY -u all_proxy \
      curl -q -sS --max-time 5 "$@" 2>"$errf") && [[ $got == "$want" ]]; then
      return 0
    fi
    sleep 0.5
  done
  log "$what: expected '$want', got '${got:-}' ($(cat "$errf" 2>/dev/null))"
  return 1
}

# Starts "$@" in its own session (so its process group is exactly the peer
# and its helpers), stdio to the log $2, records its PID in $run/$1.pid and
# in $launched. Nothing may keep the caller's stdout/stderr open: CTest
# waits for those pipes to close before it considers peers.start finished.
# setsid execs in place here (a background job is no group leader), so $!
# is the peer's own PID.
launched=
launch() {
  local name=$1 out=$2
  shift 2
  setsid "$@" </dev/null >"$out" 2>&1 &
  launched=$!
  echo "$launched" >"$run/$name.pid"
}

# ---------------------------------------------------------------------------
# Test data

size_is() { [[ -f $1 && $(stat -c %s "$1") -eq $2 ]]; }

make_file() { # <name> <bytes> <iv-number>
  local f="$www/$1"
  size_is "$f" "$2" && return 0
  prng "$2" "$3" >"$f.tmp"
  mv -f "$f.tmp" "$f"
}

make_data() {
  mkdir -p "$www"
  size_is "$www/empty.bin" 0 || : >"$www/empty.bin"
  if ! [[ $(cat "$www/five.bin" 2>/dev/null) == hello ]] || ! size_is "$www/five.bin" 5; then
    printf 'hello' >"$www/five.bin"
  fi
  make_file k256m1.bin 262143 1
  make_file k256.bin 262144 2
  make_file k256p1.bin 262145 3
  make_file m1.bin 1048576 4
  make_file m40.bin 41943040 5
  make_file m10.bin 10485760 7

  # 10000 small files cut from one stream: f00000.bin .. f09999.bin.
  local small="$www/small" n
  n=0
  [[ -d $small ]] && n=$(find "$small" -maxdepth 1 -name 'f?????.bin' -size 1024c | wc -l)
  if [[ $n -ne 10000 ]] || ! size_is "$small/f09999.bin" 1024; then
    rm -rf "$small" "$small.tmp"
    mkdir -p "$small.tmp"
    prng_files 10000 1024 6 5 "$small.tmp/f"
    mv "$small.tmp" "$small"
  fi

  # 300 files of varied sizes for share plans, cut from one stream:
  # varied/v000.bin .. v299.bin, file i holding 1 + (i * 7919) % 40000 bytes.
  local varied="$www/varied"
  n=0
  [[ -d $varied ]] && n=$(find "$varied" -maxdepth 1 -name 'v???.bin' | wc -l)
  if [[ $n -ne 300 ]] || ! size_is "$varied/v299.bin" $((1 + 299 * 7919 % 40000)); then
    rm -rf "$varied" "$varied.tmp"
    mkdir -p "$varied.tmp"
    prng_varied 300 40000 8 "$varied.tmp"
    mv "$varied.tmp" "$varied"
  fi
}

# ---------------------------------------------------------------------------
# Peers

AUTH_USER=alice AUTH_PASSWORD=s3cret
SQUID_USER=proxyuser SQUID_PASSWORD=proxypass
TINYPROXY_USER=tinyuser TINYPROXY_PASSWORD=tinypass
HTTPS_PORT=443
HOST_COUNT=100 # ports of the many-hosts server
is_root=0
[[ $(id -u) -eq 0 ]] && is_root=1

# A private CA and the certificates of the verification servers, EC P-256 so
# that they are quick to make, once per test environment: "good" (DNS
# localhost and IP 127.0.0.1), "othername" (another name only), "expired",
# "selfsigned", and "unknownca" (signed by a CA no test trusts). The CA's
# certificate also goes into a hashed directory.
TLS_CASES="good othername expired selfsigned unknownca"
trust="$dir/trust"
make_trust() {
  local t=$trust log="$run/openssl.log" name
  [[ -s $t/ready ]] && return 0
  rm -rf "$t" && mkdir -p "$t/hashed" && : >"$t/index.txt" && echo 01 >"$t/serial"
  newkey() { # <name> [<openssl req options>...]: key and request, or self-signed with -x509
    local name=$1 && shift
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$t/$name.key" -subj /CN=localhost \
      "$@" >>"$log" 2>&1
  }
  sign() { # <name> <ca> <subjectAltName> <start> <end>
    newkey "$1" -out "$t/$1.csr" -addext "subjectAltName=$3" &&
      openssl ca -batch -config "$t/ca.cnf" -cert "$t/$2.pem" -keyfile "$t/$2.key" -in "$t/$1.csr" -out "$t/$1.pem" \
        -startdate "$4" -enddate "$5" -notext >>"$log" 2>&1
  }
  printf '%s\n' "[ca]" "default_ca = test" "[test]" "database = $t/index.txt" "new_certs_dir = $t" \
    "serial = $t/serial" "default_md = sha256" "policy = any" "copy_extensions = copy" "unique_subject = no" \
    "[any]" "commonName = supplied" >"$t/ca.cnf"
  newkey ca -x509 -days 3650 -subj "/CN=webchannel test CA" -out "$t/ca.pem" &&
    newkey otherca -x509 -days 3650 -subj "/CN=webchannel unknown CA" -out "$t/otherca.pem" &&
    newkey selfsigned -x509 -days 3650 -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -out "$t/selfsigned.pem" &&
    sign good ca DNS:localhost,IP:127.0.0.1 20200101000000Z 20491231000000Z &&
    sign othername ca DNS:other.invalid 20200101000000Z 20491231000000Z &&
    sign expired ca DNS:localhost,IP:127.0.0.1 20000101000000Z 20010101000000Z &&
    sign unknownca otherca DNS:localhost,IP:127.0.0.1 20200101000000Z 20491231000000Z &&
    cp "$t/ca.pem" "$t/hashed/" && openssl rehash "$t/hashed" >>"$log" 2>&1 || return 1
  for name in $TLS_CASES; do [[ -s $t/$name.pem && -s $t/$name.key ]] || return 1; done
  echo ready >"$t/ready"
}

# The two hosts of the redirect tests, on one port: each sends /away/... (the
# origin) or /back/... (the other host) on to the other host, the origin's
# /up/... to the HTTPS server on 443, by its name. The log records whether a
# request carried a Range, an Authorization and a Cookie header, not their
# values. (The main server's /down/... comes back here over plain HTTP.)
redirect_servers() {
  local origin="127.0.0.1:$REDIRECT_PORT" other="127.0.0.2:$REDIRECT_PORT"
  cat <<EOF
  map \$http_range \$sent_range { "" -; default range; }
  map \$http_authorization \$sent_auth { "" -; default auth; }
  map \$http_cookie \$sent_cookie { "" -; default cookie; }
  log_format sent '\$server_addr:\$server_port \$request_method \$request_uri \$sent_range \$sent_auth \$sent_cookie';
  server {
    listen $origin;
    root $www;
    access_log $REDIRECT_LOG sent;
    location ~ ^/away(/.*)\$ { return 307 http://$other\$1\$is_args\$args; }
    location ~ ^/up(/.*)\$ { return 307 https://localhost\$1\$is_args\$args; }
    location = /post { return 200 "posted\n"; }
  }
  server {
    listen $other;
    root $www;
    access_log $REDIRECT_LOG sent;
    location ~ ^/back(/.*)\$ { return 307 http://$origin\$1\$is_args\$args; }
    location = /post { return 200 "posted\n"; }
  }
EOF
}

# The nginx server blocks of the verification cases, one port each.
tls_servers() {
  local name port
  for name in $TLS_CASES; do
    port=TLS_PORT_$name
    printf '  server {\n    listen 127.0.0.1:%s ssl;\n    ssl_certificate %s;\n    ssl_certificate_key %s;\n    root %s;\n  }\n' \
      "${!port}" "$trust/$name.pem" "$trust/$name.key" "$www"
  done
}

start_nginx() {
  local nd="$dir/nginx" pid
  mkdir -p "$nd"
  printf '%s:%s\n' "$AUTH_USER" "$(openssl passwd -apr1 "$AUTH_PASSWORD")" >"$nd/htpasswd"
  # Uploads of any size go to /post (the 1 MiB default would answer 413); a
  # redirect and a Basic-auth area over the same files; and a slow server for
  # runs that must be caught part-way: 4 MB/s a connection, with a send
  # buffer small enough that each request is held to the rate from its start,
  # logging the range each request asked for.
  nginx_config "$nd" "$www" "$cert" "$key" 1 info "$nd/access.log" \
    "  types { text/plain txt; application/octet-stream bin; }
  client_max_body_size 0;
  log_format ranged '\$remote_addr - - [\$time_local] \"\$request\" \$status \$body_bytes_sent \"\$http_range\"';
  server {
    listen 127.0.0.1:$SLOW_PORT sndbuf=64k;
    root $www;
    access_log $nd/slow-access.log ranged;
    limit_rate 4m;
  }
  server {
$(for port in ${HOST_PORTS//,/ }; do printf '    listen 127.0.0.1:%s;\n' "$port"; done)
    root $www;
    access_log $nd/hosts-access.log;
  }
$(tls_servers)
$(redirect_servers)" \
    "    location = /post { return 200 \"posted\\n\"; }
    location /redirect/ { return 302 /five.bin; }
    location ~ ^/down(/.*)\$ {
      access_log $REDIRECT_LOG sent;
      return 307 http://127.0.0.1:$REDIRECT_PORT\$1\$is_args\$args;
    }
    location /auth/ {
      alias $www/;
      auth_basic \"webchannel tests\";
      auth_basic_user_file $nd/htpasswd;
    }" ||
    fail "nginx rejects its configuration" "$nd/configtest.log" "$nd/error.log"
  launch nginx "$nd/stdout.log" nginx -p "$nd" -e "$nd/error.log" -c "$nd/nginx.conf"
  pid=$launched
  wait_port nginx "$HTTP_PORT" "$pid" "$nd/stdout.log" "$nd/error.log"
  wait_port nginx "$HTTPS_PORT" "$pid" "$nd/stdout.log" "$nd/error.log"
  expect_body "nginx http" hello --noproxy '*' "http://127.0.0.1:$HTTP_PORT/five.bin" ||
    fail "nginx does not serve over HTTP" "$nd/error.log"
  expect_body "nginx https" hello --noproxy '*' -k "https://127.0.0.1/five.bin" ||
    fail "nginx does not serve over HTTPS" "$nd/error.log"
  expect_body "nginx auth" hello --noproxy '*' -u "$AUTH_USER:$AUTH_PASSWORD" \
    "http://127.0.0.1:$HTTP_PORT/auth/five.bin" ||
    fail "nginx Basic authentication does not work" "$nd/error.log"
  expect_body "nginx hosts" hello --noproxy '*' "http://127.0.0.1:${HOST_PORTS%%,*}/five.bin" ||
    fail "nginx does not serve on the many-hosts ports" "$nd/error.log"
  expect_body "nginx post" posted --noproxy '*' --data-binary x "http://127.0.0.1:$HTTP_PORT/post" ||
    fail "nginx does not answer POST /post" "$nd/error.log"
  expect_body "nginx redirects" hello --noproxy '*' -L "http://127.0.0.1:$REDIRECT_PORT/away/back/five.bin" ||
    fail "nginx does not redirect between 127.0.0.1 and 127.0.0.2" "$nd/error.log"
}

start_squid() {
  local sd="$dir/squid" pid runas
  mkdir -p "$sd"
  printf '%s:%s\n' "$SQUID_USER" "$(openssl passwd -apr1 "$SQUID_PASSWORD")" >"$sd/passwd"
  chmod 644 "$sd/passwd"
  : >"$sd/cache.log"
  : >"$sd/access.log"
  # Squid refuses to keep running as root and switches to this user; its
  # logs and the password file (read by the auth helper) must be usable by it.
  runas=$(id -un)
  if ((is_root)); then
    runas=proxy
    getent passwd proxy >/dev/null || runas=nobody
    chown -R "$runas" "$sd"
    if command -v runuser >/dev/null && ! runuser -u "$runas" -- test -r "$sd/passwd"; then
      fail "squid's user '$runas' cannot read $sd/passwd (a parent directory of $dir is not searchable)"
    fi
  fi
  cat >"$sd/squid.conf" <<EOF
http_port 127.0.0.1:$SQUID_PORT
visible_hostname localhost
cache_effective_user $runas
pid_filename $sd/squid.pid
cache_log $sd/cache.log
access_log stdio:$sd/access.log
cache_store_log none
coredump_dir $sd
netdb_filename none
pinger_enable off
# Never send DNS queries off the machine; the tests only use IP literals.
dns_nameservers 127.0.0.1
max_filedescriptors 4096
# A proxy that caches would hide what the client sends from the server.
cache deny all
cache_mem 8 MB
# Stop promptly instead of waiting 30 s for clients to go away.
shutdown_lifetime 0 seconds

auth_param basic program /usr/lib/squid/basic_ncsa_auth $sd/passwd
auth_param basic children 3 startup=1 idle=1
auth_param basic realm webchannel-tests
auth_param basic credentialsttl 1 minute

acl authenticated proxy_auth REQUIRED
acl tls_port port 443$(for name in $TLS_CASES; do port=TLS_PORT_$name && printf ' %s' "${!port}"; done)
acl CONNECT method CONNECT
http_access deny CONNECT !tls_port
http_access allow authenticated
http_access deny all
EOF
  squid -k parse -f "$sd/squid.conf" >"$sd/parse.log" 2>&1 ||
    fail "squid rejects its configuration" "$sd/parse.log"
  launch squid "$sd/stdout.log" squid -N -f "$sd/squid.conf"
  pid=$launched
  wait_port squid "$SQUID_PORT" "$pid" "$sd/stdout.log" "$sd/cache.log"
  expect_body "squid CONNECT" hello -k -x "http://$SQUID_USER:$SQUID_PASSWORD@127.0.0.1:$SQUID_PORT" \
    "https://127.0.0.1/five.bin" ||
    fail "squid does not tunnel to https://127.0.0.1/five.bin" "$sd/cache.log" "$sd/access.log"
  expect_body "squid plain" hello -x "http://$SQUID_USER:$SQUID_PASSWORD@127.0.0.1:$SQUID_PORT" \
    "http://127.0.0.1:$HTTP_PORT/five.bin" ||
    fail "squid does not forward plain requests" "$sd/cache.log" "$sd/access.log"
}

start_tinyproxy() {
  local td="$dir/tinyproxy" pid user_lines=""
  mkdir -p "$td"
  : >"$td/tinyproxy.log"
  if ((is_root)); then
    # Tinyproxy drops root privileges to this user; the log must stay writable.
    user_lines=$'User nobody\nGroup nogroup'
    getent group nogroup >/dev/null || user_lines=$'User nobody\nGroup nobody'
    chown -R nobody "$td"
  fi
  cat >"$td/tinyproxy.conf" <<EOF
$user_lines
Port $TINYPROXY_PORT
Listen 127.0.0.1
Timeout 600
LogFile "$td/tinyproxy.log"
LogLevel Info
PidFile "$td/tinyproxy.pid"
MaxClients 100
Allow 127.0.0.1
BasicAuth $TINYPROXY_USER $TINYPROXY_PASSWORD
ConnectPort 443
EOF
  launch tinyproxy "$td/stdout.log" tinyproxy -d -c "$td/tinyproxy.conf"
  pid=$launched
  wait_port tinyproxy "$TINYPROXY_PORT" "$pid" "$td/stdout.log" "$td/tinyproxy.log"
  expect_body "tinyproxy plain" hello -x "http://$TINYPROXY_USER:$TINYPROXY_PASSWORD@127.0.0.1:$TINYPROXY_PORT" \
    "http://127.0.0.1:$HTTP_PORT/five.bin" ||
    fail "tinyproxy does not forward plain requests" "$td/stdout.log" "$td/tinyproxy.log"
  expect_body "tinyproxy CONNECT" hello -k -x "http://$TINYPROXY_USER:$TINYPROXY_PASSWORD@127.0.0.1:$TINYPROXY_PORT" \
    "https://127.0.0.1/five.bin" ||
    fail "tinyproxy does not tunnel to https://127.0.0.1/five.bin" "$td/stdout.log" "$td/tinyproxy.log"
}

# ---------------------------------------------------------------------------

# The servers live in sbin, which a non-root PATH may lack.
PATH="$PATH:/usr/sbin:/sbin"
for tool in nginx squid tinyproxy openssl curl setsid timeout split; do
  command -v "$tool" >/dev/null 2>&1 || fail "'$tool' is not installed (run scripts/install-deps.sh)"
done
[[ -x /usr/lib/squid/basic_ncsa_auth ]] || fail "/usr/lib/squid/basic_ncsa_auth is missing (squid package)"

mkdir -p "$run"
rm -f "$dir/peers.env"
stop_all # leftovers of an earlier run
# Per-test scratch directories (tests/support tempDir()) of earlier runs.
rm -rf "$dir/tmp"

www="$dir/www"
cert="$dir/cert.pem" key="$dir/key.pem"
# Issued for "localhost" only: connecting to 127.0.0.1 must be seen as a
# host-name mismatch by a verifying client.
make_cert "$cert" "$key" DNS:localhost "$run/openssl.log" || fail "could not create the test certificate" "$run/openssl.log"
make_data
make_trust || fail "could not create the verification certificates" "$run/openssl.log"

# The peers of a previous suite may still be letting go of the port: wait a
# bounded while before calling it taken.
for ((i = 0; i < 50; i++)); do
  port_listening "$HTTPS_PORT" || break
  sleep 0.2
done
if port_listening "$HTTPS_PORT"; then
  fail "127.0.0.1:$HTTPS_PORT is already in use by another process (the HTTPS peer needs it)"
fi
if ((!is_root)) && [[ $(cat /proc/sys/net/ipv4/ip_unprivileged_port_start 2>/dev/null || echo 1024) -gt $HTTPS_PORT ]]; then
  fail "binding port $HTTPS_PORT needs root (or net.ipv4.ip_unprivileged_port_start <= $HTTPS_PORT)"
fi
free_port HTTP_PORT || fail "no free port for nginx"
free_port SQUID_PORT || fail "no free port for squid"
free_port TINYPROXY_PORT || fail "no free port for tinyproxy"
free_port SLOW_PORT || fail "no free port for the slow nginx server"
for name in $TLS_CASES; do free_port "TLS_PORT_$name" || fail "no free port for the $name HTTPS server"; done
free_port REDIRECT_PORT || fail "no free port for the redirect servers"
REDIRECT_LOG="$dir/nginx/redirects.log"
HOST_PORTS="" host_port=""  # comma-separated, so that the file can also be sourced by a shell
for ((i = 0; i < HOST_COUNT; i++)); do
  free_port host_port || fail "no free port for host $i of $HOST_COUNT"
  HOST_PORTS+="${HOST_PORTS:+,}$host_port"
done

start_nginx
start_squid
start_tinyproxy

cat >"$dir/peers.env.tmp" <<EOF
HTTP_PORT=$HTTP_PORT
HTTPS_PORT=$HTTPS_PORT
SQUID_PORT=$SQUID_PORT
SQUID_USER=$SQUID_USER
SQUID_PASSWORD=$SQUID_PASSWORD
TINYPROXY_PORT=$TINYPROXY_PORT
TINYPROXY_USER=$TINYPROXY_USER
TINYPROXY_PASSWORD=$TINYPROXY_PASSWORD
AUTH_USER=$AUTH_USER
AUTH_PASSWORD=$AUTH_PASSWORD
WWW=$www
SLOW_PORT=$SLOW_PORT
SLOW_ACCESS_LOG=$dir/nginx/slow-access.log
CERT=$cert
KEY=$key
TRUST_CA=$trust/ca.pem
TRUST_DIR=$trust/hashed
REDIRECT_PORT=$REDIRECT_PORT
REDIRECT_LOG=$REDIRECT_LOG
HOST_PORTS=$HOST_PORTS
$(for name in $TLS_CASES; do port=TLS_PORT_$name && echo "$port=${!port}"; done)
EOF
mv -f "$dir/peers.env.tmp" "$dir/peers.env"
log "nginx http 127.0.0.1:$HTTP_PORT https 127.0.0.1:$HTTPS_PORT, squid 127.0.0.1:$SQUID_PORT, tinyproxy 127.0.0.1:$TINYPROXY_PORT"
