# shellcheck shell=bash
# Sourced by scripts/demo.sh and scripts/bench_cli.sh, never run: a local release channel
# that serves the stand-in runtime as a signed release, and a private environment for
# lumetra-mcp under a temporary folder, built from the helper programs of a build
# (tests/support: release_host, sign_manifest, standin_runtime).
#
#   local_channel_env WORK             sets private_env: `"${private_env[@]}" lumetra-mcp ...`
#                                      runs the program with HOME, data and configuration
#                                      folders under WORK and none of the caller's LUMETRA_*,
#                                      APPDATA or XDG_* settings
#   local_channel_start WORK HELPERS VERSION
#                                      serves WORK/site on 127.0.0.1 (a free port), publishes
#                                      the stand-in as release VERSION signed with the build's
#                                      development key, and adds the channel, a free service
#                                      port (channel_port) and NO_COLOR to private_env
#   local_channel_free_port            prints a free port that stays reserved for this shell
#   local_channel_stop LUMETRA         stops the service of the private install folder (by its
#                                      pid file) and the release host

channel_host_pid=""
channel_install_dir=""

local_channel_env() {
  local work=$1 name
  private_env=(env)
  for name in $(compgen -e); do
    case $name in
      LUMETRA_* | APPDATA | USERPROFILE | XDG_CONFIG_HOME | XDG_DATA_HOME)
        private_env+=(-u "$name")
        ;;
    esac
  done
  mkdir -p "$work/home" "$work/config" "$work/data"
  private_env+=(HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data")
  channel_install_dir=$work/home/.lumetra-mcp
}

# A port for a program to bind later, from the tests' port source: outside the ephemeral
# range and reserved until this shell ends (by a holder process in the background).
local_channel_free_port() {
  python3 "$(dirname "${BASH_SOURCE[0]}")/../tests/support/free_port.py" --while-pid $$ &
}

local_channel_start() {
  local work=$1 helpers=$2 version=$3
  local site=$work/site/lumetra-mcp
  mkdir -p "$site/base/$version" "$site/manifests/$version"
  "$helpers/release_host" "$work/site" >"$work/host.port" 2>"$work/host.err" &
  channel_host_pid=$!
  local _
  for _ in $(seq 200); do
    [ -s "$work/host.port" ] && break
    if ! kill -0 "$channel_host_pid" 2>/dev/null; then
      cat "$work/host.err" >&2
      return 1
    fi
    sleep 0.05
  done
  channel_url=http://127.0.0.1:$(head -n 1 "$work/host.port")/lumetra-mcp
  local runtime=$site/base/$version/lumetra_mcp
  cp "$helpers/standin_runtime" "$runtime"
  "$helpers/sign_manifest" --out "$site" --release "$version" --base-url "$channel_url" \
    --runtime "$runtime"
  cp "$site/manifest.json" "$site/manifest.sig" "$site/manifests/$version/"
  channel_port=$(local_channel_free_port)
  private_env+=(LUMETRA_MCP_BASE_URL="$channel_url" LUMETRA_MCP_ALLOW_INSECURE_UPDATES=1
    LUMETRA_MCP_AUTO_UPDATE=0 LUMETRA_PORT="$channel_port" NO_COLOR=1)
}

local_channel_stop() {
  local lumetra=$1 pid
  if [ -n "$channel_install_dir" ] && [ -f "$channel_install_dir/lumetra.pid" ]; then
    "${private_env[@]}" timeout 30 "$lumetra" stop || true
    # A service that did not stop is ended by the pid it recorded, when that is still ours.
    pid=$(cat "$channel_install_dir/lumetra.pid" 2>/dev/null || true)
    if [[ $pid =~ ^[0-9]+$ ]] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = lumetra-mcp ]; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  if [ -n "$channel_host_pid" ]; then
    kill "$channel_host_pid" 2>/dev/null || true
    wait "$channel_host_pid" 2>/dev/null || true
    channel_host_pid=""
  fi
}
