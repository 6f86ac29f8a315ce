#!/bin/sh
# Executions per second of norvane-local at 1, 16, 64 and 256 clients, for a
# baseline build and a candidate build in the same run, beside the raw commit
# rate of the same disk. Each client starts a program of three effects back to
# back (wrk, one POST per execution); the effect server, bench/effect_server.cpp
# (EFFECT_SERVER, else the one built beside the candidate), answers every
# callback at once on one thread over epoll, and its own round trip is shown.
# The builds take turns, repeat by repeat, each run on a fresh database; every
# figure is the median of the repeats.
#   executions/s   completed starts per second, and the candidate's ratio to
#                  the baseline's
#   start p50/p99  latency of one start (three effects, then completion)
#   effect p50     from one effect call of an execution to its next
#   errors         answers other than 201 and failed connections
#   cpu/exec       the service's CPU time (user and system) per execution
#   by thread      the same, split: the threads that serve requests (all but
#                  the two below), the commit group's committing thread
#                  (nrx-commit) and its waking thread (nrx-wake)
#   serial/work    time the commit group's leader spends per work (one commit
#                  of one request) inside its batch's transaction, from its
#                  BEGIN to the end of its COMMIT and sync, and the works per
#                  batch; measured in a run of its own under perf uprobes on
#                  CommitGroup::run_transaction (needs perf and the binaries'
#                  symbols; "-" without them)
# CLIENTS="1 64" measures other client counts. With FSYNC=1 it also counts
# fsync and fdatasync calls per execution at 1 and 64 clients, and the disk
# requests the service issues per call (needs perf): a sync that writes more
# than the log's pages (its inode, say) shows there.
# Usage: bench/local_executions.sh <baseline norvane-local> <candidate norvane-local> [seconds] [repeats]
set -eu
baseline=$1
candidate=$2
seconds=${3:-10}
repeats=${4:-3}
effect_server=${EFFECT_SERVER:-$(dirname "$candidate")/../bench/effect_server}
dir=$(mktemp -d)
pid=""
effects=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  [ -n "$effects" ] && kill "$effects" 2>/dev/null || true
  perf probe -q -d 'nrxbench:*' >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM

cat >"$dir/three.json" <<'JSON'
{"envelope": {"artifact_hash": "bench-three-effects", "frontend_id": "hand", "frontend_version": "1",
  "language_semantics_version": "ts.subset.v1", "engine_format_version": 1,
  "required_engine_features": ["durable.effect"],
  "required_host_capabilities": ["host.persist_checkpoint", "host.effect"], "runtime_modules": []},
 "program": {"entry": 0, "functions": [{"id": 0, "name": "main", "param_count": 1, "local_count": 1,
  "instructions": [
    {"op": "LoadLocal", "local": 0}, {"op": "LoadConst", "value": {"t": "string", "v": "a"}},
    {"op": "Effect", "has_input": true}, {"op": "LoadConst", "value": {"t": "string", "v": "b"}},
    {"op": "Effect", "has_input": true}, {"op": "LoadConst", "value": {"t": "string", "v": "c"}},
    {"op": "Effect", "has_input": true}, {"op": "Return"}],
  "spans": [null, null, null, null, null, null, null, null]}]}}
JSON
python3 - "$dir/three.json" >"$dir/programs.json" <<'PY'
import json, sys
print(json.dumps({"programs": [{"id": "three", "artifactJson": open(sys.argv[1]).read(),
    "artifactHash": "bench-three-effects", "language": "typescript"}]}))
PY
cat >"$dir/start.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"programId":"three","input":"x"}'
wrk.headers["Content-Type"] = "application/json"
LUA

"$effect_server" >"$dir/effects.port" &
effects=$!
until [ -s "$dir/effects.port" ]; do sleep 0.1; done
effect_url="http://127.0.0.1:$(cat "$dir/effects.port")/effects"

# Starts $1 (optionally under the command prefix $2) on a fresh database and
# registers the program; sets $pid and $base.
serve() {
  rm -f "$dir"/s.db* "$dir/out"
  ${2:-} "$1" --db "$dir/s.db" --port 0 --effect-url "$effect_url" --effect-secret k >"$dir/out" &
  pid=$!
  # The whole ready line, not a part of it.
  until head -n 1 "$dir/out" 2>/dev/null | grep -q '}$'; do sleep 0.05; done
  ready=$(head -n 1 "$dir/out")
  field() { echo "$ready" | sed -n "s/.*\"$1\":\"\{0,1\}\([^\",}]*\).*/\1/p"; }
  base="http://127.0.0.1:$(field port)"
  curl -sf -o /dev/null -H "Authorization: Bearer $(field controlToken)" --data @"$dir/programs.json" \
    "http://127.0.0.1:$(field controlPort)/programs"
}

stop() {
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
}

# wrk's latency in ms: "7.00ms", "850.00us", "1.20s".
ms() {
  awk -v t="$1" 'BEGIN { n = t + 0; if (t ~ /us$/) n /= 1000; else if (t ~ /[0-9]s$/) n *= 1000; printf "%.2f", n }'
}

