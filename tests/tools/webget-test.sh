#!/usr/bin/env bash
# "cond && pass ... || fail ..." is safe here: pass always succeeds.
# shellcheck disable=SC2015
# Tests of the command-line host against the test peers (nginx on HTTP and on
# HTTPS 127.0.0.1:443, squid). Run by CTest as tools.webget with the peers
# fixture; by hand:  tests/tools/webget-test.sh build/tools/webget build/test-env
#
# Checks: --help documents every option the program accepts; manifest
# batches download and verify (with and without digests, HTTP and HTTPS);
# a second run finds the targets up to date; failures exit non-zero and name
# the code, its words and the file; the single GET, POST, proxy and
# authentication modes; usage errors and a missing library.
set -uo pipefail

(($# == 2)) || {
  echo "usage: $0 <webget> <test-env dir>" >&2
  exit 2
}
webget=$(cd "$(dirname "$1")" && pwd -P)/$(basename "$1")
env_dir=$2
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)

[[ -r $env_dir/peers.env ]] || {
  echo "no $env_dir/peers.env: the peers are not running" >&2
  exit 1
}
# shellcheck disable=SC1091
source "$env_dir/peers.env"

mkdir -p "$env_dir/tmp"
work=$(mktemp -d "$env_dir/tmp/webget.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

failures=0
pass() { echo "ok   $*"; }
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}
# Runs webget, keeping stdout, stderr and the status for the checks.
run() {
  "$webget" "$@" >out.txt 2>err.txt </dev/null
  status=$?
}
show() { sed 's/^/    | /' out.txt err.txt; }
digest() { sha256sum <"$WWW/$1" | cut -d' ' -f1; }
http="http://127.0.0.1:$HTTP_PORT"
https="https://127.0.0.1"

# --- help and version ----------------------------------------------------------

run --help
help=$(cat out.txt)
# Every long option in the program's option table, plus the documented set.
mapfile -t table < <(sed -nE 's/^ *\{"([a-z-]+)", kOpt.*/\1/p' "$source_dir/tools/webget.cpp")
expected=(input directory output stdout post header jobs http-proxy https-proxy user cookie keep-cookies
  no-cache timeout unknown-size log library quiet help version)
missing=()
for option in "${table[@]}" "${expected[@]}"; do
  grep -q -- "--$option\b" <<<"$help" || missing+=("--$option")
done
for short in -i -d -o -O -H -j -T -u -q -h -V; do
  grep -q -- "$short," <<<"$help" || missing+=("$short")
