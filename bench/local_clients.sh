#!/bin/sh
# Resident memory of norvane-local while 1,000 clients stall, and wrk
# throughput on /v1/health, for a baseline build and a candidate build in the
# same run.
#   stalled heads:  each client sent part of a head and then nothing
#   stalled bodies: each client sent a complete 16 KiB head of 4,096 tiny
#                   headers, announced a 1 MiB body and sent 4 KiB of it
# Usage: bench/local_clients.sh <baseline norvane-local> <candidate norvane-local> [wrk seconds]
set -eu
baseline=$1
candidate=$2
seconds=${3:-10}
dir=$(mktemp -d)
pid=""
holder=""
cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null || true
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM

rss_kib() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$pid/status"; }

start() {
  rm -f "$dir"/s.db* "$dir/out"
  mkfifo "$dir/out"
  "$1" --db "$dir/s.db" --port 0 >"$dir/out" &
  pid=$!
  exec 3<"$dir/out"
  read -r ready <&3
  cat <&3 >/dev/null &
  port=$(echo "$ready" | sed -n 's/.*"port":\([0-9]*\).*/\1/p')
}

stop() {
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
}

# Holds 1,000 connections that each sent $1 (a Python bytes expression).
hold() {
  rm -f "$dir/held"
  python3 - "$port" "$1" >"$dir/held" <<'PY' &
import resource, socket, sys, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
payload = eval(sys.argv[2])
held = []
for _ in range(1000):
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    s.sendall(payload)
    held.append(s)
print("held", flush=True)
time.sleep(600)
PY
  holder=$!
  until grep -q held "$dir/held" 2>/dev/null; do sleep 0.1; done
  sleep 2
  rss_kib
  kill "$holder"
  wait "$holder" 2>/dev/null || true
  holder=""
  sleep 1
}

measure() {
  start "$1"
  idle=$(rss_kib)
  heads=$(hold 'b"GET /v1/health HTTP/1.1\r\nX-Stalled: yes"')
  bodies=$(hold 'b"POST /v1/projects HTTP/1.1\r\nContent-Length: 1048576\r\n" + b"x:\r\n" * 4096 + b"\r\n" + b" " * 4096')
  rate=$(wrk -t4 -c256 -d"${seconds}s" "http://127.0.0.1:$port/v1/health" | sed -n 's/^Requests\/sec:[[:space:]]*//p')
  stop
  echo "$idle $heads $bodies $rate"
}

set -- $(measure "$baseline") $(measure "$candidate")
row() { printf '%-34s %12s %12s %8s\n' "$1" "$2" "$3" "$(awk "BEGIN { printf \"%.2f\", $3 / $2 }")"; }
printf '%-34s %12s %12s %8s\n' "" baseline candidate ratio
row "RSS idle (KiB)" "$1" "$5"
row "RSS, 1,000 stalled heads (KiB)" "$2" "$6"
row "RSS, 1,000 stalled bodies (KiB)" "$3" "$7"
row "wrk -t4 -c256 /v1/health (req/s)" "$4" "$8"
