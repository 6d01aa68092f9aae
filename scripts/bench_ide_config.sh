#!/usr/bin/env bash
# Hand-run benchmark, never part of CI: preview, discovery, configure, re-point and remove of
# the editor entry in a 5 MiB settings file with 10,000 other servers, and in one twice as
# large, for each file style. Prints the best wall time and the peak resident memory of each.
# Writes include flushing the file and its folder to the disk.
#   scripts/bench_ide_config.sh            RUNS=9 scripts/bench_ide_config.sh
#   BUILD_DIR, JOBS: the build measured (scripts/bench_build.sh; default the bench preset)
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${RUNS:-5}
# shellcheck source=scripts/bench_build.sh
source scripts/bench_build.sh
bench_build ide_config_bench

for style in json toml yaml hermes; do
  ops=(preview discover configure repoint remove)
  if [ "$style" != json ]; then
    ops+=(edit-text) # the line edit and its toml++/yaml-cpp check alone, without the file
  fi
  for op in "${ops[@]}"; do
    for scale in 1 2; do
      entries=$((10000 * scale))
      bytes=$((5 * 1024 * 1024 * scale))
      line=$(/usr/bin/time -f '%M' "$build/bench/ide_config_bench" "$style" "$entries" "$bytes" \
        "$op" "$runs" 2>"$build/ide_config_bench.rss")
      echo "$line, peak RSS $(($(tail -n 1 "$build/ide_config_bench.rss") / 1024)) MiB"
    done
  done
done
