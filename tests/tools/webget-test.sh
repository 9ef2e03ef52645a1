#!/usr/bin/env bash
# The command-line host against the test peers (nginx on HTTP and HTTPS).
# Run by CTest as tools.webget; by hand: tests/tools/webget-test.sh build/tools/webget build/test-env
set -uo pipefail
(($# == 2)) && [[ -r $2/peers.env ]] || { echo "usage: $0 <webget> <test-env dir with running peers>" >&2; exit 2; }
webget=$(cd "$(dirname "$1")" && pwd -P)/$(basename "$1")
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)
# shellcheck disable=SC1091
source "$2/peers.env"
mkdir -p "$2/tmp" && work=$(mktemp -d "$2/tmp/webget.XXXXXX") && cd "$work" || exit 1
http="http://127.0.0.1:$HTTP_PORT" https="https://127.0.0.1" failures=0
fail() { echo "FAIL $*"; sed 's/^/    | /' out.txt err.txt 2>/dev/null | head -20; failures=$((failures + 1)); }
# A second kind of server, one that answers 404 to a request naming the absolute URL, over the same files.
source "$source_dir/scripts/lib/loopback.sh" && free_port port && py="http://127.0.0.1:$port" || fail "no free port"
python3 -m http.server --bind 127.0.0.1 "$port" --directory "$WWW" >py.log 2>&1 </dev/null & py_pid=$!
trap 'kill "$py_pid"; rm -rf "$work"' EXIT
for ((i = 0; i < 100; i++)); do timeout 1 bash -c ": >/dev/tcp/127.0.0.1/$port" 2>/dev/null && break; sleep 0.1; done

# check NAME STATUS [REGEX...] -- ARGS: webget ARGS must exit with STATUS and
# print every extended REGEX (stdout and stderr together).
check() {
  local name=$1 want=$2 patterns=() pattern
  shift 2
  while [[ $1 != -- ]]; do patterns+=("$1") && shift; done && shift
  "$webget" "$@" >out.txt 2>err.txt </dev/null
  local status=$?
  ((status == want)) || { fail "$name: status $status, wanted $want"; return 1; }
  for pattern in "${patterns[@]}"; do
    grep -qE -- "$pattern" out.txt err.txt || { fail "$name: no '$pattern'"; return 1; }
  done
  echo "ok   $name"
}
same() { cmp -s "$1" "$2" || fail "$1 differs from $2"; }

# Every option of the program's table is documented.
mapfile -t table < <(sed -nE 's/^ *\{"([a-z-]+)", kOpt.*/--\1\\b/p' "$source_dir/tools/webget/options.cpp")
((${#table[@]} >= 20)) || fail "option table not found"
check "--help documents every option" 0 "${table[@]}" -- --help

# A manifest batch: digests, sizes given, probed and absent, HTTP and HTTPS (-k: the peer's certificate names
# localhost only).
digest() { sha256sum <"$WWW/$1" | cut -d' ' -f1; }
{
  echo "# batch"
  echo "$http/m40.bin big/m40.bin 0 $(digest m40.bin)"
  echo "$https/m1.bin m1.bin 1048576 $(digest m1.bin) sha256   # trailing comment"
  echo "$http/k256p1.bin k256p1.bin"
  echo "$https/small/f00007.bin f7.bin 1024 $(digest small/f00007.bin)"
  echo "$http/empty.bin empty.bin 0 -"
} >batch.txt
check "manifest batch over HTTP and HTTPS" 0 'all verified' -- -k -j 4 -i batch.txt -d got
[[ $(grep -c '^downloaded ' out.txt) == 5 ]] || fail "not 5 files downloaded"
for f in big/m40.bin:m40.bin m1.bin:m1.bin k256p1.bin:k256p1.bin f7.bin:small/f00007.bin empty.bin:empty.bin; do
  same "got/${f%%:*}" "$WWW/${f#*:}"
done
# --json: standard output holds the account alone, one entry per job in order; file lines go to stderr.
mkdir -p js && cp "$WWW/m1.bin" js/ && printf '%s\n' "$http/five.bin five.bin 5" "$http/nope.bin nope.bin 5" \
  "$https/m1.bin m1.bin 1048576 $(digest m1.bin)" >json.txt
check "--json accounts for every job" 1 '^downloaded js/five.bin' -- -j 3 --json -i json.txt -d js
entry='\{"url":"[^"]+","target":"js/' totals='"files":3,"downloaded":1,"up_to_date":1,"failures":1,"bytes":5'
grep -qxE "\{\"totals\":\{$totals,\"seconds\":[0-9.]+\},\"jobs\":\[${entry}five.bin\",\"size\":5,\"algorithm\":null,\
\"verified\":true,\"result\":0,\"skipped\":false\},${entry}nope.bin\",\"size\":5,\"algorithm\":null,\"verified\":false,\
\"result\":-3052,\"skipped\":false\},${entry}m1.bin\",\"size\":1048576,\"algorithm\":\"sha256\",\"verified\":true,\
\"result\":3001,\"skipped\":true\}\]\}" out.txt && [[ $(wc -l <out.txt) == 1 ]] || fail "--json: not the account alone"
echo "$http/m1.bin bad/m1.bin 1048576 $(printf '%064d' 0)" >wrong.txt
check "a failure names code, words and file" 1 -3061 'size or digest mismatch' bad/m1.bin -- -i wrong.txt -d failing

# --shard: three processes share one manifest of 60 sized jobs, each file verified by its digest; balanced by
# bytes, m1.bin (1 MiB) is a share alone, and 56 KiB of small files join k256p1.bin.
for f in m1.bin k256p1.bin k256.bin k256m1.bin small/f000{00..55}.bin; do
  echo "$http/$f sh/$f $(stat -c %s "$WWW/$f") $(digest "$f")"
done >shard.txt
before=$failures pids=() && for k in 0 1 2; do "$webget" --shard "$k/3" -i shard.txt >"share$k.txt" 2>&1 </dev/null & pids+=($!); done
for k in 0 1 2; do wait "${pids[k]}" || fail "--shard $k/3: status $?"; done
[[ $(grep -c '^downloaded' share0.txt share1.txt share2.txt | tr '\n' ' ') == "share0.txt:1 share1.txt:57 share2.txt:2 " ]] &&
  grep -q 'sh/m1.bin' share0.txt && grep -q 'sh/k256p1.bin' share1.txt || fail "--shard: not the byte-balanced plan"
((failures == before)) && echo "ok   --shard"
# A duplicate is refused by every process, whichever shares its two lines fall in (here: one each).
printf '%s\n' "$http/five.bin d/a.bin 5" "$http/five.bin d/b.bin 5" >dup-URL.txt
printf '%s\n' "$http/five.bin d/a.bin 5" "$http/k256.bin d/a.bin 5" >dup-target.txt
for k in 0/2 1/2; do for dup in URL target; do
  check "a $dup listed twice, share $k" 2 "the $dup .+ is listed twice" -- --shard $k -i "dup-$dup.txt"
done; done
# --checksums: digests from sha256sum and md5sum output instead of the manifest, by target and by unique last
# component; a disagreeing digest and a malformed line stop webget before it downloads.
printf '%s\n' "$http/m1.bin m1.bin 1048576" "$https/small/f00001.bin small/f00001.bin" "$http/k256.bin deep/k256.bin" >sums.txt
{ echo "# sums" && echo && (cd "$WWW" && sha256sum m1.bin small/f00001.bin); } >sha.sums && (cd "$WWW" && md5sum -b k256.bin) >md5.sums
check "--checksums fill in the digests" 0 '"target":"cs/m1.bin"[^}]*"algorithm":"sha256","verified":true' \
  '"target":"cs/deep/k256.bin"[^}]*"algorithm":"md5","verified":true' '"files":3,"downloaded":3' \
  -- -k --json --checksums sha.sums --checksums md5.sums -i sums.txt -d cs
echo "$(printf '%064d' 0)  m1.bin" >zero.sums && echo "$http/m1.bin m1.bin 1048576 $(digest m1.bin)" >m1.txt
check "--checksums: a disagreeing digest" 2 "m1.txt:1: the sha256 digest of m1.bin is [0-9a-f]{64}, but zero.sums:1 gives 0{64}" \
  -- --checksums zero.sums -i m1.txt
printf '# sums\n%032d m1.bin\n' 0 >bad.sums
check "--checksums: a malformed line" 2 'bad.sums:2: expected two spaces' -- --checksums bad.sums -i m1.txt
# -O - writes the whole body and leaves no temporary file, also when the GET fails; http.server serves every mode;
# through a proxy the requests keep naming the absolute URL.
mkdir tmp && for want in "0 $http/m10.bin" "0 $https/m10.bin" "0 $py/m10.bin" "1 $py/nope.bin"; do
  sum=$(TMPDIR=$work/tmp "$webget" -k -O - "${want#* }" 2>err.txt </dev/null | sha256sum) status=$?
  [[ $status == "${want%% *}" && ($status != 0 || $sum == "$(digest m10.bin)  -") && -z $(ls tmp) ]] &&
    echo "ok   -O - ${want#* }" || fail "-O - ${want#* }: status $status"
done
# A full $TMPDIR is named as such: a 64 KiB tmpfs in a mount namespace of its own, where one can be made.
full="webget: error -3054: cannot write the temporary file in $work/full: No space left on device"
namespace=-m && unshare -m true 2>/dev/null || namespace=-Urm
if mkdir full && unshare $namespace mount -t tmpfs -o size=64k tmpfs full 2>/dev/null; then
  unshare $namespace bash -c 'mount -t tmpfs -o size=64k tmpfs full && TMPDIR=$PWD/full "$@"' - \
    "$webget" -O - "$http/m1.bin" >out.txt 2>err.txt </dev/null
  status=$? && ((status == 1)) && grep -qx "$full (set TMPDIR to a folder with room for the whole file)" err.txt &&
    echo "ok   -O - with a full \$TMPDIR" || fail "-O - with a full \$TMPDIR: status $status"
else
  echo "skip -O - with a full \$TMPDIR: no mount namespace here"
fi
# Size-only files are cut into ranges too: from the slow server (4 MB/s a connection) through several requests.
from=$(($(wc -l <"$SLOW_ACCESS_LOG") + 1))
check "a size-only URL in ranges" 0 'all verified' -- -j 8 -d ranged "http://127.0.0.1:$SLOW_PORT/m10.bin" &&
  same ranged/m10.bin "$WWW/m10.bin"
ranged=$(tail -n +"$from" "$SLOW_ACCESS_LOG" | awk '$7 == "/m10.bin" && $9 == 206' | wc -l)
((ranged >= 4)) || fail "a size-only URL: $ranged ranged requests"
# From http.server, which ignores ranges, one request brings the whole file, also under the control record
# webget keeps.
echo "$py/m10.bin whole/m10.bin $(stat -c %s "$WWW/m10.bin")" >whole.txt && from=$(($(wc -l <py.log) + 1))
check "a size-only file from a server that ignores ranges" 0 'all verified' -- -j 8 -i whole.txt &&
  same whole/m10.bin "$WWW/m10.bin"
asked=$(tail -n +"$from" py.log | grep -c '"GET /m10.bin')
((asked == 1)) || fail "a server that ignores ranges: asked $asked times"
# -c -o FILE continues FILE where it ends, asking only for the rest; a FILE as long as the server's is left as
# complete, one longer is replaced by a new copy.
slow="http://127.0.0.1:$SLOW_PORT/m10.bin" && head -c 3145728 "$WWW/m10.bin" >c.bin
from=$(($(wc -l <"$SLOW_ACCESS_LOG") + 1))
check "-c -o continues FILE" 0 '^webget: continuing c.bin at byte 3145728 of 10485760$' -- -c -o c.bin "$slow" &&
  same c.bin "$WWW/m10.bin"
ranges=$(tail -n +"$from" "$SLOW_ACCESS_LOG" | sed -nE 's/.*"bytes=([0-9]+)-[0-9]+"$/\1/p' | sort -n | tr '\n' ' ')
[[ $ranges == "3145728 "* ]] || fail "-c -o: asked for the ranges from $ranges"
# Asked under a query of its own: requests the run before cut off may still be logged as this one runs.
check "-c -o: a complete FILE" 0 'c.bin is already complete: .* \(10485760 bytes\); nothing to fetch' \
  -- -c -o c.bin "$slow?complete"
! grep -q '/m10.bin?complete .*"bytes=' "$SLOW_ACCESS_LOG" || fail "-c -o: a complete FILE fetched again"
echo more >>c.bin
check "-c -o: a longer FILE" 0 'c.bin cannot be continued: it is 10485765 bytes, longer than the file on the server' \
  -- -c -o c.bin "$slow" && same c.bin "$WWW/m10.bin"
# An -o stopped part-way leaves FILE as it was; -c -o then continues what it left in FILE.part.
echo "an earlier version" >earlier && cp earlier o.bin
"$webget" -o o.bin "$slow" >/dev/null 2>&1 </dev/null & pid=$!
for ((i = 0; i < 400; i++)); do (($(stat -c %s o.bin.part 2>/dev/null || echo 0) >= 1 << 20)) && break; sleep 0.05; done
kill -TERM $pid && wait $pid
same o.bin earlier && { [[ -s o.bin.part ]] || fail "an interrupted -o: no o.bin.part"; }
check "-c -o after an interrupted -o" 0 '^webget: continuing the download in o.bin.part$' -- -c -o o.bin "$slow" &&
  same o.bin "$WWW/m10.bin" && { [[ ! -e o.bin.part ]] || fail "-c -o after an interrupted -o: o.bin.part left"; }
printf '%s\n' "$py/varied/v001.bin p/v1.bin 7920 $(digest varied/v001.bin)" "$py/m1.bin p/m1.bin" >py.txt
check "batch from http.server" 0 'all verified' -- -i py.txt -d py && same py/p/m1.bin "$WWW/m1.bin"
check "batch through a proxy" 0 'all verified' -- --log via.log -d via "$http/five.bin" \
  --http-proxy "http://$TINYPROXY_USER:$TINYPROXY_PASSWORD@127.0.0.1:$TINYPROXY_PORT"
grep -q "^GET $http/five.bin HTTP" via.log && ! grep -q '^GET /' via.log || fail "through a proxy: not the absolute URL"

check "bad option value" 2 'worker count' -- -j 0 "$http/five.bin"
check "bad share" 2 "bad share '3/3'" -- --shard 3/3 -i shard.txt
check "unknown option" 2 -- --no-such-option
echo "only-one-field" >broken.txt
check "bad manifest line" 2 'broken.txt:1' -- -i broken.txt
check "missing library" 2 'cannot load the library' -- --library "$work/nowhere/libwebchannel.so" -O - "$http/five.bin"

# Each failure is one line naming its cause; "size probe failed" only where the probe failed, and no
# "invalid argument" for what the user gave right. The host name asks no name server (empty label).
cause() {  # NAME REGEX ARGS...
  local name=$1 regex=$2 && shift 2
  check "$name" 1 "^webget: error $regex\$" -- -T 2 "$@" || return
  grep -q 'invalid argument' err.txt && fail "$name: says invalid argument"
  [[ $(grep -c '^webget: error' err.txt) == 1 ]] || fail "$name: not one error line"
}
echo "in the way" >blocker && echo "$http/five.bin blocker/five.bin 5" >blocked.txt
echo "$http/nope.bin missing.bin 5" >missing.txt
cause "probe: status" "-3052: $http/nope.bin: HTTP 404 Not Found \(size probe failed\)" -d failing "$http/nope.bin"
cause "probe: refused" "-3022: 127.0.0.1:1: connection refused \(size probe failed\)" -d failing http://127.0.0.1:1/x
cause "probe: no host" "-3011: no-such-host..invalid: host not found: .+ \(size probe failed\)" -d failing \
  http://no-such-host..invalid/x
cause "probe: TLS" "-3033: 127.0.0.1:$HTTP_PORT: TLS handshake failed: .+ \(size probe failed\)" -d failing \
  "https://127.0.0.1:$HTTP_PORT/five.bin"
cause "probe: scheme" "-3000: ftp://.+: unsupported scheme \(http and https only\) \(size probe failed\)" \
  -d failing "ftp://127.0.0.1:$HTTP_PORT/five.bin"
cause "target not creatable" "-3054: blocker/five.bin.part: cannot create: Not a directory" -i blocked.txt
# A failed download leaves the file the target held as it was, and nothing beside it.
mkdir kept && cp earlier kept/missing.bin && cp earlier got.bin
cause "batch job" "-3052: $http/nope.bin: HTTP 404 Not Found" -i missing.txt -d kept
same kept/missing.bin earlier && { [[ $(ls kept) == missing.bin ]] || fail "batch job: more than the target"; }
cause "single GET" "-3052: $http/nope.bin: HTTP 404 Not Found" -o got.bin "$http/nope.bin"
same got.bin earlier && { [[ ! -e got.bin.part ]] || fail "single GET: got.bin.part left"; }
cause "-o: a failed write" "-3054: /dev/full: cannot write: No space left on device" -o /dev/full "$http/m1.bin"
# Servers are verified unless -k: against --cacert's anchors (here a hashed directory), else the system's store.
good="https://127.0.0.1:$TLS_PORT_good/five.bin"
check "--cacert DIR: a verified GET" 0 -- --cacert "$TRUST_DIR" -o good.bin "$good" && same good.bin "$WWW/five.bin"
cause "untrusted" "-3034: 127.0.0.1:$TLS_PORT_good: unable to get local issuer certificate \(size probe failed\)" "$good"
# -u and --cookie stay with the URL's server (127.0.0.1) unless --location-trusted; under verification a redirect from
# https to http is refused and writes nothing.
other_got() {  # TAG: the presence of Authorization and Cookie in 127.0.0.2's requests of TAG, once a later one is logged
  curl -q -s --noproxy '*' -o /dev/null "http://127.0.0.1:$REDIRECT_PORT/five.bin?$1-end"
  for ((i = 0; i < 200; i++)); do grep -qF "?$1-end " "$REDIRECT_LOG" && break; sleep 0.01; done
  grep -F "?$1 " "$REDIRECT_LOG" | grep '^127\.0\.0\.2:' | cut -d' ' -f5,6
}
away="http://127.0.0.1:$REDIRECT_PORT/away/five.bin?webget$$"
check "-u and --cookie stay with their server" 0 -- -u alice:s3cret --cookie s=1 -o away.bin "$away-1" &&
  same away.bin "$WWW/five.bin"
[[ $(other_got "webget$$-1") == "- -" ]] || fail "-u and --cookie went on to 127.0.0.2"
check "--location-trusted sends them on" 0 -- --location-trusted -u alice:s3cret --cookie s=1 -o on.bin "$away-2"
[[ $(other_got "webget$$-2") == "auth cookie" ]] || fail "--location-trusted: -u and --cookie did not go on"
cause "https to http refused" "-3034: https://localhost/down/five.bin: redirect to http://127.0.0.1:$REDIRECT_PORT/five.bin \
refused: it leaves verified TLS for plain HTTP" --cacert "$CERT" -o down.bin https://localhost/down/five.bin
[[ ! -e down.bin ]] || fail "https to http: down.bin written"
# --post asks the keep-alive server to close after its answer (a header of the user's own goes along): it
# prints the answer and returns long before the 30 s time-out.
if timeout 10 "$webget" -T 30 --post 'name=value' -H 'X-Test: 1' "$http/post" >out.txt 2>err.txt </dev/null &&
  grep -qx posted out.txt; then echo "ok   --post"; else fail "--post did not return with the answer"; fi
((failures == 0)) && echo "all checks passed"
