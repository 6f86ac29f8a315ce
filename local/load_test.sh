#!/bin/sh
# Load check of norvane-local on loopback: wrk with 256 connections against
# /v1/health and /v1/programs must see no socket error and no non-2xx answer,
# and 2,000 idle connections must not stop the service from answering.
# Usage: load_test.sh <norvane-local> [seconds per wrk run]
set -eu
program=$1
seconds=${2:-5}
dir=$(mktemp -d)
pid=""
idle=""
cleanup() {
  [ -n "$idle" ] && kill "$idle" 2>/dev/null || true
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM

fail() { echo "FAIL: $*" >&2; exit 1; }

mkfifo "$dir/out"
"$program" --db "$dir/s.db" --port 0 >"$dir/out" &
pid=$!
exec 3<"$dir/out"
read -r ready <&3 || fail "no ready line"
# Keep draining standard output so that event lines never block the service.
cat <&3 >/dev/null &
field() { echo "$ready" | sed -n "s/.*\"$1\":\"\{0,1\}\([^\",}]*\).*/\1/p"; }
port=$(field port)
control=$(field controlPort)
token=$(field controlToken)
base="http://127.0.0.1:$port"

curl -sf -o /dev/null -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  --data '{"programs":[{"id":"greet","artifactHash":"h1","language":"typescript"},{"id":"calc","artifactHash":"h2","language":"python"}]}' \
  "http://127.0.0.1:$control/programs" || fail "registration refused"

run_wrk() {
  out=$(wrk -t4 -c256 -d"${seconds}s" --timeout 60s "$base$1") || fail "wrk failed on $1"
  echo "$out" | sed -n "s|^Requests/sec:|$1 requests/sec:|p"
  if echo "$out" | grep -q -e "Socket errors" -e "Non-2xx"; then
    echo "$out" >&2
    fail "errors under load on $1"
  fi
  kill -0 "$pid" 2>/dev/null || fail "service ended under load"
}
run_wrk /v1/health
run_wrk /v1/programs

python3 - "$port" >"$dir/idle" <<'PY' &
import resource, socket, sys, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held = [socket.create_connection(("127.0.0.1", int(sys.argv[1]))) for _ in range(2000)]
print("idle connections open", flush=True)
time.sleep(300)
PY
idle=$!
waited=0
until grep -q open "$dir/idle" 2>/dev/null; do
  waited=$((waited + 1))
  [ "$waited" -lt 600 ] || fail "could not open 2,000 idle connections"
  sleep 0.1
done
for path in /v1/health /v1/programs; do
  [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 30 "$base$path")" = 200 ] ||
    fail "no answer on $path beside 2,000 idle connections"
done
kill -0 "$pid" 2>/dev/null || fail "service ended"
echo "ok"
