#!/usr/bin/env bash
# Runs the dashboard page's browser tests (tests/browser) with node's test runner, against
# Debian's chromium. First installs the pinned npm packages (`npm ci`) when node_modules is
# missing or was installed from another package-lock.json.
#   scripts/browser_tests.sh                  install when needed, then run every test file
#   scripts/browser_tests.sh --install-only   only the install step (scripts/test.sh)
#   scripts/browser_tests.sh repos.test.js    run some files
#   BROWSER_TEST_JOBS=2                       test files run at once (default 3)
set -euo pipefail
cd "$(dirname "$0")/../tests/browser"

stamp=node_modules/.package-lock.sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  npm ci --no-audit --no-fund --loglevel=error
  echo "$want" >"$stamp"
fi
if [ "${1:-}" = "--install-only" ]; then
  exit 0
fi

args=(--test)
# Older node releases run the files one after another and know no concurrency flag.
if [ "$(node -p 'process.versions.node.split(".")[0]')" -ge 20 ]; then
  args+=(--test-concurrency="${BROWSER_TEST_JOBS:-3}")
fi
if [ $# -eq 0 ]; then
  set -- *.test.js
fi
exec node "${args[@]}" "$@"