# User and system CPU time of process $1 so far, in clock ticks: all of it
# (threads that ended included), then that of its threads named nrx-commit and
# nrx-wake, which live as long as the service.
ticks() {
  total=$(awk '{ print $14 + $15 }' "/proc/$1/stat")
  for task in /proc/"$1"/task/*; do
    echo "$(cat "$task/comm" 2>/dev/null) $(awk '{ print $14 + $15 }' "$task/stat" 2>/dev/null)"
  done | awk -v total="$total" '$1 == "nrx-commit" { c += $2 } $1 == "nrx-wake" { w += $2 }
    END { print total, c + 0, w + 0 }'
}

# One measurement: "executions/s p50 p99 effect-p50 errors cpu-ms-per-execution
# service-ms commit-ms wake-ms" of binary $1 at $2 clients.
measure() {
  serve "$1"
  threads=$(( $2 < 4 ? $2 : 4 ))
  wrk -t"$threads" -c"$2" -d2s -s "$dir/start.lua" "$base/v1/executions" >/dev/null
  curl -s "http://127.0.0.1:$(cat "$dir/effects.port")/stats" >/dev/null
  before=$(ticks "$pid")
  out=$(wrk -t"$threads" -c"$2" -d"${seconds}s" --timeout 60s --latency -s "$dir/start.lua" "$base/v1/executions")
  after=$(ticks "$pid")
  # "median-interval calls": the first.
  effect=$(curl -s "http://127.0.0.1:$(cat "$dir/effects.port")/stats" | cut -d' ' -f1)
  stop
  # Answers other than 201 and failed connections, shown beside the figures.
  failed=$(echo "$out" | awk '/Non-2xx/ { n += $NF } /Socket errors/ { gsub(",", ""); n += $4 + $6 + $8 + $10 } END { print n + 0 }')
  rate=$(echo "$out" | sed -n 's/^Requests\/sec:[[:space:]]*//p')
  p50=$(ms "$(echo "$out" | awk '$1 == "50%" { print $2 }')")
  p99=$(ms "$(echo "$out" | awk '$1 == "99%" { print $2 }')")
  done=$(echo "$out" | awk -v f="$failed" '/requests in/ { print $1 - f }')
  cpu=$(awk -v b="$before" -v a="$after" -v d="$done" -v hz="$(getconf CLK_TCK)" 'BEGIN {
    split(b, x, " "); split(a, y, " ")
    if (d <= 0) { print "- - - -"; exit }
    per = 1000 / hz / d
    all = y[1] - x[1]; commit = y[2] - x[2]; wake = y[3] - x[3]
    printf "%.3f %.3f %.3f %.3f", all * per, (all - commit - wake) * per, commit * per, wake * per }')
  echo "$rate $p50 $p99 $effect $failed $cpu"
}

median() { tr ' ' '\n' | grep -v '^-*$' | sort -g | awk '{ v[NR] = $1 } END { print (NR ? v[int((NR + 1) / 2)] : "-") }'; }

# Medians of each figure of runs.$1, in the order measure gives them.
medians() {
  for column in 1 2 3 4 5 6 7 8 9; do
    awk -v c="$column" '{ printf "%s ", $c }' "$dir/runs.$1" | median
  done | tr '\n' ' '
}

# Adds uprobes nrxbench:$2 and nrxbench:$2_return on the entry and return of
# CommitGroup::run_transaction of binary $1, the entry recording the number
# of works (the span's length, third argument); false when perf or the
# symbol is missing.
probe() {
  command -v perf >/dev/null 2>&1 || return 1
  symbol=$(nm "$1" 2>/dev/null | awk '$2 == "T" && $3 ~ /CommitGroup15run_transaction/ { print $1; exit }')
  [ -n "$symbol" ] || return 1
  # perf takes a raw address as an offset in the file, which is not the
  # symbol's address where the linker placed the code apart from its offset.
  address=$(readelf -lW "$1" | while read -r type offset virtual _ size _; do
    if [ "$type" = LOAD ] && [ $((0x$symbol)) -ge $((virtual)) ] && [ $((0x$symbol)) -lt $((virtual + size)) ]; then
      printf '%x\n' $((0x$symbol - virtual + offset))
      break
    fi
  done)
  [ -n "$address" ] || return 1
  perf probe -q -d "nrxbench:$2*" >/dev/null 2>&1 || true
  perf probe -q -x "$1" -a "nrxbench:$2=0x$address works=%dx:u64" >/dev/null 2>&1 &&
    perf probe -q -x "$1" -a "nrxbench:$2_return=0x$address%return" >/dev/null 2>&1
}

