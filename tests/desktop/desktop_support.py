"""What the window tests share: the desktop program run as a user would, under Xvfb with a
D-Bus session and a fake StatusNotifierWatcher.

A copy of the program runs beside a stub lumetra-mcp that serves a stub dashboard page and
records how it was started (in its own folder, or in STUB_RECORDS); some tests run it beside
the real lumetra-mcp. Every wait polls against one generous deadline, and every program a test
runs (the helpers, xdotool, xwininfo, the screenshot tool, D-Bus calls, the program itself)
has a bound: a test that gives up says which step."""
import ctypes
import json
import os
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
here=${STUB_RECORDS:-$(dirname "$0")}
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
  # A dashboard that takes the load of the page "/?take-me", which the test starts once it
  # listens, and lets another server answer it: it stops listening, waits until the test says
  # that the port is taken, then redirects the load there. Every other connection is closed.
  if [ -n "$STUB_DASHBOARD_HANDS_OVER" ]; then
    exec python3 -c '
import os, select, socket, sys, time
flag = sys.argv[2]
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(64)
open(flag + ".listening", "w").close()
waiting = [s]
load = None
while load is None:
    for c in select.select(waiting, [], [])[0]:
        if c is s:
            waiting.append(s.accept()[0])
            continue
        if b"/?take-me " in c.recv(65536).split(b"\r\n", 1)[0]:
            load = c
            break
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


# The one bound of every wait: a wait ends as soon as its event comes, so a long bound costs
# nothing when all goes well, and on a loaded machine a slow event is not a failure.
GENEROUS = 180


def run_bounded(args, what, **options):
    """`args` run to their end within the one bound, their output captured as text; a run that
    outlasts it fails the test, naming `what`."""
    try:
        return subprocess.run(args, capture_output=True, text=True, timeout=GENEROUS, **options)
    except subprocess.TimeoutExpired:
        raise AssertionError("timed out running %s (%s)" % (what, " ".join(map(str, args))))


def ended(process, what):
    """The exit code of `process` once it has ended, within the one bound; naming `what`."""
    try:
        return process.wait(timeout=GENEROUS)
    except subprocess.TimeoutExpired:
        raise AssertionError("timed out waiting for %s to end" % what)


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


def children_of(pid):
    """The processes whose parent is `pid` (each thread of it keeps the list of those it
    started)."""
    children = []
    try:
        threads = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return []
    for thread in threads:
        try:
            with open("/proc/%d/task/%s/children" % (pid, thread)) as f:
                children.extend(int(child) for child in f.read().split())
        except OSError:
            pass
    return children


def descendants_of(pid):
    """`pid`'s children, their children, and so on."""
    found, todo = [], children_of(pid)
    while todo:
        child = todo.pop()
        found.append(child)
        todo.extend(children_of(child))
    return found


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
    end = time.monotonic() + GENEROUS
    try:
        ws.send(json.dumps({"id": 1, "method": method, "params": params}))
        while time.monotonic() < end:
            message = json.loads(ws.recv())
            if message.get("id") == 1:
                return message.get("result")
        return None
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

    def count(self, text):
        with self.lock:
            return self.text.count(text)

    def search(self, pattern):
        """The first match of the regular expression `pattern` in what came so far, or None."""
        with self.lock:
            return re.search(pattern, self.text)

    def all(self):
        self.thread.join(timeout=GENEROUS)
        with self.lock:
            return self.text


class OwnDisplay:
    """An X server of a test's own (a display number that no other server holds, chosen by
    the server itself), ended by the test or at its end. It never resets: a reset when the
    last client leaves closes the connection of one that is just coming in."""

    def __init__(self, size="1600x1000"):
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", "1", "-screen", "0", size + "x24", "-nolisten", "tcp",
             "-noreset"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.name = ":" + first_line(self.server.stdout, "the display").decode().strip()

    def end(self):
        """Ends the server at once, as a crash or a logout ends it."""
        if self.server.poll() is None:
            self.server.kill()
        ended(self.server, "the X server")
        self.server.stdout.close()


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


