#!/usr/bin/env bash
# By hand: how long the desktop program takes from its start to the dashboard page painted,
# and its memory once idle with the page shown. Runs a copy of the built program beside a
# stub lumetra-mcp that serves a one-colour page, under its own Xvfb and D-Bus session.
#   scripts/bench_desktop.sh [build/dev]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dev}
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/page" "$work/runtime"
chmod 700 "$work/runtime"
cp "$build/desktop/desktop" "$work/desktop"
printf '<!doctype html><body style="margin:0;background:#123456"></body>' >"$work/page/index.html"
cat >"$work/lumetra-mcp" <<'STUB'
#!/bin/sh
[ "$1" = dashboard ] || exit 0
exec python3 -m http.server --bind 127.0.0.1 --directory "$(dirname "$0")/page" "$4" >/dev/null 2>&1
STUB
chmod +x "$work/lumetra-mcp"
exec 3< <(Xvfb -displayfd 1 -screen 0 1600x1000x24 -nolisten tcp 2>/dev/null)
xvfb=$!
trap 'kill $(jobs -p) "$xvfb" 2>/dev/null || true; rm -rf "$work"' EXIT
read -r display <&3
export DISPLAY=":$display" XDG_RUNTIME_DIR="$work/runtime" QTWEBENGINE_DISABLE_SANDBOX=1
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
export LUMETRA_DASHBOARD_PORT=$port
start=$(date +%s%N)
dbus-run-session -- "$work/desktop" >/dev/null 2>"$work/err.log" &
until [ "$("$build/desktop/desktop_screenshot" "$work/shot.png" 20 20 2>/dev/null)" = "#123456" ]; do
  sleep 0.05
done
end=$(date +%s%N)
echo "start to page painted: $(( (end - start) / 1000000 )) ms"
sleep 5
main=$(pgrep -n -x desktop)
helpers=$(pgrep -P "$main" -f QtWebEngineProcess || true)
for p in $helpers; do helpers="$helpers $(pgrep -P "$p" || true)"; done
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
total=$(rss "$main")
echo "idle RSS of desktop: $(( total / 1024 )) MiB"
for p in $helpers; do total=$(( total + $(rss "$p") )); done
echo "idle RSS with its web engine processes: $(( total / 1024 )) MiB"
# Without Quit the dashboard child stays, so it goes by its own id.
dashboard=$(pgrep -P "$main" -f http.server || true)
kill "$main" $dashboard
