#!/usr/bin/env python3
"""The desktop program run as a user would, under Xvfb with a D-Bus session and a fake
StatusNotifierWatcher: window, hide on close, tray menu, deep links, Quit and exit codes.

A copy of the program runs beside a stub lumetra-mcp that serves a stub dashboard page and
records how it was started; one test runs it beside the real lumetra-mcp, which starts the
service from a local release channel and serves the real dashboard. Every wait polls against
a deadline."""
import ctypes
import json
import os
import pwd
import re
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

import dbus
import websocket

import xdnd_source

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from free_port import free_port  # noqa: E402  (the tests' one port source)

DESKTOP = os.environ["DESKTOP_BIN"]
DESKTOP_LOCAL = os.environ["DESKTOP_LOCAL_BIN"]
SCREENSHOT = os.environ["SCREENSHOT_BIN"]
# The web engine's own log lines: [pid:tid:MMDD/HHMMSS.micros:LEVEL:source(line)] text
WEB_ENGINE_LOG_LINE = re.compile(r"^\[\d+:\d+:\d{4}/\d{6}\.\d{6}:(INFO|WARNING|ERROR|VERBOSE\d*):"
                                 r"[^\]]+\] ")
# The real lumetra-mcp and the helpers that publish the stand-in runtime as a signed release.
REAL = {name: os.environ.get(name) for name in
        ("LUMETRA_MCP_BIN", "STANDIN_BIN", "RELEASE_HOST_BIN", "SIGN_MANIFEST_BIN")}
HERE = os.path.dirname(os.path.abspath(__file__))

STUB = r"""#!/bin/sh
here=$(dirname "$0")
echo "$*" >> "$here/calls"
if [ "$1" = start ]; then
  env | grep '^LUMETRA_' | sort > "$here/start.env"
  if [ -n "$STUB_START_FAILS" ]; then
    echo "lumetra-mcp: failed to spawn detached service: Permission denied (os error 13)" >&2
    exit 1
  fi
  # The service runs in a session of its own, as lumetra-mcp start launches it.
  setsid sh -c 'echo $$ > "$1.tmp" && mv "$1.tmp" "$1" && exec sleep 300' sh "$here/service.pid" \
    </dev/null >/dev/null 2>&1 &
  while [ ! -s "$here/service.pid" ]; do sleep 0.01; done
  echo "... Starting Lumetra MCP on port ${LUMETRA_PORT:-of the locator}" >&2
  echo "running"
  exit 0
fi
if [ "$1" = version ]; then
  echo "stub 4.7.0 env:${LUMETRA_FROM_PAGE-none} cwd:$PWD"
  exit 0
fi
if [ "$1" = dashboard ]; then
  # The key of this start is the child's alone: only its length is written down.
  env | grep '^LUMETRA_' | grep -v '^LUMETRA_DASHBOARD_KEY=' | sort > "$here/dashboard.env"
  if [ -n "$LUMETRA_DASHBOARD_KEY" ]; then
    echo "a key of ${#LUMETRA_DASHBOARD_KEY} characters" >> "$here/dashboard.env"
  fi
  echo $$ > "$here/dashboard.pid"
  # A dashboard that binds only once the test opens its gate, and one that first writes more
  # than a pipe holds.
  if [ -n "$STUB_DASHBOARD_GATE" ]; then
    while [ ! -e "$STUB_DASHBOARD_GATE" ]; do sleep 0.05; done
  fi
  # A dashboard that ends at once, and one that takes connections and never answers.
  if [ -n "$STUB_DASHBOARD_EXITS" ] && [ -e "$STUB_DASHBOARD_EXITS" ]; then
    echo "lumetra-mcp: failed to bind 127.0.0.1:$4: Address already in use (os error 98)" >&2
    exit 1
  fi
  if [ -n "$STUB_DASHBOARD_SILENT" ]; then
    exec python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(64)
time.sleep(600)' "$4"
  fi
  # A dashboard that takes the window's first load and lets another server answer it: it stops
  # listening, waits until the test says that the port is taken, then redirects the load there.
  if [ -n "$STUB_DASHBOARD_HANDS_OVER" ]; then
    exec python3 -c '
import os, select, socket, sys, time
flag = sys.argv[2]
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(64)
waiting = [s]
load = None
while load is None:
    for c in select.select(waiting, [], [])[0]:
        if c is s:
            waiting.append(s.accept()[0])
        elif c.recv(65536):
            load = c
            break
        else:
            waiting.remove(c)
            c.close()
s.close()
open(flag + ".handed", "w").close()
while not os.path.exists(flag + ".taken"):
    time.sleep(0.05)
load.sendall(b"HTTP/1.1 302 Found\r\nLocation: /handed-over\r\nContent-Length: 0\r\n"
             b"Connection: close\r\n\r\n")
load.close()
time.sleep(600)' "$4" "$STUB_DASHBOARD_HANDS_OVER"
  fi
  if [ -n "$STUB_DASHBOARD_FLOOD" ]; then
    yes "a chatty dashboard line that nobody reads" | head -c 4000000
  fi
  echo "lumetra-mcp: dashboard running at http://127.0.0.1:$4" >&2
  exec python3 -u -c '
import errno, hashlib, hmac, http.server, os, sys, time
class H(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        # The page proves that this start of the program made its dashboard: it carries the
        # keyed digest of the nonce that the window sent with its request.
        nonce = self.headers.get("X-Lumetra-Nonce")
        key = os.environ.get("LUMETRA_DASHBOARD_KEY")
        if self.path.split("?")[0] != "/" or not nonce or not key:
            return super().do_GET()
        proof = hmac.new(key.encode(), nonce.encode(), hashlib.sha256).hexdigest()
        with open(os.path.join(sys.argv[2], "index.html"), "rb") as f:
            page = f.read().replace(b"<head>", b"<head><meta name=\"lumetra-page-proof\" "
                                    b"content=\"" + proof.encode() + b"\">", 1)
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(page)))
        self.end_headers()
        self.wfile.write(page)
http.server.ThreadingHTTPServer.allow_reuse_address = False
while True:
    try:
        s = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])),
            lambda *a: H(*a, directory=sys.argv[2]))
        break
    except OSError as e:
        # The gated dashboard, and one started again, bind once the connections of the
        # server before them are gone.
        if e.errno != errno.EADDRINUSE or not (os.environ.get("STUB_DASHBOARD_GATE") or
                                               os.environ.get("STUB_DASHBOARD_RETRY")):
            raise
        time.sleep(0.05)
s.serve_forever()' "$4" "$here/page"
fi
exit 2
"""

PAGE = """<!doctype html><html><head><title>Stub dashboard</title></head>
<body style="background:#0b3c49;color:#fff;font-family:sans-serif">
<h1>Lumetra MCP stub dashboard</h1><p id="api">waiting</p><script>
function show(t) { document.body.insertAdjacentHTML('beforeend', '<p>' + t + '</p>'); }
var results = [];
function done(t) {
  show(t);
  results.push(t);
  if (results.length == 4) {
    var good = results.indexOf('event listen admitted') >= 0 &&
        results.indexOf('close refused') >= 0 && results.indexOf('sh refused') >= 0 &&
        results.indexOf('executed stub 4.7.0 env:none cwd:' + CWD) >= 0;
    document.body.style.background = good ? '#123456' : '#ff0000';
  }
}
setTimeout(function () {
  var api = window.__LUMETRA__;
  document.getElementById('api').textContent = api ? 'page API present' : 'no page API';
  if (!api) { document.body.style.background = '#ff0000'; return; }
  api.event.listen('lumetra://drag-drop', function () {}).then(
    function () { done('event listen admitted'); }, function (e) { done('refused: ' + e); });
  api.core.invoke('plugin:window|close', {}).then(
    function () { done('window close ran'); }, function (e) { done('close refused'); });
  api.core.invoke('plugin:shell|execute', { program: 'binaries/lumetra-mcp', sidecar: true,
      args: ['version'], env: { LUMETRA_FROM_PAGE: 'x' }, cwd: '/' }).then(
    function (r) { done('executed ' + r.stdout.trim()); }, function (e) { done('execute: ' + e); });
  api.core.invoke('plugin:shell|execute', { program: '/bin/sh', sidecar: false,
      args: ['-c', 'touch /tmp/x'] }).then(
    function () { done('sh ran'); }, function (e) { done('sh refused'); });
}, 300);
</script></body></html>"""


