#!/usr/bin/env bash
# Installs the npm packages of the test peers (tests/peers/*/package.json) exactly as their
# committed lock files pin them. Quick when they are already in place: a folder whose
# node_modules matches its lock file is left alone.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v npm >/dev/null 2>&1; then
  echo "npm_peers: npm not found (scripts/bootstrap.sh installs it)" >&2
  exit 1
fi

for lock in tests/peers/*/package-lock.json; do
  dir=$(dirname "$lock")
  # npm ci leaves a copy of the lock it installed from in node_modules.
  if [ -f "$dir/node_modules/.package-lock.json" ] &&
     [ "$dir/node_modules/.package-lock.json" -nt "$lock" ]; then
    continue
  fi
  echo "npm_peers: installing the packages of $dir" >&2
  (cd "$dir" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error >/dev/null)
done
