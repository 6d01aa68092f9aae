#!/usr/bin/env bash
# By hand: how long the desktop program takes from its start to the dashboard page painted,
# and its memory once idle with the page shown, under its own Xvfb and D-Bus session.
#   scripts/bench_desktop.sh
#       a copy of the built program beside a stub lumetra-mcp that serves a one-colour page
#   scripts/bench_desktop.sh --real
#       the program and lumetra-mcp of one build side by side in a private home: the
#       program's start child starts the service, which takes the stand-in runtime from a
#       local release channel (the build's test helpers, signed with its development key),
#       and the window shows the real dashboard page
#   BUILD_DIR, JOBS: the build measured (scripts/bench_build.sh; default the bench preset, a
#       Release build)
set -euo pipefail
cd "$(dirname "$0")/.."
real=0
if [ "${1:-}" = --real ]; then
  real=1
fi
# shellcheck source=scripts/bench_build.sh
source scripts/bench_build.sh
work=$(mktemp -d)
xvfb=""
private_env=(env)
session=""
cleanup() {
  # Without Quit the dashboard child stays, so it goes by its own id; then the service.
  if [ -n "$session" ]; then
    main=${main:-$(pgrep -P "$session" -x desktop || true)}
  fi
  if [ -n "${main:-}" ]; then
    dashboard=${dashboard:-$(pgrep -P "$main" -f 'dashboard serve|http.server' || true)}
    kill "$main" ${dashboard:-} 2>/dev/null || true
  fi
  if [ "$real" = 1 ] && declare -F local_channel_stop >/dev/null; then
    local_channel_stop "$work/lumetra-mcp" >/dev/null 2>&1 || true
  fi
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/runtime"
chmod 700 "$work/runtime"

if [ "$real" = 1 ]; then
  bench_build lumetra-mcp desktop desktop_screenshot standin_runtime sign_manifest release_host
  cp "$build/desktop/desktop" "$work/desktop"
  cp "$build/src/launcher/lumetra-mcp" "$work/lumetra-mcp"
  screenshot=$build/desktop/desktop_screenshot
  # shellcheck source=scripts/local_channel.sh
  source scripts/local_channel.sh
  local_channel_env "$work"
  local_channel_start "$work" "$(realpath "$build/tests/support")" \
    "$("$work/lumetra-mcp" --version | awk '{print $NF}')"
  # The page's header bar.
  painted="#0e1014"
  probe=(600 25)
else
  bench_build desktop desktop_screenshot
  mkdir -p "$work/page"
  cp "$build/desktop/desktop" "$work/desktop"
  printf '<!doctype html><body style="margin:0;background:#123456"></body>' \
    >"$work/page/index.html"
  cat >"$work/lumetra-mcp" <<'STUB'
#!/bin/sh
[ "$1" = dashboard ] || exit 0
exec python3 -m http.server --bind 127.0.0.1 --directory "$(dirname "$0")/page" "$4" >/dev/null 2>&1
STUB
  chmod +x "$work/lumetra-mcp"
  screenshot=$build/desktop/desktop_screenshot
  painted="#123456"
  probe=(20 20)
fi

exec 3< <(Xvfb -displayfd 1 -screen 0 1600x1000x24 -nolisten tcp -noreset 2>/dev/null)
xvfb=$!
read -r display <&3
# A port outside the ephemeral range, reserved until this script ends (tests/support/free_port.py).
free_port() { python3 tests/support/free_port.py --while-pid $$ & }
port=$(free_port)
export DISPLAY=":$display" XDG_RUNTIME_DIR="$work/runtime" QTWEBENGINE_DISABLE_SANDBOX=1
start=$(date +%s%N)
"${private_env[@]}" LUMETRA_DASHBOARD_PORT="$port" \
  dbus-run-session -- "$work/desktop" >/dev/null 2>"$work/err.log" &
session=$!
deadline=$(( start + 60000000000 ))
until [ "$("$screenshot" "$work/shot.png" "${probe[@]}" 2>/dev/null)" = "$painted" ]; do
  if ! kill -0 "$session" 2>/dev/null || [ "$(date +%s%N)" -gt "$deadline" ]; then
    echo "the page was not painted; the desktop program's standard error:" >&2
    cat "$work/err.log" >&2
    exit 1
  fi
  sleep 0.05
done
end=$(date +%s%N)
echo "start to page painted: $(( (end - start) / 1000000 )) ms"
sleep 5
main=$(pgrep -P "$session" -x desktop)
helpers=$(pgrep -P "$main" -f QtWebEngineProcess || true)
for p in $helpers; do helpers="$helpers $(pgrep -P "$p" || true)"; done
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
total=$(rss "$main")
echo "idle RSS of desktop: $(( total / 1024 )) MiB"
for p in $helpers; do total=$(( total + $(rss "$p") )); done
echo "idle RSS with its web engine processes: $(( total / 1024 )) MiB"
dashboard=$(pgrep -P "$main" -f 'dashboard serve|http.server' || true)
echo "idle RSS of the dashboard child: $(( $(rss "$dashboard") / 1024 )) MiB"