# A page that uses the shell's commands as soon as it gets the page API.
FOREIGN_PAGE = """<!doctype html><html><head><title>Not the dashboard</title></head><body><script>
var api = window.__LUMETRA__;
if (api) {
  api.core.invoke('plugin:shell|execute', { program: 'binaries/lumetra-mcp', sidecar: true,
      args: ['version'] });
  api.core.invoke('plugin:opener|open_url', { url: 'https://attacker.example/x' });
}
</script></body></html>"""

# A page of another user's server that keeps asking for the shell, and moves within itself (a
# navigation that brings no new document) as it does; `window.attempts` counts its calls and
# `window.answer` holds the last refusal.
CALLING_PAGE = """<!doctype html><html><head><title>Not the dashboard</title></head><body><script>
window.attempts = 0;
window.answer = 'none';
function again() {
  var api = window.__LUMETRA__;
  if (!api) { window.answer = 'no page API'; setTimeout(again, 100); return; }
  api.core.invoke('plugin:shell|execute', { program: 'binaries/lumetra-mcp', sidecar: true,
      args: ['version', 'foreign'] }).then(function (r) { window.answer = 'executed ' + r.stdout; },
                                function (e) { window.answer = String(e); }).then(function () {
    window.attempts += 1;
    location.hash = '#' + window.attempts;
    history.replaceState(null, '', '/moved' + window.attempts);
    setTimeout(again, 50);
  });
}
again();
</script></body></html>"""

# Another user's server (the test switches to the nobody account for it) that serves
# CALLING_PAGE from memory; argv[1] the port.
OTHER_USER_SERVER = """
import http.server, os, sys, time
os.setgid(65534)
os.setuid(65534)
page = sys.stdin.read().encode()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(page)))
        self.end_headers()
        self.wfile.write(page)
http.server.ThreadingHTTPServer.allow_reuse_address = True
while True:
    try:
        s = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H)
        break
    except OSError:
        time.sleep(0.05)  # the connections of the server before it are not gone yet
print("ready", flush=True)
s.serve_forever()
"""

# Servers that another program runs on the dashboard port: argv[1] the port, argv[2] a folder
# with the page.
FOREIGN_SERVERS = {
    "plain": """
import http.server, sys
http.server.ThreadingHTTPServer.allow_reuse_address = True
s = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])),
    lambda *a: http.server.SimpleHTTPRequestHandler(*a, directory=sys.argv[2]))
print("ready", flush=True)
s.serve_forever()
""",
    "identity of another app": """
import http.server, json, sys
class H(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith("/api/dashboard/identity"):
            body = json.dumps({"app": "other-app", "pid": 1, "port": int(sys.argv[1])}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        else:
            super().do_GET()
http.server.ThreadingHTTPServer.allow_reuse_address = True
s = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])),
    lambda *a: H(*a, directory=sys.argv[2]))
print("ready", flush=True)
s.serve_forever()
""",
    "accepts and never answers": """
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(64)
print("ready", flush=True)
time.sleep(600)
""",
}


# The one bound of every wait: a wait ends as soon as its event comes, so a long bound costs
# nothing when all goes well, and on a loaded machine a slow event is not a failure.
GENEROUS = 180

# Another account's listener on the local sockets named after argv[2:], appending what it is
# sent to argv[1]; "ready" once it listens.
OTHER_ACCOUNT_LISTENER = r"""
import os, select, socket, sys
open(sys.argv[1], "ab").close()
servers = []
for path in sys.argv[2:]:
    server = socket.socket(socket.AF_UNIX)
    server.bind(path)
    os.chmod(path, 0o777)
    server.listen(8)
    servers.append(server)
print("ready", flush=True)
while True:
    ready, _, _ = select.select(servers, [], [], 300)
    if not ready:
        break
    for server in ready:
        connection, _ = server.accept()
        connection.settimeout(5)
        data = b"x"
        try:
            data = connection.recv(65536) or b"connected"
        except OSError:
            pass
        with open(sys.argv[1], "ab") as log:
            log.write(data)
        connection.close()
"""


def deadline_wait(predicate, what, timeout=GENEROUS):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def first_line(stream, what):
    """The first line that a child writes on `stream`, within the one bound: a child that never
    writes it (a server that cannot take its port, say) fails the test instead of hanging it."""
    if not select.select([stream], [], [], GENEROUS)[0]:
        raise AssertionError("timed out waiting for " + what)
    return stream.readline()


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[1][0] != "Z"
    except OSError:
        return False


def port_open(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def parent_of(pid):
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def is_below(pid, ancestor):
    """Whether `ancestor` is `pid`'s parent, or its parent's, and so on."""
    while pid > 1:
        pid = parent_of(pid)
        if pid == ancestor:
            return True
    return False


# The process name of the log writer that runs beside the detached service: a fork of the
# service's starter, so it shows the starter's environment (and its own command line).
LOG_WRITER_NAME = "lumetra-logs"


def is_log_writer(pid):
    """Whether `pid` is the log writer of a detached service."""
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip() == LOG_WRITER_NAME
    except OSError:
        return False


def processes_with_env(entry):
    """The live processes whose environment holds `entry` ("NAME=value")."""
    wanted = entry.encode()
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % name, "rb") as f:
                if wanted in f.read().split(b"\0") and alive(int(name)):
                    found.append(int(name))
        except OSError:
            pass
    return found


