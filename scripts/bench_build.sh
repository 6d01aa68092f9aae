# shellcheck shell=bash
# The build that the hand-run benchmarks measure, sourced by scripts/bench*.sh:
#   BUILD_DIR   the build folder; by default build/bench, the `bench` preset (Release, with
#               the test helpers), configured here; any other folder must be configured
#   JOBS        parallel build jobs (default: the number of cores)
# bench_build TARGET...   sets `build` to the folder and builds the targets in it.
bench_build() {
  build=${BUILD_DIR:-build/bench}
  if [ "$build" = build/bench ]; then
    cmake --preset bench >/dev/null
  elif [ ! -f "$build/CMakeCache.txt" ]; then
    echo "bench: $build is not a configured build folder" >&2
    return 1
  fi
  cmake --build "$build" -j "${JOBS:-$(nproc)}" --target "$@" >/dev/null
}
