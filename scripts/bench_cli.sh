#!/usr/bin/env bash
# Hand-run benchmark, never part of CI: the median wall time of `lumetra-mcp --version`, of
# `status --json` and `status` (the report the bare run shows and decides by) with nothing
# running and of `status --json` with the service running (the stand-in runtime from a local
# release channel, as scripts/demo.sh runs it), each as a ratio to `/bin/true` measured in the
# same run (hyperfine), while OTHERS other processes run (default 1000: finding the service
# must not cost a look at each of them). Then what the program loads: its shared libraries
# and the dynamic linker's statistics. The goal for `status --json` with nothing running is at
# most 8x /bin/true.
#   scripts/bench_cli.sh        RUNS=500 OTHERS=0 BUILD_DIR=build/dev scripts/bench_cli.sh
#   BUILD_DIR, JOBS: the build measured (scripts/bench_build.sh; default the bench preset)
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${RUNS:-300}
others=${OTHERS:-1000}
# shellcheck source=scripts/bench_build.sh
source scripts/bench_build.sh
bench_build lumetra-mcp standin_runtime sign_manifest release_host
lumetra=$(realpath "$build/src/launcher/lumetra-mcp")
helpers=$(realpath "$build/tests/support")

# shellcheck source=scripts/local_channel.sh
source scripts/local_channel.sh
work=$(mktemp -d)
other_pids=()
cleanup() {
  local_channel_stop "$lumetra" >/dev/null 2>&1
  if [ ${#other_pids[@]} -gt 0 ]; then
    kill "${other_pids[@]}" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

local_channel_env "$work"
local_channel_start "$work" "$helpers" "$("$lumetra" --version | awk '{print $NF}')" >/dev/null
# The private environment becomes this shell's own, so that no `env` runs in the timings.
for ((i = 1; i < ${#private_env[@]}; i++)); do
  if [ "${private_env[i]}" = -u ]; then
    i=$((i + 1))
    unset "${private_env[i]}"
  else
    export "${private_env[i]?}"
  fi
done

measure() { # name of the result file, then the commands
  local out=$1
  shift
  hyperfine -N --warmup 20 --runs "$runs" --export-json "$work/$out.json" "$@" >/dev/null
}
for ((i = 0; i < others; i++)); do
  sleep 3600 &
  other_pids+=($!)
done
measure stopped /bin/true "$lumetra --version" "$lumetra status --json" "$lumetra status"
"$lumetra" start >/dev/null 2>&1
measure running /bin/true "$lumetra status --json"
"$lumetra" stop >/dev/null

python3 - "$work/stopped.json" "$work/running.json" "$others" <<'PY'
import json, sys
def medians(path):
    return [r["median"] for r in json.load(open(path))["results"]]
true1, version, stopped, panel = medians(sys.argv[1])
true2, running = medians(sys.argv[2])
def row(label, value, base):
    print(f"  {label:<44} {value * 1000:8.2f} ms  {value / base:5.1f}x /bin/true")
print(f"median wall time (hyperfine -N), {sys.argv[3]} other processes running:")
row("/bin/true", true1, true1)
row("lumetra-mcp --version", version, true1)
row("lumetra-mcp status --json, nothing running", stopped, true1)
row("lumetra-mcp status, nothing running", panel, true1)
row("/bin/true (second run)", true2, true2)
row("lumetra-mcp status --json, service running", running, true2)
print(f"  goal: status --json with nothing running at most 8x /bin/true: "
      f"{'met' if stopped / true1 <= 8 else 'NOT met'}")
PY

echo
echo "shared libraries loaded: $(ldd "$lumetra" | wc -l)"
echo "dynamic linker, lumetra-mcp --version:"
LD_DEBUG=statistics "$lumetra" --version 2>&1 >/dev/null | grep -E 'total startup time|relocations|objects' |
  sed 's/^ *[0-9]*: */  /'