done
if ((status == 0 && ${#table[@]} >= ${#expected[@]} && ${#missing[@]} == 0)); then
  pass "--help documents all ${#table[@]} options"
else
  fail "--help (status $status, table ${#table[@]}) lacks: ${missing[*]}"
fi

run --version
[[ $status -eq 0 && $(cat out.txt) =~ ^webget\ [0-9]+\.[0-9]+ ]] && pass "--version" || fail "--version: $(cat out.txt)"

# --- batches -----------------------------------------------------------------------

# Digests everywhere: large files are shared between the workers. Sizes
# given, probed (0) and absent; HTTP and HTTPS.
{
  echo "# batch with digests"
  echo "$http/m40.bin  big/m40.bin 0 $(digest m40.bin)"
  echo "$https/m1.bin  m1.bin 1048576 $(digest m1.bin) sha256   # trailing comment"
  echo "$http/k256p1.bin k256p1.bin 262145 $(digest k256p1.bin)"
  for i in 00 01 02 03 04 05 06 07 08 09; do
    echo "$https/small/f000$i.bin small/f000$i.bin 1024 $(digest small/f000$i.bin)"
  done
} >digests.txt
run -j 4 -i digests.txt -d got
ok=1
for f in big/m40.bin m1.bin k256p1.bin small/f00000.bin small/f00009.bin; do
  cmp -s "got/$f" "$WWW/${f#big/}" || ok=0
done
if ((status == 0 && ok)) && [[ $(grep -c '^downloaded ' out.txt) -eq 13 ]] && grep -q 'all verified' err.txt; then
  pass "manifest batch with digests (HTTP + HTTPS, 13 files)"
else
  fail "manifest batch with digests (status $status)"
  show
fi

run -j 4 -i digests.txt -d got
if ((status == 0)) && [[ $(grep -c '^up to date ' out.txt) -eq 13 ]]; then
  pass "second run: all 13 up to date"
else
  fail "second run (status $status)"
  show
fi

# Sizes only (given or probed): each file is verified by its full size.
{
  echo "$http/m40.bin m40.bin"
  echo "$https/five.bin five.bin 5"
  echo "$http/empty.bin empty.bin 0 -"
  echo "$http/k256.bin k256.bin 262144"
} >sizes.txt
run -j 3 -i sizes.txt -d sized
ok=1
for f in m40.bin five.bin k256.bin; do cmp -s "sized/$f" "$WWW/$f" || ok=0; done
if ((status == 0 && ok)) && [[ $(grep -c '^downloaded ' out.txt) -ge 3 ]]; then
  pass "manifest batch verified by sizes"
else
  fail "manifest batch verified by sizes (status $status)"
  show
fi

# URLs on the command line.
run -j 2 -d urls "$http/m1.bin" "$https/small/f00010.bin"
if ((status == 0)) && cmp -s urls/m1.bin "$WWW/m1.bin" && cmp -s urls/f00010.bin "$WWW/small/f00010.bin"; then
  pass "URLs on the command line into -d DIR"
else
  fail "URLs on the command line (status $status)"
  show
fi

# --- failures ----------------------------------------------------------------------

wrong=$(printf '%064d' 0)
{
  echo "$http/m1.bin bad/m1.bin 1048576 $wrong"
  echo "$http/five.bin bad/five.bin 5 $(digest five.bin)"
} >wrong.txt
run -i wrong.txt -d failing
if ((status == 1)) && grep -q -- '-3061' err.txt && grep -q 'size or digest mismatch' err.txt &&
  grep -q 'failing/bad/m1.bin' err.txt; then
  pass "digest mismatch: status 1, code, words and file named"
else
  fail "digest mismatch (status $status)"
  show
fi

echo "$http/no-such-file.bin absent.bin 10" >absent.txt
run -i absent.txt -d failing
if ((status == 1)) && grep -q -- '-3052' err.txt && grep -q 'response status not accepted' err.txt &&
  grep -q 'failing/absent.bin' err.txt; then
  pass "missing file: status 1, code, words and file named"
else
  fail "missing file (status $status)"
  show
fi

run -o single.bin "$http/no-such-file.bin"
((status == 1)) && grep -q -- '-3052' err.txt && grep -q 'single.bin' err.txt &&
  pass "single GET failure names code and file" || {
  fail "single GET failure (status $status)"
  show
}

# --- single requests -----------------------------------------------------------------

run -O - "$http/five.bin"
[[ $status -eq 0 && $(cat out.txt) == hello ]] && pass "-O - prints the body" || {
  fail "-O - (status $status)"
  show
}
run -O - "$http/m1.bin"
if ((status == 0)) && [[ $(stat -c %s out.txt) -gt 0 && $(stat -c %s out.txt) -le 4096 ]] && grep -q 'use -o FILE' err.txt &&
  cmp -s out.txt <(head -c "$(stat -c %s out.txt)" "$WWW/m1.bin"); then
  pass "-O - on a long body prints its start and says so"
else
  fail "-O - on a long body (status $status)"
  show
fi

run -o whole.bin "$https/m1.bin"
((status == 0)) && cmp -s whole.bin "$WWW/m1.bin" && pass "-o FILE over HTTPS" || {
  fail "-o FILE (status $status)"
  show
}

# nginx keeps the connection open, so the answer ends with the 1 s time-out.
run -T 1 --post 'name=value' -H 'X-Test: 1' "$http/post"
[[ $status -eq 0 && $(cat out.txt) == posted ]] && pass "--post prints the answer" || {
  fail "--post (status $status)"
  show
}

run -u "$AUTH_USER:$AUTH_PASSWORD" -o auth.bin "$http/auth/five.bin"
((status == 0)) && [[ $(cat auth.bin) == hello ]] && pass "-u USER:PASSWORD" || {
  fail "-u (status $status)"
  show
}

run --http-proxy "http://$SQUID_USER:$SQUID_PASSWORD@127.0.0.1:$SQUID_PORT" -d proxied "$http/m1.bin"
((status == 0)) && cmp -s proxied/m1.bin "$WWW/m1.bin" && pass "--http-proxy with credentials" || {
  fail "--http-proxy (status $status)"
  show
}

# --- usage and loading ---------------------------------------------------------------

run -j 0 "$http/five.bin"
((status == 2)) && grep -q 'worker count' err.txt && pass "bad option value: status 2" || fail "bad option value (status $status)"
run --no-such-option
((status == 2)) && pass "unknown option: status 2" || fail "unknown option (status $status)"
echo "only-one-field" >broken.txt
run -i broken.txt
((status == 2)) && grep -q 'broken.txt:1' err.txt && pass "bad manifest line named: status 2" ||
  fail "bad manifest (status $status)"
run --library "$work/nowhere/libwebchannel.so" -O - "$http/five.bin"
((status == 3)) && grep -q 'cannot load the library' err.txt && pass "missing library: status 3" ||
  fail "missing library (status $status)"
WEBGET_LIBRARY="$work/nowhere.so" "$webget" -O - "$http/five.bin" >out.txt 2>err.txt </dev/null
status=$?
((status == 3)) && pass "WEBGET_LIBRARY is honoured" || fail "WEBGET_LIBRARY (status $status)"

echo
if ((failures > 0)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
