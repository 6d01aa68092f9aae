#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Exits non-zero on any failure; the
# last lines of its output are ctest's summary, also when a fuzz target found something.
#   scripts/test.sh            the dev preset (warnings as errors)
#   PRESET=asan scripts/test.sh
#   FUZZ_SECONDS=0 scripts/test.sh   skips the fuzz step (default: 8 seconds per fuzz target)
#   JOBS=2 scripts/test.sh     parallel jobs (default: the number of cores)
#   LINT=0 scripts/test.sh     skips the format check and clang-tidy (scripts/lint.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

preset=${PRESET:-dev}
cores=$(nproc)
jobs=${JOBS:-$cores}

bash scripts/bootstrap.sh
bash scripts/npm_peers.sh
# The browser tests' npm packages (pinned by tests/browser/package-lock.json); ctest runs
# the tests themselves.
bash scripts/browser_tests.sh --install-only
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
if [ "${LINT:-1}" != 0 ]; then
  PRESET=$preset JOBS=$jobs bash scripts/lint.sh
fi
# Every fuzz target runs briefly on its seed corpus (and on what earlier runs found, kept in
# build/fuzz/corpus). Their output goes to build/fuzz/logs; a failure shows its end, and
# fails the run after ctest.
fuzz_seconds=${FUZZ_SECONDS:-8}
fuzz_failed=0
if [ "$fuzz_seconds" -gt 0 ]; then
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs" --target fuzzers
  mkdir -p build/fuzz/logs build/fuzz/artifacts
  passed=0
  # Targets with an open finding that is being mended, as " name name "; they are built but
  # not run here.
  skipped=" "
  for fuzzer in build/fuzz/fuzz/*_fuzzer; do
    name=$(basename "$fuzzer" _fuzzer)
    if [[ $skipped == *" $name "* ]]; then
      echo "fuzz target $name skipped (open finding)"
      continue
    fi
    mkdir -p "build/fuzz/corpus/$name"
    args=(-max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048
          -artifact_prefix="build/fuzz/artifacts/$name-")
    if [ -f "fuzz/$name.dict" ]; then
      args+=(-dict="fuzz/$name.dict")
    fi
    if "$fuzzer" "${args[@]}" "build/fuzz/corpus/$name" "fuzz/corpus/$name" \
        >"build/fuzz/logs/$name.log" 2>&1; then
      passed=$((passed + 1))
    else
      fuzz_failed=$((fuzz_failed + 1))
      echo "fuzz target $name failed; the end of build/fuzz/logs/$name.log:" >&2
      tail -n 40 "build/fuzz/logs/$name.log" >&2
    fi
  done
  echo "fuzz targets: $passed clean, $fuzz_failed with findings"
fi

# Last, so that the log ends with ctest's summary.
ctest --preset "$preset" -j "$jobs" --timeout 300
[ "$fuzz_failed" -eq 0 ]
