#!/usr/bin/env bash
# The main job on a fresh machine, end to end and on this machine alone: builds what is
# missing, publishes the stand-in runtime as a signed release on a local release channel
# (127.0.0.1, a free port), then, with a private home and data folder in a temporary folder,
# runs `lumetra-mcp start`, `status`, `repos add` on a folder, `repos list` and `stop`.
# Everything it starts and writes goes when it ends, also when it is interrupted; the real
# home folder is never used.
#   scripts/demo.sh
#   BUILD_DIR=build/dev DEMO_SKIP_BUILD=1 scripts/demo.sh   use a build as it is (ctest does)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${BUILD_DIR:-build/dev}
lumetra=$build_dir/src/launcher/lumetra-mcp
helpers=$build_dir/tests/support
targets=(lumetra-mcp standin_runtime sign_manifest release_host)

step() { printf '\n==> %s\n' "$*"; }

if [ "${DEMO_SKIP_BUILD:-0}" != 1 ]; then
  if [ ! -f "$build_dir/build.ninja" ]; then
    step "Installing the build's Debian packages and configuring the dev build"
    bash scripts/bootstrap.sh
    cmake --preset dev
  fi
  step "Building lumetra-mcp, the stand-in runtime and the release helpers"
  cmake --build "$build_dir" -j "${JOBS:-$(nproc)}" --target "${targets[@]}"
fi
for program in "$lumetra" "$helpers/standin_runtime" "$helpers/sign_manifest" \
    "$helpers/release_host"; do
  if [ ! -x "$program" ]; then
    echo "demo: $program is missing; run without DEMO_SKIP_BUILD to build it" >&2
    exit 1
  fi
done
lumetra=$(realpath "$lumetra")
helpers=$(realpath "$helpers")

# shellcheck source=scripts/local_channel.sh
source scripts/local_channel.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/lumetra-demo.XXXXXX")

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -f "$channel_install_dir/lumetra.pid" ]; then
    step "Cleaning up: stopping the service"
  fi
  local_channel_stop "$lumetra"
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

lm() {
  echo "\$ lumetra-mcp $*"
  "${private_env[@]}" "$lumetra" "$@"
}

version=$("$lumetra" --version | awk '{print $NF}')
local_channel_env "$work"
step "Publishing the stand-in runtime as release $version, signed with the build's development key, on a local release channel"
local_channel_start "$work" "$helpers" "$version"
echo "release channel: $channel_url (serving $work/site)"
(cd "$work/site" && find . -type f | sort)
echo "private home:    $work/home (the real one is not used)"
echo "service port:    $channel_port"

step "Starting the service: it downloads, verifies and places the runtime, then supervises it"
lm start

step "The service's status"
lm status

step "Registering a folder as a repository"
project=$work/projects/demo-project
mkdir -p "$project"
printf 'def hello():\n    return "hello"\n' >"$project/hello.py"
lm repos add "$project"

step "The registered repositories"
lm repos list

step "Stopping the service"
lm stop

step "Done: start, status, repos add, repos list and stop all ran; removing $work"
