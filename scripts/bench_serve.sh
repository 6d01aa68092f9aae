#!/usr/bin/env bash
# Hand-run benchmark, never part of CI: `lumetra-mcp serve --http` supervising the stand-in
# runtime installed from a release host on 127.0.0.1.
#   1. idle: CPU and resident memory of the serve process alone (runtime excluded) while it
#      supervises a healthy runtime for IDLE_SECONDS (60);
#   2. start to healthy: the median over RUNS (9) of `serve` start until /healthz reports
#      ready, minus the median of the stand-in's own start until ready when run directly.
#   scripts/bench_serve.sh        RUNS=15 IDLE_SECONDS=120 BUILD_DIR=build/dev scripts/bench_serve.sh
#   BUILD_DIR, JOBS: the build measured (scripts/bench_build.sh; default the bench preset)
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${RUNS:-9}
idle_seconds=${IDLE_SECONDS:-60}
# shellcheck source=scripts/bench_build.sh
source scripts/bench_build.sh
bench_build lumetra-mcp release_host sign_manifest standin_runtime
lumetra=$build/src/launcher/lumetra-mcp
standin=$build/tests/support/standin_runtime

work=$(mktemp -d)
host_pid=
serve_pid=
cleanup() {
  [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null && wait "$serve_pid" 2>/dev/null || true
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

site=$work/site
mkdir -p "$site/lumetra-mcp/base/1.0.0"
cp "$standin" "$site/lumetra-mcp/base/1.0.0/lumetra_mcp"
coproc HOST { exec "$build/tests/support/release_host" "$site"; }
host_pid=$HOST_PID
read -r host_port <&"${HOST[0]}"
base=http://127.0.0.1:$host_port/lumetra-mcp
"$build/tests/support/sign_manifest" --out "$site/lumetra-mcp" --release 1.0.0 --base-url "$base" \
  --runtime "$site/lumetra-mcp/base/1.0.0/lumetra_mcp" >/dev/null

export HOME=$work/home XDG_DATA_HOME=$work/data LUMETRA_MCP_INSTALL_DIR=$work/install
export LUMETRA_MCP_BASE_URL=$base LUMETRA_MCP_ALLOW_INSECURE_UPDATES=1 LUMETRA_MCP_AUTO_UPDATE=0
"$lumetra" install-base >/dev/null 2>&1
placed=$work/data/lumetra-mcp/runtime/1.0.0/lumetra_mcp

# A port outside the ephemeral range, reserved until this script ends (tests/support/free_port.py).
free_port() { python3 tests/support/free_port.py --while-pid $$ & }
ready() { curl -sf --max-time 1 "http://127.0.0.1:$1/healthz" 2>/dev/null | grep -q '"status":"ready"'; }
wait_ready() { until ready "$1"; do sleep 0.002; done; }
stop() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }

# 1. Idle.
port=$(free_port)
# As users run it: with automatic updates, whose first check finds the release current.
LUMETRA_MCP_AUTO_UPDATE=1 "$lumetra" serve --http --port "$port" >/dev/null 2>&1 &
serve_pid=$!
wait_ready "$port"
until grep -qs '"up_to_date"' "$work/data/lumetra-mcp/update/state.json"; do sleep 0.01; done
sleep 1
ticks() { awk '{print $14 + $15}' "/proc/$serve_pid/stat"; }
hz=$(getconf CLK_TCK)
before=$(ticks)
sleep "$idle_seconds"
after=$(ticks)
rss_kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$serve_pid/status")
# RSS counts every page of the program file and the shared libraries the process touched,
# most of them shared with other processes; PSS divides shared pages among their users and
# the private figure is what this process alone holds.
rollup() { awk -v k="$1" '$1 == k ":" {print $2}' "/proc/$serve_pid/smaps_rollup"; }
pss_kib=$(rollup Pss)
private_kib=$(($(rollup Private_Clean) + $(rollup Private_Dirty)))
file_kib=$(($(rollup Shared_Clean) + $(rollup Private_Clean)))
stop "$serve_pid"
serve_pid=
cpu_milli=$(((after - before) * 100000 / (hz * idle_seconds)))

# The floor: a program that does nothing but load the same shared libraries.
needed=$(readelf -d "$lumetra" | awk '/NEEDED/ { gsub(/[][]/, "", $5); printf " -l:%s", $5 }')
printf '#include <unistd.h>\nint main() { pause(); }\n' >"$work/floor.cpp"
# shellcheck disable=SC2086
c++ -O2 -o "$work/floor" "$work/floor.cpp" -Wl,--no-as-needed $needed
"$work/floor" &
floor_pid=$!
until grep -q '^VmRSS:' "/proc/$floor_pid/status" 2>/dev/null && [ "$(readlink "/proc/$floor_pid/exe")" = "$work/floor" ]; do sleep 0.01; done
sleep 0.5
floor_kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$floor_pid/status")
stop "$floor_pid"

# 2. Start to healthy.
elapsed_ms() { echo $((($(date +%s%N) - $1) / 1000000)); }
direct=()
served=()
for _ in $(seq "$runs"); do
  port=$(free_port)
  start=$(date +%s%N)
  LUMETRA_MCP_VERSION=1.0.0 "$placed" --http --port "$port" >/dev/null 2>&1 &
  pid=$!
  wait_ready "$port"
  direct+=("$(elapsed_ms "$start")")
  stop "$pid"

  port=$(free_port)
  start=$(date +%s%N)
  "$lumetra" serve --http --port "$port" >/dev/null 2>&1 &
  pid=$!
  wait_ready "$port"
  until [ -e "$work/install/lumetra.pid" ]; do sleep 0.002; done
  served+=("$(elapsed_ms "$start")")
  stop "$pid"
done
direct_ms=$(printf '%s\n' "${direct[@]}" | median)
served_ms=$(printf '%s\n' "${served[@]}" | median)

echo "serve with the stand-in runtime ($build):"
printf '  idle over %ss: CPU %d.%03d %% of a core, RSS %d KiB (goals: at most 0.1 %%, 10 MiB)\n' \
  "$idle_seconds" $((cpu_milli / 1000)) $((cpu_milli % 1000)) "$rss_kib"
printf '    of it clean pages of the program and its libraries %d KiB; PSS %d KiB, private %d KiB\n' \
  "$file_kib" "$pss_kib" "$private_kib"
printf '    a program that only loads the same libraries: RSS %d KiB\n' "$floor_kib"
echo "  stand-in alone, start to ready: median $direct_ms ms of $runs"
echo "  serve, start to healthy:        median $served_ms ms of $runs"
echo "  difference: $((served_ms - direct_ms)) ms (goal: at most 300 ms)"