# "microseconds-per-work works-per-batch" of binary $1 at $2 clients: the
# leader's time inside its transactions over the works they held, from the
# uprobes named $3 during a run of its own.
serialised() {
  probe "$1" "$3" || { echo "- -"; return; }
  serve "$1"
  threads=$(( $2 < 4 ? $2 : 4 ))
  wrk -t"$threads" -c"$2" -d"$((seconds + 2))s" --timeout 60s -s "$dir/start.lua" "$base/v1/executions" >/dev/null &
  load=$!
  sleep 1
  perf record -q -e "nrxbench:$3" -e "nrxbench:$3_return__return" -p "$pid" -o "$dir/probes" -- sleep "$seconds" >/dev/null 2>&1 || true
  wait "$load" || true
  stop
  perf script -i "$dir/probes" 2>/dev/null | awk '
    { for (i = 1; i <= NF; ++i) if ($i ~ /^[0-9]+\.[0-9]+:$/) { t = substr($i, 1, length($i) - 1) + 0; tid = $(i - 2) } }
    /works=/ { match($0, /works=[0-9]+/); start[tid] = t; works[tid] = substr($0, RSTART + 6, RLENGTH - 6) }
    /__return:/ && (tid in start) { busy += t - start[tid]; n += works[tid]; ++batches; delete start[tid] }
    END { if (n > 0) printf "%.1f %.1f\n", busy * 1e6 / n, n / batches; else print "- -" }'
}

# Commits per second of one small row with the store's settings, on this disk.
raw_commits() {
  python3 - "$dir/raw.db" <<'PY'
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute("PRAGMA journal_mode = WAL")
db.execute("PRAGMA synchronous = FULL")
db.execute("CREATE TABLE raw (id INTEGER PRIMARY KEY, body TEXT NOT NULL)")
body = "x" * 400
count, start = 0, time.monotonic()
while time.monotonic() - start < 3:
    db.execute("INSERT INTO raw(body) VALUES (?)", (body,))
    count += 1
print("%.0f" % (count / (time.monotonic() - start)))
PY
}

# "fsyncs-per-execution (executions) disk-requests-per-fsync" of binary $1 at
# $2 clients: fsync and fdatasync calls, and the block requests the service's
# threads issue, counted by perf's tracepoints from after the program's
# registration until the executions in flight have ended. (strace stops the
# service at every system call, which makes syncs slow and batches larger
# than they are.)
fsyncs() {
  serve "$1"
  perf stat -x, -e syscalls:sys_enter_fsync,syscalls:sys_enter_fdatasync,block:block_rq_issue -p "$pid" -o "$dir/perf" &
  counter=$!
  sleep 1
  threads=$(( $2 < 4 ? $2 : 4 ))
  wrk -t"$threads" -c"$2" -d"${seconds}s" --timeout 60s -s "$dir/start.lua" "$base/v1/executions" >/dev/null
  sleep 1
  kill -INT "$counter"
  wait "$counter" 2>/dev/null || true
  stop
  done=$(python3 -c "import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute(\"SELECT count(*) FROM execution WHERE status = 'completed'\").fetchone()[0])" "$dir/s.db")
  awk -F, -v d="$done" '/sys_enter/ { n += $1 } /block_rq_issue/ { r += $1 }
    END { printf "%.2f (%d executions), %.2f disk requests each", n / d, d, n ? r / n : 0 }' "$dir/perf"
}

echo "raw commits/s of this disk (synchronous FULL, one 400-byte row each): $(raw_commits)"
echo "effect server round trip (connect, one write, read to the end): $("$effect_server" probe "$(cat "$dir/effects.port")" 2000) ms"
printf '%-8s %-10s %14s %7s %12s %12s %12s %8s %10s %22s %12s %8s\n' clients build executions/s ratio "start p50" \
  "start p99" "effect p50" errors "cpu/exec" "service/commit/wake" "serial/work" batch
for clients in ${CLIENTS:-1 16 64 256}; do
  : >"$dir/runs.baseline"
  : >"$dir/runs.candidate"
  i=0
  while [ "$i" -lt "$repeats" ]; do
    measure "$baseline" "$clients" >>"$dir/runs.baseline"
    measure "$candidate" "$clients" >>"$dir/runs.candidate"
    i=$((i + 1))
  done
  base_rate=$(medians baseline | cut -d' ' -f1)
  for build in baseline candidate; do
    [ "$build" = baseline ] && binary=$baseline || binary=$candidate
    set -- $(medians "$build") $(serialised "$binary" "$clients" "$build")
    ratio=$(awk -v r="$1" -v b="$base_rate" 'BEGIN { if (b > 0) printf "%.2f", r / b; else print "-" }')
    printf '%-8s %-10s %14s %7s %9s ms %9s ms %9s ms %8s %7s ms %19s ms %9s us %8s\n' "$clients" "$build" "$1" \
      "$ratio" "$2" "$3" "$4" "$5" "$6" "$7/$8/$9" "${10}" "${11}"
  done
done
if [ "${FSYNC:-0}" = 1 ]; then
  for clients in 1 64; do
    for build in baseline candidate; do
      [ "$build" = baseline ] && binary=$baseline || binary=$candidate
      echo "fsyncs per execution, $clients clients, $build: $(fsyncs "$binary" "$clients")"
    done
  done
fi
