#!/bin/sh
# Peak memory of `norvane bench` and `norvane verify --faults sample` on a
# TypeScript loop that sums N numbers (the back end cuts it with yields, so
# checkpoints grow in number and in size with N), for each N given, then on a
# sort of 1,000 records by a comparator. The peak should grow with the largest
# checkpoint, not with the sum of them all.
# Usage: bench/verify_memory.sh [build dir] [N ...]   (default: 5000 10000; the time grows
# with the square of N: 20000 takes minutes for `bench`, far longer for `verify`)
set -eu
cd "$(dirname "$0")/.."
repo=$(pwd)
build=$(cd "${1:-build}" && pwd)
[ $# -gt 0 ] && shift
[ $# -gt 0 ] || set -- 5000 10000

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/project/src" "$work/tmp"
printf '[project]\nname = "memory"\nprograms = ["src/*.ts"]\n' >"$work/project/norvane.toml"
cat >"$work/project/src/sum.ts" <<'EOF'
export default async function sum(input: { values: number[] }) {
  let total = 0;
  for (const v of input.values) {
    total = total + v;
  }
  return total;
}
EOF
cat >"$work/project/src/order.ts" <<'EOF'
export default async function order(input: { records: { id: number; price: number }[] }) {
  const sorted = input.records.slice().sort((a, b) => a.price - b.price);
  return sorted[0].id;
}
EOF

# The peak resident set of one command, in MB, from GNU time.
peak() {
  (cd "$work/project" && TMPDIR="$work/tmp" NORVANE_NODE_HELPER="$repo/compilers/ts/helper.mjs" \
    NRX_BACKEND="$build/bin/nrx-backend" /usr/bin/time -f '%M' -o "$work/rss" \
    "$build/bin/norvane" "$@" >/dev/null)
  echo $(($(cat "$work/rss") / 1024))
}

printf '%14s  %12s  %12s\n' input "bench MB" "verify MB"
for n in "$@"; do
  python3 -c "import json, sys; print(json.dumps({'values': list(range(1, int(sys.argv[1]) + 1))}))" \
    "$n" >"$work/input.json"
  printf '%14s  %12s  %12s\n' "$n numbers" "$(peak bench sum --input "$work/input.json")" \
    "$(peak verify sum --input "$work/input.json" --faults sample)"
done
python3 -c "import json, random; random.seed(7); print(json.dumps({'records': [{'id': i, 'price': random.randrange(100000)} for i in range(1000)]}))" \
  >"$work/input.json"
printf '%14s  %12s  %12s\n' "1000 records" "$(peak bench order --input "$work/input.json")" \
  "$(peak verify order --input "$work/input.json" --faults sample)"