class DesktopCase(unittest.TestCase):
    """The fixture of the window tests: a display, a tray watcher, a folder, a home and a
    dashboard port of the test's own."""

    @classmethod
    def setUpClass(cls):
        cls.xvfb = OwnDisplay()
        cls.display = cls.xvfb.name
        cls.watcher = subprocess.Popen([sys.executable, os.path.join(HERE, "fake_watcher.py")],
                                       stdout=subprocess.PIPE, text=True)
        assert first_line(cls.watcher.stdout, "the tray watcher").strip() == "ready"
        cls.x11 = X11(cls.display)

    @classmethod
    def tearDownClass(cls):
        cls.watcher.terminate()
        ended(cls.watcher, "the tray watcher")
        cls.watcher.stdout.close()
        cls.xvfb.end()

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
                ended(process, "a program the test started")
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

    def x(self, *args, display=None):
        """The output of an X client run on the test's display (or `display`)."""
        env = self.env(DISPLAY=display) if display else self.env()
        return run_bounded(list(args), args[0], env=env).stdout

    def main_window(self, display=None):
        """The program's main window: of the windows with its title, the one that says its
        minimum size (the others are the framework's own)."""
        for line in self.x("xdotool", "search", "--name", "^Lumetra MCP$", display=display).split():
            hints = self.x("xprop", "-id", line, "WM_NORMAL_HINTS", display=display)
            if "program specified minimum size" in hints:
                return int(line)
        return None

    def origin(self, window, display=None):
        """Where `window`'s upper-left corner is on the screen."""
        info = self.x("xwininfo", "-id", str(window), display=display)
        return tuple(int(re.search(r"Absolute upper-left %s:\s+(-?\d+)" % axis, info).group(1))
                     for axis in "XY")

    def viewable(self, window, display=None):
        return "Map State: IsViewable" in self.x("xwininfo", "-id", str(window), display=display)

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

    STATUS_PAGE = "#1d2330"  # our own page where the dashboard is not
    STUB_PAGE = ("#0b3c49", "#123456", "#ff0000")

    def grab(self, path, x=20, y=20, display=None):
        """The colour of the main window at `x`, `y` ("#rrggbb"), the window kept at `path`;
        None while there is no main window."""
        window = self.main_window(display)
        if window is None:
            return None
        env = self.env(DISPLAY=display) if display else self.env()
        return run_bounded([SCREENSHOT, path, str(x), str(y), str(window)],
                           "the screenshot tool", env=env).stdout.strip()

    def start_with_tray(self, program, **env):
        """The program started, with its followed standard error and its tray menu's entry
        ids by label, once its window and its dashboard child are there."""
        desktop = self.start(program, **env)
        desktop.stderr = Followed(desktop.stderr)
        try:
            deadline_wait(self.main_window, "the main window")
            menu, entries = deadline_wait(lambda: self.tray_menu(desktop.pid), "the tray item")
            deadline_wait(lambda: self.read_pid("dashboard.pid"), "the dashboard child")
        except AssertionError as e:
            raise AssertionError("%s (the program %s); it wrote:\n%s" % (
                e, "ended with %s" % desktop.poll() if desktop.poll() is not None else "runs",
                desktop.stderr.text))
        return desktop, menu, {label: entry_id for entry_id, label in entries}

    def check_quit_left_nothing(self, desktop, dashboard_pid):
        """The program ended as Quit ends it: exit code 0, its dashboard child stopped, and of
        its processes only the service left."""
        self.assertEqual(ended(desktop, "the program"), 0, desktop.stderr.all())
        self.assertIn("[dashboard] stopped dashboard daemon (pid %d) on exit\n" % dashboard_pid,
                      desktop.stderr.all())
        deadline_wait(lambda: not alive(dashboard_pid), "the dashboard child to end")
        service = self.read_pid("service.pid")
        deadline_wait(lambda: set(processes_with_env("HOME=" + self.home)) <= {service},
                      "the program's processes to end")

    def page(self, expression, debug_port, timeout=GENEROUS):
        """The value of `expression` in the dashboard page; None only when it could not be
        evaluated within `timeout` seconds (so `expression` must give a value)."""
        end = time.monotonic() + timeout
        while True:
            value = page_value(debug_port, "http://127.0.0.1:%d/" % self.port, expression)
            if value is not None or time.monotonic() >= end:
                return value
            time.sleep(0.1)

    def load(self, debug_port, url):
        """Points the window's page at `url`, as the user's Reload or a link does."""
        deadline_wait(lambda: page_command(debug_port, "", "Page.navigate", {"url": url})
                      is not None, "the window to load " + url)

    def load_in_background(self, debug_port, url):
        """Points the window's page at `url` without waiting for the load, which a server may
        hold up; the navigation is asked again until it was taken."""
        def navigate():
            deadline_wait(lambda: page_command(debug_port, "", "Page.navigate", {"url": url})
                          is not None, "the window to load " + url)
        thread = threading.Thread(target=navigate, daemon=True)
        thread.start()
        self.stops.append(lambda: thread.join(timeout=GENEROUS))

    def stop_service(self):
        """Ends the stub's service, so that the next start of a row waits for its own."""
        service = self.read_pid("service.pid")
        if service and alive(service):
            os.kill(service, signal.SIGKILL)
        for pid_file in ("dashboard.pid", "service.pid"):
            if os.path.exists(os.path.join(self.bin, pid_file)):
                os.remove(os.path.join(self.bin, pid_file))

    def ran(self, call):
        """Whether the stub was called with `call`."""
        try:
            with open(os.path.join(self.bin, "calls")) as f:
                return call in f.read().splitlines()
        except OSError:
            return False
