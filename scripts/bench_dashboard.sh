#!/usr/bin/env bash
# Hand-run benchmark, never part of CI: the dashboard server (`dashboard serve`, Release
# build) beside nginx serving the same bytes as static files, both on 127.0.0.1 and measured
# by wrk in the same run. The dashboard talks to the stand-in runtime, run by the service from
# a local signed release channel (scripts/local_channel.sh) under a private home.
#   targets: the identity endpoint; /api/status answered from its cache; /app.js; and the
#            identity request sent as cross-site, which is refused with 403 (nginx refuses it
#            with the same status and body through a header check);
#   each with 8 and 64 connections for DURATION: requests per second and p99 latency; then
#   identity with 8 connections while 100 idle kept-alive connections are open (each sends a
#   request every 3 s, within the server's idle limit), on both servers, and while the
#   runtime is stalled (stopped with SIGSTOP) and 24 clients keep asking /api/health, on the
#   dashboard alone; a refused request closes its connection, so the 403 rows reconnect;
#   memory: VmRSS of the dashboard process idle after its start, after a dedicated run of
#   100k requests spread over the four targets, and after every timed run.
# The tools come from `scripts/bootstrap.sh --bench` (wrk, and nginx in build/tools/nginx).
#   scripts/bench_dashboard.sh
#   DURATION=30s THREADS=2 NGINX_WORKERS=4 BUILD_DIR=build/dev scripts/bench_dashboard.sh
#   BUILD_DIR, JOBS: the build measured (scripts/bench_build.sh; default the bench preset)
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${DURATION:-10s}
cores=$(nproc)
# wrk's threads take half the cores at most, so that the servers keep the other half.
threads=${THREADS:-$((cores / 2 < 4 ? (cores / 2 > 0 ? cores / 2 : 1) : 4))}
bash scripts/bootstrap.sh --bench
nginx_bin=$PWD/build/tools/nginx/usr/sbin/nginx
# shellcheck source=scripts/bench_build.sh
source scripts/bench_build.sh
bench_build lumetra-mcp standin_runtime sign_manifest release_host
lumetra=$(realpath "$build/src/launcher/lumetra-mcp")
helpers=$(realpath "$build/tests/support")
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")

# shellcheck source=scripts/local_channel.sh
source scripts/local_channel.sh
work=$(mktemp -d)
dashboard_pid=""
nginx_pid=""
stop_pid() {
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
runtime_pid=""
helper_pids=()
cleanup() {
  [ -n "$runtime_pid" ] && kill -CONT "$runtime_pid" 2>/dev/null
  for pid in "${helper_pids[@]}"; do
    stop_pid "$pid"
  done
  stop_pid "$dashboard_pid"
  stop_pid "$nginx_pid"
  local_channel_stop "$lumetra" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

local_channel_env "$work"
local_channel_start "$work" "$helpers" "$("$lumetra" --version | awk '{print $NF}')" >/dev/null
"${private_env[@]}" "$lumetra" start >/dev/null 2>&1

dashboard_port=$(local_channel_free_port)
"${private_env[@]}" "$lumetra" dashboard serve --port "$dashboard_port" \
  >"$work/dashboard.log" 2>&1 &
dashboard_pid=$!
dashboard=http://127.0.0.1:$dashboard_port
wait_for() { # url: waits up to 30 s for a 2xx answer
  local _
  for _ in $(seq 600); do
    curl -sf --max-time 2 -o /dev/null "$1" && return 0
    sleep 0.05
  done
  echo "bench_dashboard: no answer from $1" >&2
  cat "$work/dashboard.log" >&2
  exit 1
}
wait_for "$dashboard/api/dashboard/identity"
wait_for "$dashboard/api/status"
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$dashboard_pid/status"; }
sleep 1
rss_idle=$(rss_kib)

# The same bytes for nginx: each body as the dashboard sends it.
static=$work/static
mkdir -p "$static/api/dashboard" "$work/nginx"
curl -sf -o "$static/api/dashboard/identity" "$dashboard/api/dashboard/identity"
curl -sf -o "$static/app.js" "$dashboard/app.js"
forbidden=$(curl -s -H 'Sec-Fetch-Site: cross-site' -w ' %{http_code}' \
  "$dashboard/api/dashboard/identity")
if [ "${forbidden##* }" != 403 ]; then
  echo "bench_dashboard: a cross-site request was not refused: $forbidden" >&2
  exit 1
fi
forbidden_body=${forbidden% *}

# The status answer is cached for just under 30 s. Dropping the cache (an embed request for
# an unknown repository drops it whatever the runtime answers) and asking once starts a fresh
# entry that outlasts a run. The stand-in counts its tool calls in that answer, so an
# unchanged body after the run shows that the runtime was not called during it.
prime_status() {
  curl -s -o /dev/null -X POST "$dashboard/api/repos/bench/embed"
  curl -sf -o "$static/api/status" "$dashboard/api/status"
}
status_unchanged() { curl -sf "$dashboard/api/status" | cmp -s - "$static/api/status"; }
prime_status

nginx_port=$(local_channel_free_port)
# In the foreground, as the current user, with every path in the work folder: one process,
# or with NGINX_WORKERS a master and that many workers (as root they stay root, so that they
# can read the private work folder).
nginx_processes="master_process off;"
nginx_shape="one process"
if [ -n "${NGINX_WORKERS:-}" ]; then
  nginx_processes="master_process on; worker_processes $NGINX_WORKERS;"
  [ "$(id -u)" -eq 0 ] && nginx_processes+=" user root;"
  nginx_shape="$NGINX_WORKERS workers"
fi
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
$nginx_processes
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { text/javascript js; }
  default_type application/json;
  keepalive_requests 1000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $static;
    add_header X-Content-Type-Options nosniff always;
    add_header Content-Security-Policy "frame-ancestors 'none'" always;
    if (\$http_sec_fetch_site = "cross-site") {
      return 403 '$forbidden_body';
    }
  }
}
CONF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" \
  >"$work/nginx/stdout.log" 2>&1 &