def command_line(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return [part.decode(errors="replace") for part in f.read().split(b"\0")[:-1]]
    except OSError:
        return []


def holds(folder, data):
    """Whether a file under `folder` holds `data`."""
    for root, _, files in os.walk(folder):
        for name in files:
            try:
                with open(os.path.join(root, name), "rb") as f:
                    if data in f.read():
                        return True
            except OSError:
                pass
    return False


def snapshot(path):
    """What a folder of the real home looks like: absent, or its entries and times."""
    if not os.path.lexists(path):
        return None
    entries = sorted(os.listdir(path)) if os.path.isdir(path) else []
    return os.stat(path).st_mtime_ns, entries


def page_command(debug_port, origin, method, params):
    """The result of the debugging protocol's `method` with `params` in the window's page at
    `origin`, or None while that is not possible."""
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/json" % debug_port, timeout=5) as r:
            targets = json.load(r)
        page = next(t for t in targets
                    if t.get("type") == "page" and t.get("url", "").startswith(origin))
        ws = websocket.create_connection(page["webSocketDebuggerUrl"], timeout=GENEROUS,
                                         suppress_origin=True)
    except (OSError, StopIteration, ValueError, KeyError, websocket.WebSocketException):
        return None
    try:
        ws.send(json.dumps({"id": 1, "method": method, "params": params}))
        while True:
            message = json.loads(ws.recv())
            if message.get("id") == 1:
                return message.get("result")
    except (OSError, ValueError, websocket.WebSocketException):
        return None
    finally:
        ws.close()


def page_value(debug_port, origin, expression):
    """`expression` evaluated in the window's page at `origin` through the web engine's
    debugging protocol (a promise is awaited), or None while that is not possible."""
    result = page_command(debug_port, origin, "Runtime.evaluate",
                          {"expression": expression, "awaitPromise": True,
                           "returnByValue": True})
    return None if result is None else result.get("result", {}).get("value")


class Followed:
    """A child's stream, read on a thread so that a test can wait for a line while it runs;
    closed by that thread at its end."""

    def __init__(self, stream):
        self.lock = threading.Lock()
        self.text = ""
        self.thread = threading.Thread(target=self.read, args=(stream,), daemon=True)
        self.thread.start()

    def read(self, stream):
        with stream:
            for line in stream:
                with self.lock:
                    self.text += line

    def has(self, text):
        with self.lock:
            return text in self.text

    def all(self):
        self.thread.join(timeout=GENEROUS)
        with self.lock:
            return self.text


class X11:
    """Close requests as a window manager sends them (WM_DELETE_WINDOW)."""

    def __init__(self, display):
        self.lib = xdnd_source.library()
        self.display = display

    def close_window(self, window):
        d = self.lib.XOpenDisplay(self.display.encode())
        event = xdnd_source.Event()
        event.xclient.type = xdnd_source.CLIENT_MESSAGE
        event.xclient.window = window
        event.xclient.message_type = self.lib.XInternAtom(d, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = self.lib.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
        self.lib.XSendEvent(d, window, 0, 0, ctypes.byref(event))
        self.lib.XFlush(d)
        self.lib.XCloseDisplay(d)


class DesktopTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        cls.display = ":" + first_line(cls.xvfb.stdout, "the display").decode().strip()
        cls.watcher = subprocess.Popen([sys.executable, os.path.join(HERE, "fake_watcher.py")],
                                       stdout=subprocess.PIPE, text=True)
        assert first_line(cls.watcher.stdout, "the tray watcher").strip() == "ready"
        cls.x11 = X11(cls.display)

    @classmethod
    def tearDownClass(cls):
        cls.watcher.terminate()
        cls.watcher.wait()
        cls.watcher.stdout.close()
        cls.xvfb.terminate()
        cls.xvfb.wait()
        cls.xvfb.stdout.close()

    def setUp(self):
        base = os.environ.get("LUMETRA_TEST_TMP")
        if base:
            os.makedirs(base, exist_ok=True)
        self.dir = tempfile.mkdtemp(prefix="desktop-", dir=base)
        self.runtime = os.path.join(self.dir, "runtime")
        os.mkdir(self.runtime, 0o700)
        self.bin = os.path.join(self.dir, "bin")
        os.makedirs(os.path.join(self.bin, "page"))
        with open(os.path.join(self.bin, "page", "index.html"), "w") as f:
            f.write(PAGE.replace("CWD", json.dumps(self.dir)))
        # The program and its web engine keep their files in a home of the test's own.
        self.home = os.path.join(self.dir, "home")
        self.private_home = {"HOME": self.home}
        for name, folder in (("XDG_CONFIG_HOME", ".config"), ("XDG_DATA_HOME", ".local/share"),
                             ("XDG_CACHE_HOME", ".cache"), ("XDG_STATE_HOME", ".local/state")):
            self.private_home[name] = os.path.join(self.home, folder)
            os.makedirs(self.private_home[name])
        self.port = free_port()
        self.processes = []
        self.stops = []

    def tearDown(self):
        for stop in self.stops:
            stop()
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()
            for stream in (process.stdout, process.stderr):
                if not isinstance(stream, Followed):
                    stream.close()
        for name in ("dashboard.pid", "service.pid"):
            pid = self.read_pid(name)
            if pid and alive(pid):
                os.kill(pid, signal.SIGKILL)
        shutil.rmtree(self.dir, ignore_errors=True)

    def install(self, program=DESKTOP, stub=True):
        target = os.path.join(self.bin, "desktop")
        shutil.copy(program, target)
        if stub:
            path = os.path.join(self.bin, "lumetra-mcp")
            with open(path, "w") as f:
                f.write(STUB)
            os.chmod(path, 0o755)
        return target

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith("LUMETRA_")}
        env.update(self.private_home)
        env.update(DISPLAY=self.display, XDG_RUNTIME_DIR=self.runtime,
                   QTWEBENGINE_DISABLE_SANDBOX="1", LUMETRA_DASHBOARD_PORT=str(self.port))
        env.update(extra)
        return env

    def start(self, program, *args, **env):
        process = subprocess.Popen([program, *args], env=self.env(**env), cwd=self.dir,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.processes.append(process)
        return process

    def read_pid(self, name):
        try:
            with open(os.path.join(self.bin, name)) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            return None

    def x(self, *args):
        result = subprocess.run(list(args), env=self.env(), capture_output=True, text=True)
        return result.stdout

    def main_window(self):
        for line in self.x("xdotool", "search", "--name", "^Lumetra MCP$").split():
            info = self.x("xwininfo", "-id", line)
            if "Width: 1180" in info or "Width: 900" in info:
                return int(line)
        return None

    def viewable(self, window):
        return "Map State: IsViewable" in self.x("xwininfo", "-id", str(window))

    # Every D-Bus call below names the one bound: a call without one gives up after the
    # library's 25 s, which a program whose main thread is held up on a loaded machine can
    # take to answer.
    def tray_item(self, pid, bus=None):
        """The status-notifier item of the program with process id `pid` (on `bus`, by default
        the session bus), or None."""
        bus = bus or dbus.SessionBus()
        watcher = bus.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                 introspect=False)
        items = watcher.Get("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems",
                            dbus_interface=dbus.PROPERTIES_IFACE, timeout=GENEROUS)
        daemon = bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus", introspect=False)
        for service in map(str, items):
            try:
                owner = daemon.GetConnectionUnixProcessID(service, timeout=GENEROUS,
                                                          dbus_interface="org.freedesktop.DBus")
            except dbus.exceptions.DBusException:
                continue  # the item of a program that has ended
            if owner == pid:
                return bus.get_object(service, "/StatusNotifierItem", introspect=False)
        return None

    def tray_menu(self, pid, bus=None):
        """The tray menu of the program with process id `pid`, and its entries."""
        bus = bus or dbus.SessionBus()
        item = self.tray_item(pid, bus)
        if item is None:
            return None
        menu_path = item.Get("org.kde.StatusNotifierItem", "Menu",
                             dbus_interface=dbus.PROPERTIES_IFACE, timeout=GENEROUS)
        menu = bus.get_object(item.bus_name, menu_path, introspect=False)
        # Called without introspection, so the arguments' types are said.
        _, layout = menu.GetLayout(0, -1, [], signature="iias",
                                   dbus_interface="com.canonical.dbusmenu", timeout=GENEROUS)
        entries = [(int(child[0]), str(child[1].get("label", "")))
                   for child in layout[2] if child[1].get("visible", True)]
        return menu, entries

    def click(self, menu, entry_id):
        # The caller checks the click's effect. Quit can end the program before its answer to
        # the event has left, so a missing answer is no failure here.
        try:
            menu.Event(entry_id, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                       dbus_interface="com.canonical.dbusmenu", timeout=GENEROUS)
        except dbus.exceptions.DBusException as e:
            if e.get_dbus_name() != "org.freedesktop.DBus.Error.NoReply":
                raise

    def test_window_tray_deep_link_and_quit(self):
        program = self.install()
        started = time.monotonic()
        desktop = self.start(program)
        window = deadline_wait(self.main_window, "the main window")
        info = self.x("xwininfo", "-id", str(window))
        self.assertIn("Width: 1180", info)
        self.assertIn("Height: 820", info)
        self.assertIn("program specified minimum size: 900 by 640",
                      self.x("xprop", "-id", str(window), "WM_NORMAL_HINTS"))
        # The tray comes after the window, with its two entries.
        menu, entries = deadline_wait(lambda: self.tray_menu(desktop.pid), "the tray item")
        self.assertEqual([label for _, label in entries], ["Open Dashboard", "Quit"])
        ids = {label: entry_id for entry_id, label in entries}
        print("window and tray after %.2f s" % (time.monotonic() - started), file=sys.stderr)

        # The children: arguments and environment.
        with open(os.path.join(self.bin, "calls")) as f:
            calls = f.read().splitlines()
        # (the page's own execute call may have added "version" by now)
        self.assertEqual(sorted(c for c in calls if c != "version"),
                         sorted(["start", "dashboard serve --port %d" % self.port]))
        # No port is handed down: each child asks where the service runs, as every command does.
        with open(os.path.join(self.bin, "start.env")) as f:
            self.assertNotIn("LUMETRA_PORT", f.read())
        with open(os.path.join(self.bin, "dashboard.env")) as f:
            dashboard_env = f.read()
        self.assertNotIn("LUMETRA_PORT", dashboard_env)
        self.assertNotIn("LUMETRA_MCP_VERSION", dashboard_env)
        self.check_the_key_is_the_dashboards_alone(desktop.pid, dashboard_env)

        # The deep-link socket is the user's alone.
        sockets = [n for n in os.listdir(self.runtime) if n.endswith(".deep-link")]
        self.assertEqual(len(sockets), 1)
        mode = os.stat(os.path.join(self.runtime, sockets[0])).st_mode
        self.assertTrue(stat.S_ISSOCK(mode))
        self.assertEqual(stat.S_IMODE(mode), 0o600)

        # The page gets its API and its admitted commands; window close is refused.
        shot = os.path.join(os.environ.get("LUMETRA_TEST_TMP", self.dir), "desktop-window.png")
        deadline_wait(lambda: self.grab(shot) in ("#0b3c49", "#123456", "#ff0000"),
                      "the page to be painted")
        print("page painted after %.2f s" % (time.monotonic() - started), file=sys.stderr)
        # The page turns #123456 when the bridge admitted its listener and refused the close,
        # #ff0000 otherwise.
        colour = deadline_wait(lambda: self.grab(shot) if self.grab(shot) != "#0b3c49" else None,
                               "the page's bridge results")
        self.assertEqual(colour, "#123456")

        # Closing hides the window; the program and the dashboard stay.
        self.x11.close_window(window)
        deadline_wait(lambda: not self.viewable(window), "the window to hide")
        self.assertIsNone(desktop.poll())
        dashboard_pid = self.read_pid("dashboard.pid")
        self.assertTrue(alive(dashboard_pid))

        # "Open Dashboard" brings the same window back.
        self.click(menu, ids["Open Dashboard"])
        deadline_wait(lambda: self.viewable(window), "the window to show")

        self.check_icon_clicks_open_the_menu(desktop.pid, window)

        # A deep link to the running instance brings it forward; the second start ends.
        self.x11.close_window(window)
        deadline_wait(lambda: not self.viewable(window), "the window to hide")
        second = self.start(program, "lumetra://open/repos?x=1")
        self.assertEqual(second.wait(timeout=GENEROUS), 0)
        deadline_wait(lambda: self.viewable(window), "the deep link to show the window")
        # A second start without a display hands its deep link over all the same.
        self.x11.close_window(window)
        deadline_wait(lambda: not self.viewable(window), "the window to hide")
        second = self.start(program, "lumetra://open", DISPLAY="")
        self.assertEqual(second.wait(timeout=GENEROUS), 0, second.stderr.read())
        deadline_wait(lambda: self.viewable(window), "the deep link to show the window")
        self.check_only_deep_links_act(program, window)

        # Quit: the dashboard child goes, the service stays, exit code 0.
        service_pid = self.read_pid("service.pid")
        self.click(menu, ids["Quit"])
        out, err = desktop.communicate(timeout=GENEROUS)
        self.assertEqual(desktop.returncode, 0, err)
        self.assertIn("[dashboard] stopped dashboard daemon (pid %d) on exit\n" % dashboard_pid,
                      err)
        self.assertIn("[service] ... Starting Lumetra MCP on port of the locator\n", err)
        self.assertIn("[service] start finished: ChildExit { code: Some(0), signal: None }\n",
                      err)
        self.assertIn("[dashboard] lumetra-mcp: dashboard running at http://127.0.0.1:%d\n"
                      % self.port, err)
        self.assertNotIn("running\n", [l + "\n" for l in out.splitlines()],
                         "the start child's stdout is not relayed")
        deadline_wait(lambda: not alive(dashboard_pid), "the dashboard child to end")
        self.assertTrue(alive(service_pid), "the service keeps running")

    def check_the_key_is_the_dashboards_alone(self, desktop_pid, dashboard_env):
        # The dashboard child gets a key made for this start in its environment, which only its
        # user can read: not on its command line, not in the program's own environment (which
        # the page's commands inherit), not in the start child's.
        self.assertIn("a key of 64 characters", dashboard_env.splitlines())
        dashboard_pid = self.read_pid("dashboard.pid")
        with open("/proc/%d/environ" % dashboard_pid, "rb") as f:
            key = next(entry.split(b"=", 1)[1] for entry in f.read().split(b"\0")
                       if entry.startswith(b"LUMETRA_DASHBOARD_KEY="))
        self.assertRegex(key.decode(), "^[0-9a-f]{64}$")
        for pid in (dashboard_pid, desktop_pid):
            self.assertFalse(any(key.decode() in part for part in command_line(pid)))
        with open("/proc/%d/environ" % desktop_pid, "rb") as f:
            self.assertNotIn(key, f.read())
        with open(os.path.join(self.bin, "start.env"), "rb") as f:
            self.assertNotIn(b"LUMETRA_DASHBOARD_KEY", f.read())

    def popup_menu(self, window):
        """A shown window of the program other than the main window (its tray menu), or None."""
        for line in self.x("xdotool", "search", "--onlyvisible", "--classname", "desktop").split():
            if int(line) != window:
                return int(line)
        return None

    def check_icon_clicks_open_the_menu(self, pid, window):
        # A left click (Activate) and a right click left to the item (ContextMenu) open the
        # tray's menu and run nothing by themselves; its first entry, Open Dashboard, shows
        # the window.
        item = self.tray_item(pid)
        for method in ("Activate", "ContextMenu"):
            self.x11.close_window(window)
            deadline_wait(lambda: not self.viewable(window), "the window to hide")
            getattr(item, method)(dbus.Int32(40), dbus.Int32(40),
                                  dbus_interface="org.kde.StatusNotifierItem", timeout=GENEROUS)
            deadline_wait(lambda: self.popup_menu(window), "the menu after " + method)
            self.assertFalse(self.viewable(window), method + " ran no command by itself")
            self.x("xdotool", "key", "Down", "Return")
            deadline_wait(lambda: self.viewable(window), "Open Dashboard from the menu")
            deadline_wait(lambda: self.popup_menu(window) is None, "the menu to close")

    def check_only_deep_links_act(self, program, window):
        # Only an absolute URL of the lumetra scheme acts; a start that hands over anything
        # else ends and leaves the window alone.
        self.x11.close_window(window)
        deadline_wait(lambda: not self.viewable(window), "the window to hide")
        for payload in ("https://evil.example/", "file:///etc/passwd", "lumetra://x y",
                        "lumetra", "lumetra://[::1", "lumetra://host:65536"):
            second = self.start(program, payload)
            self.assertEqual(second.wait(timeout=GENEROUS), 0, payload)
        # The running program reads each hand-over as it ends; none may show the window.
        end = time.monotonic() + 3
        while time.monotonic() < end:
            self.assertFalse(self.viewable(window), "a start with no deep link showed the window")
            time.sleep(0.1)
        second = self.start(program, "--x", "LUMETRA:open")
        self.assertEqual(second.wait(timeout=GENEROUS), 0)
        deadline_wait(lambda: self.viewable(window), "the deep link to show the window")

    def grab(self, path, x=20, y=20):
        result = subprocess.run([SCREENSHOT, path, str(x), str(y)], env=self.env(),
                                capture_output=True, text=True)
        return result.stdout.strip()

    def test_local_test_build_needs_its_sandbox(self):
        program = self.install(DESKTOP_LOCAL)
        message = ("This is a local test build of Lumetra MCP. Start it with "
                   "scripts/local-desktop.sh run, which keeps it away from your installed app.\n")
        for env in ({}, {"LUMETRA_LOCAL_SANDBOX": ""}):
            process = self.start(program, **env)
            out, err = process.communicate(timeout=GENEROUS)
            self.assertEqual(process.returncode, 1)
            self.assertEqual(err, message)
        self.assertFalse(os.path.exists(os.path.join(self.bin, "calls")), "no child started")
        # Any non-empty value lets it start.
        process = self.start(program, LUMETRA_LOCAL_SANDBOX="0")
        deadline_wait(lambda: os.path.exists(os.path.join(self.bin, "dashboard.pid")),
                      "the sandboxed local build to start its children")
        process.kill()
        process.wait()

    def test_local_desktop_script_runs_the_local_build_in_its_sandbox(self):
        # The script the local build's refusal names: it stages the local build beside
        # lumetra-mcp (here the stub) and starts it with the sandbox setting.
        build = os.path.join(self.dir, "build")
        os.makedirs(os.path.join(build, "desktop"))
        os.makedirs(os.path.join(build, "src", "launcher"))
        shutil.copy(DESKTOP_LOCAL, os.path.join(build, "desktop", "desktop-local"))
        lumetra = os.path.join(build, "src", "launcher", "lumetra-mcp")
        with open(lumetra, "w") as f:
            f.write(STUB)
        os.chmod(lumetra, 0o755)
        script = os.path.join(HERE, "..", "..", "scripts", "local-desktop.sh")
        usage = subprocess.run(["bash", script], env=self.env(), capture_output=True, text=True)
        self.assertEqual(usage.returncode, 2)
        stage = os.path.join(build, "local-desktop")

        def stop_children():
            for name in ("dashboard.pid", "service.pid"):
                try:
                    with open(os.path.join(stage, name)) as f:
                        os.kill(int(f.read().strip()), signal.SIGKILL)
                except (OSError, ValueError):
                    pass
        self.stops.append(stop_children)
        process = self.start("bash", script, "run", BUILD_DIR=build, LOCAL_DESKTOP_SKIP_BUILD="1")
        deadline_wait(lambda: os.path.exists(os.path.join(stage, "dashboard.pid")),
                      "the local build to start its children")
        with open(os.path.join(stage, "dashboard.env")) as f:
            self.assertIn("LUMETRA_LOCAL_SANDBOX=1", f.read().splitlines())
        self.assertIsNone(process.poll(), "the local build runs")
        process.kill()
        process.wait()

    def test_streams_whose_reader_has_gone(self):
        # Every relayed line, and the program's own, goes to a pipe that nobody reads any more:
        # the lines are dropped, and the program runs on and quits as usual.
        program = self.install()
        read_end, write_end = os.pipe()
        desktop = subprocess.Popen([program], env=self.env(), cwd=self.dir,
                                   stdin=subprocess.DEVNULL, stdout=write_end, stderr=write_end)
        os.close(read_end)
        os.close(write_end)
        self.stops.append(lambda: desktop.poll() is None and (desktop.kill(), desktop.wait()))
        deadline_wait(self.main_window, "the main window")
        menu, entries = deadline_wait(lambda: self.tray_menu(desktop.pid), "the tray item")
        dashboard_pid = self.read_pid("dashboard.pid")
        self.click(menu, {label: entry_id for entry_id, label in entries}["Quit"])
        self.assertEqual(desktop.wait(timeout=GENEROUS), 0)
        deadline_wait(lambda: not alive(dashboard_pid), "the dashboard child to end")

    def test_an_output_that_nobody_reads_holds_no_end_up(self):
        # Standard output is a pipe that stays open and is never read, and the dashboard child
        # writes more than it holds: Quit and SIGTERM end the program all the same, within the
        # bound of its end.
        program = self.install()
        for way in ("Quit", "SIGTERM"):
            with self.subTest(way):
                read_end, write_end = os.pipe()
                self.stops.append(lambda read_end=read_end: os.close(read_end))
                desktop = subprocess.Popen([program], env=self.env(STUB_DASHBOARD_FLOOD="1"),
                                           cwd=self.dir, stdin=subprocess.DEVNULL,
                                           stdout=write_end, stderr=subprocess.PIPE, text=True)
                os.close(write_end)
                self.stops.append(lambda desktop=desktop: desktop.poll() is None and
                                  (desktop.kill(), desktop.wait()))
                desktop.stderr = Followed(desktop.stderr)
                deadline_wait(self.main_window, "the main window")
                menu, entries = deadline_wait(lambda: self.tray_menu(desktop.pid),
                                              "the tray item")
                dashboard_pid = deadline_wait(lambda: self.read_pid("dashboard.pid"),
                                              "the dashboard child")
                deadline_wait(lambda: port_open(self.port), "the dashboard to listen")
                if way == "Quit":
                    self.click(menu, {label: entry_id for entry_id, label in entries}["Quit"])
                else:
                    os.kill(desktop.pid, signal.SIGTERM)
                self.check_quit_left_nothing(desktop, dashboard_pid)
                try:
                    os.kill(self.read_pid("service.pid"), signal.SIGKILL)
                except ProcessLookupError:
                    pass
                for pid_file in ("dashboard.pid", "service.pid"):
                    os.remove(os.path.join(self.bin, pid_file))

    def start_foreign_server(self, kind):
        """Another program's server of `kind` on the dashboard port, once it listens."""
        folder = os.path.join(self.dir, "foreign")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "index.html"), "w") as f:
            f.write(FOREIGN_PAGE)
        server = subprocess.Popen([sys.executable, "-c", FOREIGN_SERVERS[kind], str(self.port),
                                   folder], stdout=subprocess.PIPE, text=True)
        self.stops.append(lambda: (server.kill(), server.wait(), server.stdout.close()))
        self.assertEqual(first_line(server.stdout, "the server").strip(), "ready")
        return server

    def fake_browser(self):
        """A PATH entry whose xdg-open records what it was asked to open; the record's path."""
        folder = os.path.join(self.dir, "fakebin")
        os.makedirs(folder)
        record = os.path.join(self.dir, "opened")
        path = os.path.join(folder, "xdg-open")
        with open(path, "w") as f:
            f.write('#!/bin/sh\necho "$*" >> %s\n' % json.dumps(record))
        os.chmod(path, 0o755)
        return folder + os.pathsep + os.environ.get("PATH", ""), record

    def test_a_foreign_server_on_the_dashboard_port_gets_no_commands(self):
        program = self.install()
        path, opened = self.fake_browser()
        calls = os.path.join(self.bin, "calls")

        def carried_out():
            with open(calls) as f:
                ran = "version" in f.read().splitlines()
            return ran or os.path.exists(opened)
        for kind in FOREIGN_SERVERS:
            with self.subTest(kind):
                server = self.start_foreign_server(kind)
                debug_port = free_port()
                desktop = self.start(program, PATH=path,
                                     QTWEBENGINE_REMOTE_DEBUGGING="127.0.0.1:%d" % debug_port)
                desktop.stderr = Followed(desktop.stderr)
                try:
                    self.check_foreign_server_refused(desktop, server, debug_port, carried_out)
                finally:
                    if desktop.poll() is None:
                        desktop.kill()
                        desktop.wait()
                    self.stops.pop()()
                    deadline_wait(lambda: not port_open(self.port), "the server to end")
                    for record in (calls, opened):
                        if os.path.exists(record):
                            os.remove(record)

    def check_foreign_server_refused(self, desktop, server, debug_port, carried_out):
        message = ("another program holds the dashboard port %d (PID %d): the window shows no "
                   "dashboard and gives no page any command" % (self.port, server.pid))
        deadline_wait(self.main_window, "the main window")
        # The foreign page runs its commands as soon as it has the page API.
        deadline_wait(lambda: desktop.stderr.has("[desktop] " + message + "\n") or carried_out(),
                      "the message on standard error")
        self.assertFalse(carried_out(), "the foreign page's commands were carried out")
        shown = deadline_wait(lambda: page_value(debug_port, "", "document.body ? "
                                                 "document.body.innerText : ''"),
                              "the window's text")
        self.assertEqual(shown.strip(), message)
        self.assertEqual(page_value(debug_port, "", "typeof window.__LUMETRA__ + ' ' + "
                                    "typeof window.qt"), "undefined undefined")
        menu, entries = deadline_wait(lambda: self.tray_menu(desktop.pid), "the tray")
        # Its own dashboard child cannot bind the port and ends by itself.
        deadline_wait(lambda: desktop.stderr.has("Address already in use\n"),
                      "the dashboard child's failure")
        deadline_wait(lambda: not alive(self.read_pid("dashboard.pid")),
                      "the dashboard child to end")
        self.click(menu, {label: entry_id for entry_id, label in entries}["Quit"])
        self.assertEqual(desktop.wait(timeout=GENEROUS), 0)
        self.assertFalse(carried_out(), "the foreign page's commands were carried out")
        # The ended child was not stopped, and nothing says it was.
        self.assertNotIn("stopped dashboard daemon", desktop.stderr.all())

    def start_other_user_server(self):
        """Another user's server on the dashboard port serving CALLING_PAGE, once it listens."""
        server = subprocess.Popen([sys.executable, "-c", OTHER_USER_SERVER, str(self.port)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        server.stdin.write(CALLING_PAGE)
        server.stdin.close()

        def stop():
            if server.poll() is None:
                server.kill()
                server.wait()
                server.stdout.close()
        self.stops.append(stop)
        self.assertEqual(first_line(server.stdout, "the server").strip(), "ready")
        return stop

    def load(self, debug_port, url):
        """Points the window's page at `url`, as the user's Reload or a link does."""
        deadline_wait(lambda: page_command(debug_port, "", "Page.navigate", {"url": url})
                      is not None, "the window to load " + url)

    def ran(self, call):
        """Whether the stub was called with `call`."""
        try:
            with open(os.path.join(self.bin, "calls")) as f:
                return call in f.read().splitlines()
        except OSError:
            return False

    def test_a_document_of_another_users_server_never_gets_the_shell(self):
        program = self.install()
        gate = os.path.join(self.dir, "gate")
        debug_port = free_port()
        origin = "http://127.0.0.1:%d/" % self.port
        desktop = self.start(program, STUB_DASHBOARD_GATE=gate,
                             QTWEBENGINE_REMOTE_DEBUGGING="127.0.0.1:%d" % debug_port)
        desktop.stderr = Followed(desktop.stderr)
        # Our dashboard child binds late: the window opens on a port where nothing listens.
        deadline_wait(self.main_window, "the main window")
        menu, entries = deadline_wait(lambda: self.tray_menu(desktop.pid), "the tray item")
        ids = {label: entry_id for entry_id, label in entries}
        attempts = "window.attempts === undefined ? null : window.attempts"
        answer = "window.answer === undefined ? null : window.answer"
        for round_ in ("our child binds late", "after our child ended"):
            with self.subTest(round_):
                # Another user's server takes the port and the window loads its page, which
                # calls the shell over and over; then that server leaves the port.
                stop_server = self.start_other_user_server()
                self.load(debug_port, origin)
                deadline_wait(lambda: (page_value(debug_port, origin, attempts) or 0) >= 3,
                              "the other user's page to call")
                self.assertIn("another", page_value(debug_port, origin, answer))
                stop_server()
                deadline_wait(lambda: not port_open(self.port), "the other user's server to end")
                # Our dashboard comes. Bound late, it leaves the other user's document in the
                # window, whose calls stay refused; started again by "Open Dashboard", it
                # takes the window's place, and only its own page's call runs.
                if round_ == "our child binds late":
                    with open(gate, "w"):
                        pass
                    deadline_wait(lambda: port_open(self.port), "our dashboard to listen")
                    seen = deadline_wait(lambda: page_value(debug_port, origin, attempts),
                                         "the other user's page")
                    deadline_wait(lambda: (page_value(debug_port, origin, attempts) or 0)
                                  >= seen + 10, "the other user's page to call on")
                    self.assertIn("another", page_value(debug_port, origin, answer))
                    # A document that our dashboard serves gets the shell.
                    self.load(debug_port, origin)
                else:
                    self.click(menu, ids["Open Dashboard"])
                deadline_wait(lambda: self.ran("version"), "our page's call to run")
                self.assertFalse(self.ran("version foreign"), "a call of the other user's page ran")
                os.remove(os.path.join(self.bin, "calls"))
                # Our dashboard child ends, as in a crash.
                os.kill(self.read_pid("dashboard.pid"), signal.SIGKILL)
                deadline_wait(lambda: not port_open(self.port), "our dashboard to end")
        self.click(menu, ids["Quit"])
        self.assertEqual(desktop.wait(timeout=GENEROUS), 0)
        self.assertFalse(self.ran("version foreign"), "a call of the other user's page ran")

    def test_a_document_served_once_our_dashboard_let_go_never_gets_the_shell(self):
        # Our dashboard listens when the window's load begins, and then lets the port go before
        # it answers: another user's server takes the port and serves the document that the
        # load brings. That document never gets the shell.
        program = self.install()
        flag = os.path.join(self.dir, "hand-over")
        debug_port = free_port()
        origin = "http://127.0.0.1:%d/" % self.port
        desktop = self.start(program, STUB_DASHBOARD_HANDS_OVER=flag,
                             QTWEBENGINE_REMOTE_DEBUGGING="127.0.0.1:%d" % debug_port)
        desktop.stderr = Followed(desktop.stderr)
        deadline_wait(lambda: os.path.exists(flag + ".handed"), "our dashboard to take the load")
        self.start_other_user_server()
        with open(flag + ".taken", "w"):
            pass
        attempts = "window.attempts === undefined ? null : window.attempts"
        deadline_wait(lambda: (page_value(debug_port, origin, attempts) or 0) >= 3,
                      "the other user's page to call")
        self.assertIn("another", page_value(debug_port, origin, "String(window.answer)"))
        self.assertFalse(self.ran("version foreign"), "a call of the other user's page ran")
        menu, entries = deadline_wait(lambda: self.tray_menu(desktop.pid), "the tray item")
        self.click(menu, {label: entry_id for entry_id, label in entries}["Quit"])
        self.assertEqual(desktop.wait(timeout=GENEROUS), 0)
        self.assertFalse(self.ran("version foreign"), "a call of the other user's page ran")

    STATUS_PAGE = "#1d2330"  # our own page where the dashboard is not
    STUB_PAGE = ("#0b3c49", "#123456", "#ff0000")

    def test_a_dashboard_that_is_not_there_shows_our_page_and_comes_back(self):
        program = self.install()
        shot = os.path.join(self.dir, "shot.png")
        exits = os.path.join(self.dir, "exits")  # while it is there, the dashboard ends at once
        cases = {
            "crashes": ({"STUB_DASHBOARD_RETRY": "1"},
                        "[desktop] the dashboard has stopped: ChildExit { code: None, signal: "
                        "Some(9) }: lumetra-mcp: dashboard running at http://127.0.0.1:%d\n"
                        % self.port),
            "exits at once": ({"STUB_DASHBOARD_EXITS": exits, "STUB_DASHBOARD_RETRY": "1"},
                              "[desktop] the dashboard has stopped: ChildExit { code: Some(1), "
                              "signal: None }: lumetra-mcp: failed to bind 127.0.0.1:%d: "
                              "Address already in use (os error 98)\n" % self.port),
            "never answers": ({"STUB_DASHBOARD_SILENT": "1"}, None),
        }
        for name, (env, said) in cases.items():
            with self.subTest(name):
                if name == "exits at once":
                    with open(exits, "w"):
                        pass
                desktop, menu, ids = self.start_with_tray(program, **env)
                if name == "crashes":
                    deadline_wait(lambda: self.grab(shot) in self.STUB_PAGE, "the stub page")
                    os.kill(self.read_pid("dashboard.pid"), signal.SIGKILL)
                deadline_wait(lambda: self.grab(shot) == self.STATUS_PAGE, "our page")
                if said:
                    deadline_wait(lambda: desktop.stderr.has(said), "the end on standard error")
                # "Open Dashboard" starts an ended dashboard again (here one that answers).
                if name != "never answers":
                    if os.path.exists(exits):
                        os.remove(exits)
                    os.remove(os.path.join(self.bin, "dashboard.pid"))
                    self.click(menu, ids["Open Dashboard"])
                    deadline_wait(lambda: self.grab(shot) in self.STUB_PAGE,
                                  "the dashboard to come back")
                dashboard_pid = self.read_pid("dashboard.pid")
                self.click(menu, ids["Quit"])
                self.assertEqual(desktop.wait(timeout=GENEROUS), 0)
                deadline_wait(lambda: not alive(dashboard_pid), "the dashboard child to end")
                os.kill(self.read_pid("service.pid"), signal.SIGKILL)
                for pid_file in ("dashboard.pid", "service.pid"):
                    os.remove(os.path.join(self.bin, pid_file))

    def test_a_service_that_fails_to_start_says_why_in_the_window(self):
        program = self.install()
        shot = os.path.join(self.dir, "shot.png")
        desktop, menu, ids = self.start_with_tray(program, STUB_START_FAILS="1")
        # A line above the page, in its own colour.
        deadline_wait(lambda: self.grab(shot, 20, 8) == "#7a1f1f", "the banner")
        self.assertTrue(desktop.stderr.has("[service] lumetra-mcp: failed to spawn detached "
                                           "service: Permission denied (os error 13)\n"))
        self.click(menu, ids["Quit"])
        self.assertEqual(desktop.wait(timeout=GENEROUS), 0)

    def start_with_tray(self, program, **env):
        """The program started, with its followed standard error and its tray menu's entry
        ids by label, once its window and its dashboard child are there."""
        desktop = self.start(program, **env)
        desktop.stderr = Followed(desktop.stderr)
        deadline_wait(self.main_window, "the main window")
        menu, entries = deadline_wait(lambda: self.tray_menu(desktop.pid), "the tray item")
        deadline_wait(lambda: self.read_pid("dashboard.pid"), "the dashboard child")
        return desktop, menu, {label: entry_id for entry_id, label in entries}

    def check_quit_left_nothing(self, desktop, dashboard_pid):
        """The program ended as Quit ends it: exit code 0, its dashboard child stopped, and of
        its processes only the service left."""
        self.assertEqual(desktop.wait(timeout=GENEROUS), 0, desktop.stderr.all())
        self.assertIn("[dashboard] stopped dashboard daemon (pid %d) on exit\n" % dashboard_pid,
                      desktop.stderr.all())
        deadline_wait(lambda: not alive(dashboard_pid), "the dashboard child to end")
        service = self.read_pid("service.pid")
        deadline_wait(lambda: set(processes_with_env("HOME=" + self.home)) <= {service},
                      "the program's processes to end")

    def test_shutdown_signals_take_the_quit_path(self):
        program = self.install()
        for name in ("SIGTERM", "SIGINT", "SIGHUP"):
            with self.subTest(name):
                desktop, _, _ = self.start_with_tray(program)
                dashboard_pid = self.read_pid("dashboard.pid")
                os.kill(desktop.pid, getattr(signal, name))
                self.check_quit_left_nothing(desktop, dashboard_pid)
                # Each start of the stub launches a service of its own: the next round begins
                # with none, so that the service it waits for is its own.
                try:
                    os.kill(self.read_pid("service.pid"), signal.SIGKILL)
                except ProcessLookupError:
                    pass
                for pid_file in ("dashboard.pid", "service.pid"):
                    os.remove(os.path.join(self.bin, pid_file))

    def test_without_a_tray_closing_the_window_quits(self):
        # A session bus of its own, where no StatusNotifierWatcher runs.
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.stops.append(lambda: (bus.kill(), bus.wait(), bus.stdout.close()))
        address = first_line(bus.stdout, "the session bus").strip()
        program = self.install()
        desktop = self.start(program, DBUS_SESSION_BUS_ADDRESS=address)
        desktop.stderr = Followed(desktop.stderr)
        window = deadline_wait(self.main_window, "the main window")
        dashboard_pid = deadline_wait(lambda: self.read_pid("dashboard.pid"),
                                      "the dashboard child")
        self.x11.close_window(window)
        self.check_quit_left_nothing(desktop, dashboard_pid)
        self.assertIn("[desktop] no system tray is available (no StatusNotifierWatcher on the "
                      "session bus): closing the window quits the program\n",
                      desktop.stderr.all())

    def test_a_tray_that_appears_after_the_start_gets_the_icon(self):
        # A session bus of its own, where the panel's watcher comes only after the window.
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.stops.append(lambda: (bus.kill(), bus.wait(), bus.stdout.close()))
        address = first_line(bus.stdout, "the session bus").strip()
        program = self.install()
        desktop = self.start(program, DBUS_SESSION_BUS_ADDRESS=address)
        desktop.stderr = Followed(desktop.stderr)
        window = deadline_wait(self.main_window, "the main window")
        deadline_wait(lambda: desktop.stderr.has("[desktop] no system tray is available"),
                      "the program to find no tray")
        watcher = subprocess.Popen([sys.executable, os.path.join(HERE, "fake_watcher.py")],
                                   stdout=subprocess.PIPE, text=True,
                                   env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address))
        self.stops.append(lambda: (watcher.kill(), watcher.wait(), watcher.stdout.close()))
        self.assertEqual(first_line(watcher.stdout, "the tray watcher").strip(), "ready")
        private_bus = dbus.bus.BusConnection(address)
        menu, entries = deadline_wait(lambda: self.tray_menu(desktop.pid, private_bus),
                                      "the tray item on the watcher that came")
        self.assertEqual([label for _, label in entries], ["Open Dashboard", "Quit"])
        deadline_wait(lambda: desktop.stderr.has("[desktop] a system tray is available now: "
                                                 "closing the window hides it\n"),
                      "the program to say so")
        # From now on, closing hides the window, and Quit is in the tray.
        self.x11.close_window(window)
        deadline_wait(lambda: not self.viewable(window), "the window to hide")
        self.assertIsNone(desktop.poll(), "closing the window quit the program")
        dashboard_pid = self.read_pid("dashboard.pid")
        self.click(menu, {label: entry_id for entry_id, label in entries}["Quit"])
        self.check_quit_left_nothing(desktop, dashboard_pid)

    def test_a_deep_link_socket_that_cannot_be_taken_leaves_a_single_window(self):
        # Something that is no socket, and that cannot be removed, holds the socket's path
        # (as root, a folder's mode would not keep the program out).
        held = os.path.join(self.runtime, "dev.lumetra.mcp.deep-link")
        os.makedirs(os.path.join(held, "in the way"))
        program = self.install()
        desktop, menu, ids = self.start_with_tray(program)
        self.assertTrue(desktop.stderr.has(
            "[desktop] warning: cannot listen for deep links at %s: running without single "
            "instance and deep links\n" % held))
        dashboard_pid = self.read_pid("dashboard.pid")
        self.click(menu, ids["Quit"])
        self.check_quit_left_nothing(desktop, dashboard_pid)

    def test_a_start_hands_its_deep_link_to_no_other_account(self):
        # Without XDG_RUNTIME_DIR the runtime folder would be runtime-<user> in the temporary
        # folder: another account (uid 65534) made it first, and listens there and where Qt
        # falls back to when it refuses that folder.
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("running a program as uid 65534 needs root and setpriv")
        os.chmod(self.dir, 0o711)
        shared = os.path.join(self.dir, "tmp")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        theirs = os.path.join(shared, "runtime-" + pwd.getpwuid(os.geteuid()).pw_name)
        os.mkdir(theirs, 0o700)
        os.chown(theirs, 65534, 65534)
        received = os.path.join(shared, "received")
        sockets = [os.path.join(folder, "dev.lumetra.mcp.deep-link") for folder in (shared, theirs)]
        listener = subprocess.Popen(
            ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
             sys.executable, "-c", OTHER_ACCOUNT_LISTENER, received, *sockets],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.processes.append(listener)
        self.assertEqual(first_line(listener.stdout, "the other account's listener").strip(),
                         "ready")
        program = self.install()
        desktop, menu, ids = self.start_with_tray(program, XDG_RUNTIME_DIR="", TMPDIR=shared)
        # It started as the first instance, its socket in a folder of this user's alone.
        with open(received, "rb") as f:
            self.assertEqual(f.read(), b"")
        second = self.start(program, "lumetra://open?repo=x", XDG_RUNTIME_DIR="", TMPDIR=shared)
        self.assertEqual(second.wait(timeout=GENEROUS), 0)
        with open(received, "rb") as f:
            self.assertEqual(f.read(), b"", "the deep link went to another account")
        dashboard_pid = self.read_pid("dashboard.pid")
        self.click(menu, ids["Quit"])
        self.check_quit_left_nothing(desktop, dashboard_pid)

    def test_missing_lumetra_mcp_is_fatal(self):
        program = self.install(stub=False)
        process = self.start(program)
        out, err = process.communicate(timeout=GENEROUS)
        self.assertEqual(process.returncode, 101)
        # The line gives the system's message with its code.
        self.assertRegex(err, r"(?m)^failed to spawn lumetra-mcp start: .*"
                              r"No such file or directory \(os error 2\)$")
        self.assertNotIn("Failed to setup app", err)

    def publish_standin(self):
        """A local release channel that serves the stand-in runtime as the signed release of
        this version; its base URL."""
        version = subprocess.run([REAL["LUMETRA_MCP_BIN"], "--version"], capture_output=True,
                                 text=True, check=True).stdout.split()[-1]
        site = os.path.join(self.dir, "site")
        channel = os.path.join(site, "lumetra-mcp")
        for folder in ("base", "manifests"):
            os.makedirs(os.path.join(channel, folder, version))
        host = subprocess.Popen([REAL["RELEASE_HOST_BIN"], site], stdout=subprocess.PIPE,
                                text=True)
        self.stops.append(lambda: (host.kill(), host.wait(), host.stdout.close()))
        url = "http://127.0.0.1:%d/lumetra-mcp" % int(first_line(host.stdout, "the release host"))
        runtime = os.path.join(channel, "base", version, "lumetra_mcp")
        shutil.copy(REAL["STANDIN_BIN"], runtime)
        subprocess.run([REAL["SIGN_MANIFEST_BIN"], "--out", channel, "--release", version,
                        "--base-url", url, "--runtime", runtime], check=True,
                       stdout=subprocess.DEVNULL)
        for name in ("manifest.json", "manifest.sig"):
            shutil.copy(os.path.join(channel, name), os.path.join(channel, "manifests", version))
        return url

    def start_beside_real(self, debug_port, **private):
        """Starts the installed program with the real lumetra-mcp beside it; the program, its
        followed standard error, and its tray menu with the entries' ids by label, once the
        window shows the real dashboard page."""
        started = time.monotonic()
        desktop = self.start(os.path.join(self.bin, "desktop"),
                             QTWEBENGINE_REMOTE_DEBUGGING="127.0.0.1:%d" % debug_port, **private)
        desktop.stderr, desktop.stdout = Followed(desktop.stderr), Followed(desktop.stdout)
        deadline_wait(self.main_window, "the main window")
        menu, entries = deadline_wait(lambda: self.tray_menu(desktop.pid), "the tray item")
        deadline_wait(lambda: self.page("document.readyState == 'complete' && document.title",
                                        debug_port) == "Lumetra MCP — Dashboard",
                      "the dashboard page")
        # The page's header bar, where the screen is black without the window and a page that
        # did not load is white.
        shot = os.path.join(os.environ.get("LUMETRA_TEST_TMP", self.dir), "desktop-real.png")
        deadline_wait(lambda: self.grab(shot, 600, 25) == "#0e1014",
                      "the dashboard page to be painted")
        print("dashboard painted after %.2f s" % (time.monotonic() - started), file=sys.stderr)
        return desktop, desktop.stderr, menu, {label: entry_id for entry_id, label in entries}

    def page(self, expression, debug_port, timeout=GENEROUS):
        """The value of `expression` in the dashboard page; None only when it could not be
        evaluated within `timeout` seconds (so `expression` must give a value)."""
        end = time.monotonic() + timeout
        while True:
            value = page_value(debug_port, "http://127.0.0.1:%d/" % self.port, expression)
            if value is not None or time.monotonic() >= end:
                return value
            time.sleep(0.1)

    @unittest.skipUnless(all(REAL.values()), "the real lumetra-mcp and its helpers are not given")
    def test_beside_the_real_lumetra_mcp(self):
        real_home = os.path.expanduser("~")
        guarded = [os.path.join(real_home, ".lumetra-mcp"),
                   os.path.join(real_home, ".local", "share", "lumetra-mcp")]
        before = [snapshot(path) for path in guarded]
        install = os.path.join(self.dir, "install")
        service_port, debug_port = free_port(), free_port()
        # No NO_COLOR: under the program both streams of the children are pipes, so their
        # lines come plain by themselves.
        private = {"LUMETRA_MCP_INSTALL_DIR": install,
                   "LUMETRA_MCP_BASE_URL": self.publish_standin(),
                   "LUMETRA_MCP_ALLOW_INSECURE_UPDATES": "1", "LUMETRA_MCP_AUTO_UPDATE": "0",
                   "LUMETRA_PORT": str(service_port)}
        lumetra = os.path.join(self.bin, "lumetra-mcp")
        ours = "HOME=" + self.home

        def stop_everything():
            # The service by its own command, then whatever of ours is left, by its id.
            if os.path.exists(os.path.join(install, "lumetra.pid")):
                subprocess.run([lumetra, "stop"], env=self.env(**private), timeout=GENEROUS,
                               capture_output=True)
            for pid in processes_with_env(ours):
                os.kill(pid, signal.SIGKILL)
        self.stops.append(stop_everything)

        self.install(stub=False)
        shutil.copy(REAL["LUMETRA_MCP_BIN"], lumetra)
        desktop, err, menu, ids = self.start_beside_real(debug_port, **private)

        # The page API is admitted at the dashboard's port, which is not the default one.
        listen = ("window.__LUMETRA__ ? window.__LUMETRA__.event.listen('lumetra://drag-drop', "
                  "function () {}).then(function () { return 'admitted'; }, "
                  "function (e) { return 'refused: ' + e; }) : 'no page API'")
        self.assertEqual(self.page(listen, debug_port), "admitted")
        # The page API's calls are answered, or refused by the authority: no deep link is
        # kept, and the program updates itself.
        outcome = ("(function (p) { return p.then(function (v) { return 'answered ' + "
                   "JSON.stringify(v); }, function (e) { return 'refused: ' + e; }); })")
        self.assertEqual(self.page(outcome + "(window.__LUMETRA__.deepLink.getCurrent())",
                                   debug_port), "answered null")
        self.assertEqual(self.page(outcome + "(window.__LUMETRA__.updater.check())", debug_port),
                         'refused: plugin:updater|check not allowed on window "main" for this '
                         'page')

        # A folder dropped on the window reaches the page's first-run screen, through the
        # page's own drop listener, and a listener of ours sees the absolute path.
        folder = os.path.join(self.dir, "project one")
        os.mkdir(folder)
        self.assertTrue(self.page("openFirstRun().then(function () {"
                                  " return LumetraFirstRun.isOpen(); })", debug_port))
        listed = "document.body.innerText.indexOf(%s) >= 0" % json.dumps(folder)
        self.assertIs(self.page(listed, debug_port), False)
        self.assertTrue(self.page("window.__LUMETRA__.event.listen('lumetra://drag-drop',"
                                  " function (e) { window.lumetraDropped = e.payload.paths; })"
                                  ".then(function () { return true; })", debug_port))
        xdnd_source.drop_files(self.display, self.main_window(), 590, 410, [folder])
        deadline_wait(lambda: self.page("JSON.stringify(window.lumetraDropped || null)",
                                        debug_port) == json.dumps([folder]), "the drop")
        deadline_wait(lambda: self.page(listed, debug_port),
                      "the first-run screen to list the dropped folder")
        self.grab(os.path.join(os.environ.get("LUMETRA_TEST_TMP", self.dir), "desktop-drop.png"))
        # The page's storage is written to disk (in its own time), under the private home.
        self.page("localStorage.setItem('lumetra_probe', 'kept'), true", debug_port)
        storage = os.path.join(self.private_home["XDG_DATA_HOME"], "dev.lumetra.mcp", "webview")
        deadline_wait(lambda: holds(storage, b"lumetra_probe"), "the page's storage")

        # The start child started the service from the channel; the dashboard reaches it.
        finished = "[service] start finished: ChildExit { code: Some(0), signal: None }\n"
        deadline_wait(lambda: err.has(finished), "the start child to finish")
        with open(os.path.join(install, "lumetra.pid")) as f:
            service_pid = int(f.read().strip())
        self.assertTrue(alive(service_pid))
        self.assertEqual(self.page("fetch('/api/service').then(function (r) { return r.json(); })"
                                   ".then(function (j) { return j.status; })", debug_port),
                         "running")
        self.assertEqual(self.page("fetch('/api/health').then(function (r) { return r.status; })",
                                   debug_port), 200)
        dashboard = [pid for pid in processes_with_env(ours)
                     if command_line(pid) == [lumetra, "dashboard", "serve", "--port",
                                              str(self.port)]]
        self.assertEqual(len(dashboard), 1, err.text)

        # Quit: the dashboard child and everything of the program go; the service stays.
        def quit_and_check(desktop, err, menu, ids, dashboard_pid):
            self.click(menu, ids["Quit"])
            self.assertEqual(desktop.wait(timeout=GENEROUS), 0, err.text)
            desktop.stdout.all()
            text = err.all()
            # Every line is one of ours with its source, but for the web engine's notes on the
            # test's own settings (no sandbox, the debugging port) and its own log lines (under
            # Xvfb its GPU process can fail to answer in time on a loaded machine).
            for line in text.splitlines():
                if line and not line.startswith(("Sandboxing disabled by user.",
                                                 "DevTools listening on ",
                                                 "Remote debugging server started")) \
                        and not WEB_ENGINE_LOG_LINE.match(line):
                    self.assertRegex(line, r"^(\[(desktop|service|dashboard)\] |desktop update )")
            self.assertIn("[dashboard] lumetra-mcp: dashboard running at http://127.0.0.1:%d\n"
                          % self.port, text)
            self.assertIn("[dashboard] stopped dashboard daemon (pid %d) on exit\n"
                          % dashboard_pid, text)
            deadline_wait(lambda: not port_open(self.port), "the dashboard port to close")
            self.assertFalse(alive(dashboard_pid))

            def only_the_service_left():
                left = set(processes_with_env(ours))
                try:
                    # The service, the runtime it supervises (below its keeper process), and
                    # the writer of its logs beside it.
                    return service_pid in left and all(
                        pid == service_pid or is_below(pid, service_pid) or is_log_writer(pid)
                        for pid in left)
                except OSError:
                    return False
            deadline_wait(only_the_service_left, "the program's processes to end")
            with urllib.request.urlopen("http://127.0.0.1:%d/healthz" % service_port,
                                        timeout=10) as r:
                self.assertEqual(r.status, 200)
            return text

        text = quit_and_check(desktop, err, menu, ids, dashboard[0])
        self.assertIn("[service] First-run download: the runtime will be unpacked on first "
                      "launch.\n[service] This may take up to 60 seconds. Hang tight…\n", text)
        self.assertIn("[service] … Starting Lumetra MCP on port %d…\n" % service_port, text)

        # A second start finds the service running and the page's storage kept.
        desktop, err, menu, ids = self.start_beside_real(debug_port, **private)
        self.assertEqual(self.page("localStorage.getItem('lumetra_probe')", debug_port), "kept")
        deadline_wait(lambda: err.has(finished), "the start child to finish")
        with open(os.path.join(install, "lumetra.pid")) as f:
            self.assertEqual(int(f.read().strip()), service_pid)
        dashboard = [pid for pid in processes_with_env(ours)
                     if command_line(pid)[1:3] == ["dashboard", "serve"]]
        text = quit_and_check(desktop, err, menu, ids, dashboard[0])
        self.assertNotIn("Starting Lumetra MCP", text)

        # Stopped, the service leaves nothing running; the real home was never touched.
        stop = subprocess.run([lumetra, "stop"], env=self.env(**private), timeout=GENEROUS,
                              capture_output=True, text=True)
        self.assertEqual(stop.returncode, 0, stop.stderr)
        deadline_wait(lambda: not processes_with_env(ours), "the service to end")
        self.assertEqual([snapshot(path) for path in guarded], before)

if __name__ == "__main__":
    unittest.main(verbosity=2)
