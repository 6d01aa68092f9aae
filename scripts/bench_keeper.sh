#!/usr/bin/env bash
# Hand-run benchmark, never part of CI: the end of a runtime that started many workers. The
# stand-in runtime is published as a shell script that starts WORKERS (1000) sleeping children
# and then becomes the stand-in; its keeper ends them all.
#   1. stop: `lumetra-mcp stop` of the started service, until it returns and until the last
#      worker is gone;
#   2. crash restart: the runtime killed (its workers stay, adopted by its keeper), until the
#      next runtime starts (once the keeper has ended the killed one's tree) and answers healthy.
#   BUILD_DIR=build/dev scripts/bench_keeper.sh     WORKERS=500 BUILD_DIR=build/dev ...
#   BUILD_DIR, JOBS: the build measured (scripts/bench_build.sh; default the bench preset). In a
#   build with the tests' variables (the dev preset) the restart's back-off is 10 ms, else 1 s.
set -euo pipefail
cd "$(dirname "$0")/.."

workers=${WORKERS:-1000}
# shellcheck source=scripts/bench_build.sh
source scripts/bench_build.sh
bench_build lumetra-mcp release_host sign_manifest standin_runtime
lumetra=$(realpath "$build/src/launcher/lumetra-mcp")
standin=$(realpath "$build/tests/support/standin_runtime")

work=$(mktemp -d)
host_pid=
cleanup() {
  "$lumetra" stop >/dev/null 2>&1 || true
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Each run's workers sleep for a time no other process uses, so that they can be counted.
marker=86399.$$
site=$work/site
mkdir -p "$site/lumetra-mcp/base/1.0.0"
runtime=$site/lumetra-mcp/base/1.0.0/lumetra_mcp
cat >"$runtime" <<SCRIPT
#!/bin/sh
n=0
while [ "\$n" -lt $workers ]; do sleep $marker & n=\$((n + 1)); done
exec "$standin" "\$@"
SCRIPT
chmod +x "$runtime"
coproc HOST { exec "$build/tests/support/release_host" "$site"; }
host_pid=$HOST_PID
read -r host_port <&"${HOST[0]}"
base=http://127.0.0.1:$host_port/lumetra-mcp
"$build/tests/support/sign_manifest" --out "$site/lumetra-mcp" --release 1.0.0 --base-url "$base" \
  --runtime "$runtime" >/dev/null

free_port() { python3 tests/support/free_port.py --while-pid $$ & }
export HOME=$work/home XDG_DATA_HOME=$work/data LUMETRA_MCP_INSTALL_DIR=$work/install
export LUMETRA_MCP_BASE_URL=$base LUMETRA_MCP_ALLOW_INSECURE_UPDATES=1 LUMETRA_MCP_AUTO_UPDATE=0
export LUMETRA_MCP_TEST_BACKOFF_BASE_MS=10 LUMETRA_PORT
LUMETRA_PORT=$(free_port)
"$lumetra" install-base >/dev/null 2>&1

count() { pgrep -xfc "sleep $marker" || true; }
ready() { curl -sf --max-time 1 "http://127.0.0.1:$LUMETRA_PORT/healthz" 2>/dev/null | grep -q '"status":"ready"'; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
wait_workers() { until [ "$(count)" -ge "$workers" ] && ready; do sleep 0.05; done; }

# 1. Stop.
"$lumetra" start >/dev/null
wait_workers
start=$(now_ms)
"$lumetra" stop >/dev/null
stopped=$(($(now_ms) - start))
until [ "$(count)" -eq 0 ]; do sleep 0.01; done
gone=$(($(now_ms) - start))

# 2. Crash restart.
"$lumetra" start >/dev/null
wait_workers
supervisor=$(cat "$work/install/lumetra.pid")
keeper=$(pgrep -P "$supervisor" | head -n 1)
program=$(pgrep -P "$keeper" | head -n 1)
start=$(now_ms)
kill -KILL "$program"
until ! kill -0 "$program" 2>/dev/null; do sleep 0.002; done
# The next runtime starts only once the killed one's keeper has ended its tree; it then starts
# its own workers before it listens.
until next=$(pgrep -P "$supervisor" | head -n 1) && [ -n "$next" ] && [ "$next" != "$keeper" ]; do
  sleep 0.01
done
started=$(($(now_ms) - start))
until ready; do sleep 0.01; done
restarted=$(($(now_ms) - start))
"$lumetra" stop >/dev/null

echo "the end of a runtime with $workers sleeping workers ($build):"
echo "  stop: returned after $stopped ms, last worker gone after $gone ms"
echo "  crash restart: next runtime started after $started ms, healthy after $restarted ms"
