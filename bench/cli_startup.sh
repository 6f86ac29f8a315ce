#!/bin/sh
# Times `norvane --version` (start-up and exit) against a process that does
# nothing, measured in the same run.
# Usage: bench/cli_startup.sh [path/to/norvane] [runs]
set -eu
norvane=${1:-build/bin/norvane}
runs=${2:-500}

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

baseline=$(average_us /bin/true --version)
version=$(average_us "$norvane" --version)
echo "baseline /bin/true: ${baseline} us per run"
echo "norvane --version: ${version} us per run"
echo "ratio:             $(awk "BEGIN { printf \"%.2f\", $version / $baseline }")"
