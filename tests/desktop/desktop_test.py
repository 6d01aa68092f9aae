#!/usr/bin/env python3
"""The desktop program run as a user would: window, hide on close, tray menu, deep links,
Quit and exit codes, who may use the page API, and the program beside the real lumetra-mcp
(see desktop_support.py for the fixture)."""
import json
import os
import pwd
import shutil
import signal
import stat
import subprocess
import sys
import time
import unittest
import urllib.request

import dbus

import xdnd_source
from desktop_support import (DESKTOP_LOCAL, GENEROUS, HERE, REAL, STUB, WEB_ENGINE_LOG_LINE,
                             DesktopCase, Followed, alive, command_line, deadline_wait, ended,
                             first_line, free_port, holds, is_below, is_log_writer, page_command,
                             page_value, port_open, processes_with_env, run_bounded, snapshot)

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


class DesktopTest(DesktopCase):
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
        self.assertEqual(ended(second, "the second start"), 0)
        deadline_wait(lambda: self.viewable(window), "the deep link to show the window")
        # A second start without a display hands its deep link over all the same.
        self.x11.close_window(window)
        deadline_wait(lambda: not self.viewable(window), "the window to hide")
        second = self.start(program, "lumetra://open", DISPLAY="")
        self.assertEqual(ended(second, "the second start"), 0, second.stderr.read())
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
            self.assertEqual(ended(second, "the second start"), 0, payload)
        # The running program reads each hand-over as it ends; none may show the window.
        end = time.monotonic() + 3
        while time.monotonic() < end:
            self.assertFalse(self.viewable(window), "a start with no deep link showed the window")
            time.sleep(0.1)
        second = self.start(program, "--x", "LUMETRA:open")
        self.assertEqual(ended(second, "the second start"), 0)
        deadline_wait(lambda: self.viewable(window), "the deep link to show the window")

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
        ended(process, "the local build")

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
        usage = run_bounded(["bash", script], "the local desktop script", env=self.env())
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
        ended(process, "the local build")

    def test_streams_whose_reader_has_gone(self):
        # Every relayed line, and the program's own, goes to a pipe that nobody reads any more:
        # the lines are dropped, and the program runs on and quits as usual.
        program = self.install()
        read_end, write_end = os.pipe()
        desktop = subprocess.Popen([program], env=self.env(), cwd=self.dir,
                                   stdin=subprocess.DEVNULL, stdout=write_end, stderr=write_end)
        os.close(read_end)
        os.close(write_end)
        self.stops.append(lambda: desktop.poll() is None and
                          (desktop.kill(), ended(desktop, "the program")))
        deadline_wait(self.main_window, "the main window")
        menu, entries = deadline_wait(lambda: self.tray_menu(desktop.pid), "the tray item")
        dashboard_pid = self.read_pid("dashboard.pid")
        self.click(menu, {label: entry_id for entry_id, label in entries}["Quit"])
        self.assertEqual(ended(desktop, "the program"), 0)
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
                                  (desktop.kill(), ended(desktop, "the program")))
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
        self.stops.append(lambda: (server.kill(), ended(server, "the server"),
                                   server.stdout.close()))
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
                        ended(desktop, "the program")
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
        self.assertEqual(ended(desktop, "the program"), 0)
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
                ended(server, "the other user's server")
                server.stdout.close()
        self.stops.append(stop)
        self.assertEqual(first_line(server.stdout, "the server").strip(), "ready")
        return stop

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
        self.assertEqual(ended(desktop, "the program"), 0)
        self.assertFalse(self.ran("version foreign"), "a call of the other user's page ran")

    def test_a_document_served_once_our_dashboard_let_go_never_gets_the_shell(self):
        # Our dashboard listens when the window's load begins, and then lets the port go before
        # it answers: another user's server takes the port and serves the document that the
        # load brings. That document never gets the shell. The load is the one that the test
        # starts once our dashboard listens, so that no earlier load (one that came before it
        # listened, or that another replaced) is waited for.
        program = self.install()
        flag = os.path.join(self.dir, "hand-over")
        debug_port = free_port()
        origin = "http://127.0.0.1:%d/" % self.port
        desktop = self.start(program, STUB_DASHBOARD_HANDS_OVER=flag,
                             QTWEBENGINE_REMOTE_DEBUGGING="127.0.0.1:%d" % debug_port)
        desktop.stderr = Followed(desktop.stderr)
        deadline_wait(lambda: os.path.exists(flag + ".listening"), "our dashboard to listen")
        deadline_wait(self.main_window, "the main window")
        self.load_in_background(debug_port, origin + "?take-me")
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
        self.assertEqual(ended(desktop, "the program"), 0)
        self.assertFalse(self.ran("version foreign"), "a call of the other user's page ran")

    def test_a_dashboard_that_is_not_there_shows_our_page_and_comes_back(self):
        program = self.install()
        shot = os.path.join(self.dir, "shot.png")
        exits = os.path.join(self.dir, "exits")  # while it is there, the dashboard ends at once
        cases = {
            "crashes": ({"STUB_DASHBOARD_RETRY": "1"},
                        "[desktop] the dashboard was killed by signal 9: lumetra-mcp: dashboard "
                        "running at http://127.0.0.1:%d\n" % self.port),
            "exits at once": ({"STUB_DASHBOARD_EXITS": exits, "STUB_DASHBOARD_RETRY": "1"},
                              "[desktop] the dashboard ended with exit code 1: lumetra-mcp: "
                              "failed to bind 127.0.0.1:%d: Address already in use (os error "
                              "98)\n" % self.port),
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
                self.assertEqual(ended(desktop, "the program"), 0)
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
        self.assertEqual(ended(desktop, "the program"), 0)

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
        self.stops.append(lambda: (bus.kill(), ended(bus, "the session bus"), bus.stdout.close()))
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
        self.stops.append(lambda: (bus.kill(), ended(bus, "the session bus"), bus.stdout.close()))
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
        self.stops.append(lambda: (watcher.kill(), ended(watcher, "the tray watcher"),
                                   watcher.stdout.close()))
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
        self.assertEqual(ended(second, "the second start"), 0)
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
        version = run_bounded([REAL["LUMETRA_MCP_BIN"], "--version"],
                              "lumetra-mcp --version").stdout.split()[-1]
        site = os.path.join(self.dir, "site")
        channel = os.path.join(site, "lumetra-mcp")
        for folder in ("base", "manifests"):
            os.makedirs(os.path.join(channel, folder, version))
        host = subprocess.Popen([REAL["RELEASE_HOST_BIN"], site], stdout=subprocess.PIPE,
                                text=True)
        self.stops.append(lambda: (host.kill(), ended(host, "the release host"),
                                   host.stdout.close()))
        url = "http://127.0.0.1:%d/lumetra-mcp" % int(first_line(host.stdout, "the release host"))
        runtime = os.path.join(channel, "base", version, "lumetra_mcp")
        shutil.copy(REAL["STANDIN_BIN"], runtime)
        signed = run_bounded([REAL["SIGN_MANIFEST_BIN"], "--out", channel, "--release", version,
                              "--base-url", url, "--runtime", runtime], "the manifest signer")
        self.assertEqual(signed.returncode, 0, signed.stderr)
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
        window = self.main_window()
        left, top = self.origin(window)
        xdnd_source.drop_files(self.display, window, left + 380, top + 320, [folder],
                               timeout=GENEROUS)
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
            self.assertEqual(ended(desktop, "the program"), 0, err.text)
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
