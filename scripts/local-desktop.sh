#!/usr/bin/env bash
# Runs the local test build of the desktop program (`desktop-local`, whose application
# identifier ends in ".local", so that its page storage and deep-link socket are not those of
# the installed app) beside the built lumetra-mcp, with LUMETRA_LOCAL_SANDBOX set, without
# which that build refuses to start. Builds what is missing first. The children take their
# ports and folders from the environment: to run beside an installed copy, set
# LUMETRA_DASHBOARD_PORT, LUMETRA_PORT and LUMETRA_MCP_INSTALL_DIR.
#   scripts/local-desktop.sh run
#   BUILD_DIR=build/dev LOCAL_DESKTOP_SKIP_BUILD=1 scripts/local-desktop.sh run   use a build as it is
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$#" -ne 1 ] || [ "$1" != run ]; then
  echo "usage: scripts/local-desktop.sh run" >&2
  exit 2
fi

build_dir=${BUILD_DIR:-build/dev}
if [ "${LOCAL_DESKTOP_SKIP_BUILD:-0}" != 1 ]; then
  if [ ! -f "$build_dir/build.ninja" ]; then
    bash scripts/bootstrap.sh
    cmake --preset dev
  fi
  cmake --build "$build_dir" -j "${JOBS:-4}" --target desktop-local lumetra-mcp
fi
program=$build_dir/desktop/desktop-local
lumetra=$build_dir/src/launcher/lumetra-mcp
for file in "$program" "$lumetra"; do
  if [ ! -x "$file" ]; then
    echo "local-desktop: $file is missing; run without LOCAL_DESKTOP_SKIP_BUILD to build it" >&2
    exit 1
  fi
done

# The program starts the lumetra-mcp that sits in its own folder.
stage=$build_dir/local-desktop
mkdir -p "$stage"
for pair in "$program:desktop-local" "$lumetra:lumetra-mcp"; do
  ln -f "${pair%%:*}" "$stage/${pair#*:}" 2>/dev/null || cp -f "${pair%%:*}" "$stage/${pair#*:}"
done
LUMETRA_LOCAL_SANDBOX=1 exec "$stage/desktop-local"
