#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Exits non-zero on any failure.
#   scripts/test.sh            the dev preset (warnings as errors)
#   PRESET=asan scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."

preset=${PRESET:-dev}
jobs=$(nproc)

bash scripts/bootstrap.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
ctest --preset "$preset" -j "$jobs" --timeout 300
