#!/usr/bin/env bash
# Hand-run benchmark, never part of CI: `lumetra-mcp install-base` of a 256 MiB runtime from a
# release host on 127.0.0.1, against `curl -o f URL && sha256sum f` in the same run. Prints
# the best wall times of both and the peak resident memory of install-base.
#   scripts/bench_install_base.sh          RUNS=9 SIZE_MIB=512 scripts/bench_install_base.sh
#   BUILD_DIR, JOBS: the build measured (scripts/bench_build.sh; default the bench preset)
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${RUNS:-5}
size_mib=${SIZE_MIB:-256}
# shellcheck source=scripts/bench_build.sh
source scripts/bench_build.sh
bench_build lumetra-mcp release_host sign_manifest

work=$(mktemp -d)
host_pid=
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

site=$work/site
mkdir -p "$site/lumetra-mcp/base/1.0.0"
artifact=$site/lumetra-mcp/base/1.0.0/lumetra_mcp
head -c $((size_mib << 20)) /dev/urandom >"$artifact"

coproc HOST { exec "$build/tests/support/release_host" "$site"; }
host_pid=$HOST_PID
read -r port <&"${HOST[0]}"
base=http://127.0.0.1:$port/lumetra-mcp
"$build/tests/support/sign_manifest" --out "$site/lumetra-mcp" --release 1.0.0 --base-url "$base" \
  --runtime "$artifact" >/dev/null

export XDG_DATA_HOME=$work/data LUMETRA_MCP_BASE_URL=$base LUMETRA_MCP_ALLOW_INSECURE_UPDATES=1
install=("$build/src/launcher/lumetra-mcp" install-base)
fetch() { curl -sf -o "$work/f" "$base/base/1.0.0/lumetra_mcp" && sha256sum "$work/f" >/dev/null; }

best_ns() {
  local best=0 start end
  for _ in $(seq "$runs"); do
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    if [ "$best" -eq 0 ] || [ $((end - start)) -lt "$best" ]; then
      best=$((end - start))
    fi
  done
  echo "$best"
}

rss_kib=$(/usr/bin/time -f %M "${install[@]}" 2>&1 >/dev/null | tail -n 1)
ours_ns=$(best_ns "${install[@]}")
theirs_ns=$(best_ns fetch)
echo "install-base of a $size_mib MiB runtime, best of $runs:"
echo "  lumetra-mcp install-base:  $((ours_ns / 1000000)) ms, peak RSS $((rss_kib / 1024)) MiB (goal: at most 64 MiB)"
echo "  curl -o f && sha256sum f:  $((theirs_ns / 1000000)) ms"
echo "  time ratio install-base/curl+sha256sum: $((ours_ns * 100 / theirs_ns))% (goal: at most 130%)"
