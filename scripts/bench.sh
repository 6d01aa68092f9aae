#!/usr/bin/env bash
# Hand-run benchmarks, never part of CI: SHA-256 of a 256 MiB file through the program's
# hasher against sha256sum in the same run, then the Google Benchmark figures.
# Uses hyperfine for a detailed comparison when it is installed; the ratio needs only bash.
#   scripts/bench.sh            RUNS=9 scripts/bench.sh
#   BUILD_DIR, JOBS: the build measured (scripts/bench_build.sh; default the bench preset)
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${RUNS:-5}
# shellcheck source=scripts/bench_build.sh
source scripts/bench_build.sh
bench_build sha256_bench sha256_file

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
input=$work/input.bin
head -c $((256 << 20)) /dev/urandom >"$input"
cat "$input" >/dev/null # both commands read from the page cache

ours=("$build/bench/sha256_file" "$input")
theirs=(sha256sum "$input")
if [ "$("${ours[@]}" | cut -d' ' -f1)" != "$("${theirs[@]}" | cut -d' ' -f1)" ]; then
  echo "bench: digests differ" >&2
  exit 1
fi

# The best of $runs wall-clock times in nanoseconds.
best_ns() {
  local best=0 start end
  for _ in $(seq "$runs"); do
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    if [ "$best" -eq 0 ] || [ $((end - start)) -lt "$best" ]; then
      best=$((end - start))
    fi
  done
  echo "$best"
}

ours_ns=$(best_ns "${ours[@]}")
theirs_ns=$(best_ns "${theirs[@]}")
mib_per_s() { echo $((256 * 1000000000 / $1)); }
echo "SHA-256 of 256 MiB, best of $runs:"
echo "  sha256_file (ours): $((ours_ns / 1000000)) ms, $(mib_per_s "$ours_ns") MiB/s"
echo "  sha256sum:          $((theirs_ns / 1000000)) ms, $(mib_per_s "$theirs_ns") MiB/s"
echo "  throughput ratio ours/sha256sum: $((theirs_ns * 100 / ours_ns))% (goal: at least 90%)"

if command -v hyperfine >/dev/null; then
  hyperfine --warmup 1 --runs "$runs" "${ours[*]}" "${theirs[*]}"
fi

LUMETRA_BENCH_FILE=$input "$build/bench/sha256_bench"