nginx_pid=$!
nginx=http://127.0.0.1:$nginx_port
for path in /api/dashboard/identity /api/status /app.js; do
  wait_for "$nginx$path"
  if ! curl -sf "$nginx$path" | cmp -s - "$static$path"; then
    echo "bench_dashboard: nginx does not serve the bytes of $path" >&2
    exit 1
  fi
done

# wrk prints one line: requests, microseconds, p99 in microseconds, socket errors, answers
# with a status of 400 or more.
cat >"$work/report.lua" <<'LUA'
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("result %d %d %d %d %d\n", summary.requests, summary.duration,
    latency:percentile(99), e.connect + e.read + e.write + e.timeout, e.status))
end
LUA
# The dedicated memory run: each thread stops after its share of the requests, which cycle
# through the four targets.
cat >"$work/mixed.lua" <<'LUA'
local quota = tonumber(os.getenv("BENCH_PER_THREAD"))
local requests = {
  wrk.format("GET", "/api/dashboard/identity"),
  wrk.format("GET", "/api/status"),
  wrk.format("GET", "/app.js"),
  wrk.format("GET", "/api/dashboard/identity", { ["Sec-Fetch-Site"] = "cross-site" }),
}
local sent, answered = 0, 0
request = function()
  sent = sent + 1
  return requests[(sent - 1) % #requests + 1]
end
response = function()
  answered = answered + 1
  if answered >= quota then
    wrk.thread:stop()
  end
end
LUA

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
memory_requests=100000
prime_status
BENCH_PER_THREAD=$(((memory_requests + threads - 1) / threads)) \
  wrk -t"$threads" -c64 -d300s -s "$work/mixed.lua" "$dashboard/" >"$work/mixed.out"
mixed_done=$(awk '/requests in/ {print $1}' "$work/mixed.out")
rss_mixed=$(rss_kib)

results=$work/results
: >"$results"
served=$mixed_done
measure() { # target label, server label, connections, url, then wrk's extra options
  local target=$1 server=$2 connections=$3 url=$4 line requests micros p99 socket_errors refused
  shift 4
  line=$(wrk -t"$threads" -c"$connections" -d"$duration" --latency -s "$work/report.lua" "$@" \
    "$url" | awk '/^result / {print $2, $3, $4, $5, $6}')
  read -r requests micros p99 socket_errors refused <<<"$line"
  local rss=-
  if [ "$server" = dashboard ]; then
    served=$((served + requests))
    rss=$(rss_kib)
  fi
  echo "$target|$server|$connections|$requests|$micros|$p99|$socket_errors|$refused|$rss" >>"$results"
}
cross_site=(-H 'Sec-Fetch-Site: cross-site')
status_note="the runtime was called during a run: the status figures include cache misses"
status_hits=yes
for connections in 8 64; do
  for server in dashboard nginx; do
    base=$dashboard
    [ "$server" = nginx ] && base=$nginx
    measure identity "$server" "$connections" "$base/api/dashboard/identity"
    [ "$server" = dashboard ] && prime_status
    measure "/api/status (cached)" "$server" "$connections" "$base/api/status"
    if [ "$server" = dashboard ] && ! status_unchanged; then
      status_hits=no
    fi
    measure /app.js "$server" "$connections" "$base/app.js"
    measure "403 (cross-site)" "$server" "$connections" "$base/api/dashboard/identity" \
      "${cross_site[@]}"
  done
done

# 100 kept-alive connections that stay open through a run: each asks for identity every 3 s.
# The helper is the background job itself (exec), so that stopping the job stops it; it ends
# by itself when the server closes a connection.
hold_idle() { # port: until killed, at most 10 minutes
  exec python3 - "$1" <<'PY'
import socket, sys, time
port = int(sys.argv[1])
request = f"GET /api/dashboard/identity HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
def received(s):
    chunk = s.recv(4096)
    if not chunk:
        sys.exit(0)
    return chunk
def ask(s):
    s.sendall(request)
    got = b""
    while b"\r\n\r\n" not in got:
        got += received(s)
    head, _, body = got.partition(b"\r\n\r\n")
    length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")][0])
    while len(body) < length:
        body += received(s)
conns = [socket.create_connection(("127.0.0.1", port)) for _ in range(100)]
end = time.time() + 600
while time.time() < end:
    for s in conns:
        ask(s)
    time.sleep(3)
PY
}
for server in dashboard nginx; do
  port=$dashboard_port
  [ "$server" = nginx ] && port=$nginx_port
  hold_idle "$port" &
  helper_pids+=($!)
  sleep 1
  base=$dashboard
  [ "$server" = nginx ] && base=$nginx
  measure "identity, 100 idle kept-alive open" "$server" 8 "$base/api/dashboard/identity"
  stop_pid "${helper_pids[-1]}"
done

# The runtime stopped: its port takes connections and never answers. 24 clients keep the
# dashboard's runtime queue full (each asks again 0.2 s after an answer).
# The runtime runs below the supervisor's keeper process, the supervisor's one child.
keeper_pid=$(pgrep -P "$(cat "$channel_install_dir/lumetra.pid")" | head -n1)
runtime_pid=$(pgrep -P "$keeper_pid" | head -n1)
kill -STOP "$runtime_pid"
for _ in $(seq 24); do
  (while :; do curl -s -o /dev/null --max-time 70 "$dashboard/api/health"; sleep 0.2; done) &
  helper_pids+=($!)
done
sleep 1
measure "identity, runtime stalled" dashboard 8 "$dashboard/api/dashboard/identity"
stalled_health=$(curl -s -o /dev/null -w '%{http_code} in %{time_total} s' --max-time 70 \
  "$dashboard/api/health")
for pid in "${helper_pids[@]}"; do
  kill "$pid" 2>/dev/null || true
done
kill -CONT "$runtime_pid"
runtime_pid=""
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

echo "dashboard server ($build, $build_type) beside nginx $("$nginx_bin" -v 2>&1 | sed 's|.*/||')" \
  "($nginx_shape), wrk -t$threads -d$duration on 127.0.0.1, $cores cores;" \
  "load average before $load_before, after $load_after"
echo
echo "| target | connections | dashboard req/s | dashboard p99 | nginx req/s | nginx p99 | dashboard RSS after |"
echo "|---|---:|---:|---:|---:|---:|---:|"
python3 - "$results" <<'PY'
import sys
rows = [line.rstrip("\n").split("|") for line in open(sys.argv[1])]
found = {(r[0], r[1], r[2]): r for r in rows}
def rate(r):
    return int(r[3]) / (int(r[4]) / 1e6)
def p99(r):
    us = int(r[5])
    return f"{us / 1000:.2f} ms" if us >= 1000 else f"{us} µs"
faults = []
for r in rows:
    if r[6] != "0":
        faults.append(f"{r[1]} {r[0]} with {r[2]} connections: {r[6]} socket errors")
    refused_expected = r[0].startswith("403")
    if refused_expected and r[7] != r[3] or not refused_expected and r[7] != "0":
        faults.append(f"{r[1]} {r[0]} with {r[2]} connections: {r[7]} of {r[3]} answers "
                      "had a status of 400 or more")
seen = []
for r in rows:
    key = (r[0], r[2])
    if key in seen:
        continue
    seen.append(key)
    d, n = found[(r[0], "dashboard", r[2])], found.get((r[0], "nginx", r[2]))
    nginx_cells = f"{rate(n):,.0f} | {p99(n)}" if n else "- | -"
    print(f"| {r[0]} | {r[2]} | {rate(d):,.0f} | {p99(d)} | {nginx_cells} | "
          f"{int(d[8]) / 1024:.1f} MiB |")
for fault in faults:
    print(f"\nfault: {fault}")
PY
echo
awk -v idle="$rss_idle" -v mixed="$rss_mixed" -v last="$(rss_kib)" -v mixed_done="$mixed_done" \
  -v served="$served" 'BEGIN {
    printf "dashboard RSS: idle after start %.1f MiB; after %d requests over the four targets", idle / 1024, mixed_done
    printf " (a dedicated wrk run) %.1f MiB; after all %d requests %.1f MiB\n", mixed / 1024, served, last / 1024
  }'
echo "/api/health while the runtime was stalled, after the run: $stalled_health"
if [ "$status_hits" = no ]; then
  echo "$status_note"
else
  echo "/api/status: every measured request was answered from the cache"
fi
