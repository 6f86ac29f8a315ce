#!/bin/sh
# Times `norvane deploy` of the Rust project that `norvane init --example`
# writes, against the fake cloud of the tests: the first deploy (the effect
# harness built natively and for WebAssembly, from nothing) beside the same two
# cargo builds run by hand on a copy of the generated crate in the same run,
# then a second deploy (the native build skipped by its stamp, the WebAssembly
# build run again and found up to date).
# Usage: bench/deploy_rust.sh [build dir]   (Debian's cargo, as the tests use)
set -eu
cd "$(dirname "$0")/.."
source_dir=$(pwd)
build=$(cd "${1:-build}" && pwd)
[ -x "$build/bin/nrx-rust-compile" ] || { echo "nrx-rust-compile is not built" >&2; exit 1; }

work=$(mktemp -d)
cloud_pid=""
cleanup() {
  [ -n "$cloud_pid" ] && kill "$cloud_pid" 2>/dev/null && wait "$cloud_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Cargo writes into its home: a copy of the build's, offline on Debian's crates.
cp -r "$build/cargo-home" "$work/cargo-home"
export CARGO_HOME="$work/cargo-home" PATH="/usr/bin:$PATH" NRX_BACKEND="$build/bin/nrx-backend"

FAKE_CLOUD_TOKEN=bench python3 "$source_dir/session/testdata/fake_cloud.py" >"$work/port" &
cloud_pid=$!
tries=0
until [ -s "$work/port" ]; do
  tries=$((tries + 1))
  [ "$tries" -le 300 ] || { echo "the fake cloud did not start" >&2; exit 1; }
  sleep 0.1
done
export NORVANE_API_BASE_URL="http://127.0.0.1:$(head -n 1 "$work/port")" NORVANE_TOKEN=bench
curl -s -o /dev/null --data '{"projects":[{"id":"prj_1","name":"demo"}]}' "$NORVANE_API_BASE_URL/_fake/seed"

mkdir "$work/project"
cd "$work/project"
"$build/bin/norvane" init --language rust --name demo --example >/dev/null

seconds() {
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo "$(((end - start) / 1000000))" | awk '{ printf "%.2f", $1 / 1000 }'
}
first=$(seconds "$build/bin/norvane" deploy)
second=$(seconds "$build/bin/norvane" deploy)

crate="$work/crate"
mkdir "$crate"
cp -r "$work/project/.norvane/effects/demo/Cargo.toml" "$work/project/.norvane/effects/demo/src" "$crate"
cargo_builds() {
  cargo build --quiet --bin norvane-effects --manifest-path "$crate/Cargo.toml" \
    --target-dir "$crate/target" 2>/dev/null
  cargo build --quiet --lib --release --target wasm32-unknown-unknown \
    --manifest-path "$crate/Cargo.toml" --target-dir "$crate/target" 2>/dev/null
}
baseline=$(seconds cargo_builds)

echo "Rust deploy of the init example (one effect), $(nproc) cores:"
echo "  first deploy   ${first} s  (the same cargo builds alone: ${baseline} s, ratio $(echo "$first $baseline" | awk '{ printf "%.2f", $1 / $2 }'))"
echo "  second deploy  ${second} s"
