#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Exits non-zero on any failure; the
# last lines of its output are ctest's summary.
#   scripts/test.sh            the dev preset (warnings as errors)
#   PRESET=asan scripts/test.sh
#   JOBS=2 scripts/test.sh     parallel jobs (default: the number of cores, at most 4)
set -euo pipefail
cd "$(dirname "$0")/.."

preset=${PRESET:-dev}
cores=$(nproc)
jobs=${JOBS:-$((cores < 4 ? cores : 4))}

bash scripts/bootstrap.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
ctest --preset "$preset" -j "$jobs" --timeout 300
