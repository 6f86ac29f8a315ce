#!/bin/sh
# Times the runtime commands of `norvane` against a real norvane-local on a
# fresh database, each beside the same HTTP requests made by curl in the same
# run: `norvane programs` (one GET) and `norvane start` (a POST that runs the
# program until it waits, then a GET).
# Usage: bench/cli_commands.sh [build dir] [runs]
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-200}
norvane="$build/bin/norvane"

work=$(mktemp -d)
runtime_pid=""
cleanup() {
  [ -n "$runtime_pid" ] && kill "$runtime_pid" 2>/dev/null && wait "$runtime_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$build/bin/norvane-local" --db "$work/state.db" --port 0 >"$work/events" &
runtime_pid=$!
tries=0
until [ -s "$work/events" ]; do
  tries=$((tries + 1))
  [ "$tries" -le 300 ] || { echo "norvane-local did not start" >&2; exit 1; }
  sleep 0.1
done
ready=$(head -n 1 "$work/events")
member() { echo "$ready" | python3 -c "import json, sys; print(json.load(sys.stdin)['$1'])"; }
url="http://127.0.0.1:$(member port)"
python3 -c '
import json, sys
artifact = open(sys.argv[1]).read()
print(json.dumps({"programs": [{"id": "approve", "artifactJson": artifact, "artifactHash": "h",
    "language": "typescript", "frontendId": "bench", "frontendVersion": "1",
    "languageSemanticsVersion": "ts.subset.v1", "engineFormatVersion": 1}]}))' \
  session/testdata/approve.artifact.json >"$work/programs.json"
curl -s -o /dev/null -H "Authorization: Bearer $(member controlToken)" \
  --data @"$work/programs.json" "http://127.0.0.1:$(member controlPort)/programs"

export NORVANE_RUNTIME_URL="$url"
average_us() {
  start=$(date +%s%N)
  i=0
  while [ "$i" -lt "$runs" ]; do
    "$@" >/dev/null
    i=$((i + 1))
  done
  end=$(date +%s%N)
  echo $(((end - start) / runs / 1000))
}
# The curl baseline reads back an execution started earlier, so that parsing
# the new id costs it nothing.
known=$(curl -s -H 'Content-Type: application/json' --data '{"input":[],"programId":"approve"}' \
  "$url/v1/executions" | python3 -c 'import json, sys; print(json.load(sys.stdin)["execution"]["id"])')
curl_start() {
  curl -s -H 'Content-Type: application/json' --data '{"input":[],"programId":"approve"}' \
    "$url/v1/executions"
  curl -s "$url/v1/executions/$known"
}

report() {
  echo "$1: norvane ${2} us, curl ${3} us per run, ratio $(awk "BEGIN { printf \"%.2f\", $2 / $3 }")"
}
programs_curl=$(average_us curl -s "$url/v1/programs")
programs_norvane=$(average_us "$norvane" programs)
report "programs" "$programs_norvane" "$programs_curl"
start_curl=$(average_us curl_start)
start_norvane=$(average_us "$norvane" start approve)
report "start" "$start_norvane" "$start_curl"
