#!/usr/bin/env python3
"""The desktop program when what it stands on goes or is small: its display ends under it, it
is killed, a dashboard of an earlier start holds its port, its page process dies, its service
comes late, its screen is small or scaled, its folder cannot take an update; and the feed it
asks is on this machine (see desktop_support.py for the fixture)."""
import base64
import ctypes
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import threading
import unittest
import urllib.parse

from desktop_support import (DESKTOP, GENEROUS, REAL, STUB, DesktopCase, Followed, OwnDisplay,
                             alive, command_line, deadline_wait, descendants_of, ended, free_port,
                             is_below, port_open, processes_with_env, run_bounded)

FEED_SECRET_KEY = os.environ.get("DESKTOP_FEED_SECRET_KEY")
MINISIGN = os.environ.get("MINISIGN_BIN")
# The page of the stub dashboard once the page API admitted and refused what it should.
SHELL_GRANTED = "#123456"
BANNER = "#7a1f1f"
NOTICE = "#23395d"
# Whether the page API admits a listener, as the dashboard page asks it.
LISTEN = ("window.__LUMETRA__ ? window.__LUMETRA__.event.listen('lumetra://drag-drop', "
          "function () {}).then(function () { return 'admitted'; }, "
          "function (e) { return 'refused: ' + e; }) : 'no page API'")


class FeedHost:
    """An update feed on 127.0.0.1 that offers `version` of the program, and the paths asked."""

    def __init__(self, version, package, signature):
        self.asked = []
        host = self
        self.port = free_port()

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                host.asked.append(self.path)
                if self.path == "/latest.json":
                    body = json.dumps({"version": version, "platforms": {"linux-x86_64": {
                        "url": host.url("/package"), "signature": signature}}}).encode()
                elif self.path == "/package":
                    body = package
                else:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=GENEROUS)


class AnyAnswer:
    """A server on 127.0.0.1 that answers every request with 200 and an empty JSON object, and
    the method and path of each request it got."""

    def __init__(self):
        self.asked = []
        host = self
        self.port = free_port()

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self):
                host.asked.append((self.command, self.path))
                length = int(self.headers.get("Content-Length") or 0)
                if length:
                    self.rfile.read(length)
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"{}")
            do_GET = do_POST = do_DELETE = answer

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=GENEROUS)


def write_answer(folder, name, document):
    """Puts `document` at `name` in `folder`, whole at once, as the stub dashboard serves it."""
    temporary = os.path.join(folder, name + ".new")
    with open(temporary, "w") as f:
        json.dump(document, f)
    os.replace(temporary, os.path.join(folder, name))


class RecoveryTest(DesktopCase):
    def quit(self, desktop, menu, ids):
        """Quit from the tray, and the stub's service ended for the next row."""
        dashboard_pid = self.read_pid("dashboard.pid")
        self.click(menu, ids["Quit"])
        self.check_quit_left_nothing(desktop, dashboard_pid)
        self.stop_service()

    def renderers(self, pid):
        """The page processes of the program `pid` (a web engine process writes its arguments
        over its command line as one string)."""
        return [child for child in descendants_of(pid)
                if "--type=renderer" in " ".join(command_line(child)).split()]

    def test_a_display_stays_as_it_was_when_its_last_client_leaves(self):
        # A server that resets when its last client leaves drops the connection of a client
        # that comes in meanwhile: a program started while the tests poll for its window.
        display = OwnDisplay("640x480")
        self.stops.append(display.end)
        self.x("xprop", "-root", "-f", "LUMETRA_MARK", "8s", "-set", "LUMETRA_MARK", "kept",
               display=display.name)
        self.assertIn('"kept"', self.x("xprop", "-root", "LUMETRA_MARK", display=display.name))

    def test_the_dashboard_child_ends_with_the_program_however_it_ends(self):
        program = self.install()
        ours = "HOME=" + self.home
        shot = os.path.join(self.dir, "shot.png")
        for way in ("the display ends", "the program is killed"):
            with self.subTest(way):
                display = OwnDisplay()
                self.stops.append(display.end)
                desktop = self.start(program, DISPLAY=display.name, STUB_DASHBOARD_RETRY="1")
                desktop.stderr = Followed(desktop.stderr)
                deadline_wait(lambda: self.main_window(display.name), "the main window")
                dashboard_pid = deadline_wait(lambda: self.read_pid("dashboard.pid"),
                                              "the dashboard child")
                deadline_wait(lambda: port_open(self.port), "the dashboard to listen")
                started = descendants_of(desktop.pid)
                self.assertIn(dashboard_pid, started)
                if way == "the display ends":
                    display.end()
                else:
                    os.kill(desktop.pid, signal.SIGKILL)
                ended(desktop, "the program")
                deadline_wait(lambda: not alive(dashboard_pid),
                              "the dashboard child to end with the program")
                service = self.read_pid("service.pid")
                deadline_wait(lambda: set(processes_with_env(ours)) <= {service},
                              "the program's processes to end")
                deadline_wait(lambda: not any(alive(pid) for pid in started),
                              "the processes the program started to end")
                # A new start takes the port with a dashboard child of its own, whose page gets
                # the shell.
                self.stop_service()
                desktop, menu, ids = self.start_with_tray(program, STUB_DASHBOARD_RETRY="1")
                deadline_wait(lambda: self.grab(shot) == SHELL_GRANTED,
                              "the new start's page to get the shell")
                self.quit(desktop, menu, ids)

    @unittest.skipUnless(REAL["LUMETRA_MCP_BIN"], "the real lumetra-mcp is not given")
    def test_a_start_ends_the_dashboard_that_an_earlier_start_left(self):
        # A dashboard that an earlier start of the program left on the port is ended, and the
        # new start's own dashboard takes the port; the command line's dashboard there is left
        # alone.
        self.install(stub=False)
        lumetra = os.path.join(self.bin, "lumetra-mcp")
        shutil.copy(REAL["LUMETRA_MCP_BIN"], lumetra)
        ours = "HOME=" + self.home
        # The service's start fails at once: its channel is where nothing listens.
        private = {"LUMETRA_MCP_INSTALL_DIR": os.path.join(self.dir, "install"),
                   "LUMETRA_PORT": str(free_port()), "LUMETRA_MCP_AUTO_UPDATE": "0",
                   "LUMETRA_MCP_ALLOW_INSECURE_UPDATES": "1",
                   "LUMETRA_MCP_BASE_URL": "http://127.0.0.1:%d/lumetra-mcp" % free_port()}
        self.stops.append(lambda: [os.kill(pid, signal.SIGKILL)
                                   for pid in processes_with_env(ours)])
        for row, key in (("left by an earlier start", {"LUMETRA_DASHBOARD_KEY": "ab" * 32}),
                         ("the command line's", {})):
            with self.subTest(row):
                earlier = subprocess.Popen(
                    [lumetra, "dashboard", "serve", "--port", str(self.port)],
                    env=self.env(**private, **key), stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL, start_new_session=True)
                deadline_wait(lambda: port_open(self.port), "the earlier dashboard to listen")
                debug_port = free_port()
                desktop = self.start(os.path.join(self.bin, "desktop"),
                                     QTWEBENGINE_REMOTE_DEBUGGING="127.0.0.1:%d" % debug_port,
                                     **private)
                desktop.stderr = Followed(desktop.stderr)
                menu, entries = deadline_wait(lambda: self.tray_menu(desktop.pid), "the tray item")
                if key:
                    deadline_wait(lambda: desktop.stderr.has(
                        "[desktop] ended the dashboard (PID %d) that an earlier start left on "
                        "port %d\n" % (earlier.pid, self.port)),
                        "the program to end the earlier dashboard")
                    self.assertEqual(ended(earlier, "the earlier dashboard"), -signal.SIGKILL)
                    # The port is the new start's child's, and its page gets the shell.
                    deadline_wait(lambda: self.page(LISTEN, debug_port, timeout=10) == "admitted",
                                  "the page of the new start's dashboard to get the shell")
                    child = [pid for pid in processes_with_env(ours)
                             if command_line(pid)[1:3] == ["dashboard", "serve"]]
                    self.assertEqual(len(child), 1, child)
                    self.assertTrue(is_below(child[0], desktop.pid))
                else:
                    deadline_wait(lambda: desktop.stderr.has("Address already in use"),
                                  "the program's own dashboard to find the port taken")
                    self.assertIsNone(earlier.poll(), "the command line's dashboard was ended")
                    self.assertFalse(desktop.stderr.has("[desktop] ended the dashboard"))
                self.click(menu, {label: entry_id for entry_id, label in entries}["Quit"])
                self.assertEqual(ended(desktop, "the program"), 0, desktop.stderr.all())
                if earlier.poll() is None:
                    earlier.kill()
                    ended(earlier, "the command line's dashboard")
                deadline_wait(lambda: not port_open(self.port), "the dashboard port to close")

    @unittest.skipUnless(REAL["LUMETRA_MCP_BIN"], "the real lumetra-mcp is not given")
    def test_a_server_that_answers_on_the_service_port_is_not_the_service(self):
        # Another program holds the service's port and answers every request with 200: the
        # start fails, and the dashboard neither says that the service runs nor sends that
        # program the runtime's calls.
        self.install(stub=False)
        lumetra = os.path.join(self.bin, "lumetra-mcp")
        shutil.copy(REAL["LUMETRA_MCP_BIN"], lumetra)
        other = AnyAnswer()
        self.stops.append(other.stop)
        ours = "HOME=" + self.home
        self.stops.append(lambda: [os.kill(pid, signal.SIGKILL)
                                   for pid in processes_with_env(ours)])
        debug_port = free_port()
        desktop = self.start(
            os.path.join(self.bin, "desktop"),
            QTWEBENGINE_REMOTE_DEBUGGING="127.0.0.1:%d" % debug_port,
            LUMETRA_MCP_INSTALL_DIR=os.path.join(self.dir, "install"),
            LUMETRA_PORT=str(other.port), LUMETRA_MCP_AUTO_UPDATE="0",
            LUMETRA_MCP_ALLOW_INSECURE_UPDATES="1",
            LUMETRA_MCP_BASE_URL="http://127.0.0.1:%d/lumetra-mcp" % free_port())
        desktop.stderr = Followed(desktop.stderr)
        menu, entries = deadline_wait(lambda: self.tray_menu(desktop.pid), "the tray item")
        deadline_wait(lambda: desktop.stderr.has(
            "[service] start finished: ChildExit { code: Some(1), signal: None }\n"),
            "the start child to fail")
        deadline_wait(lambda: self.page("document.readyState == 'complete' && document.title",
                                        debug_port) == "Lumetra MCP — Dashboard",
                      "the dashboard page")
        answer = ("(function (path) { return fetch(path).then(function (r) { return r.json(); })"
                  ".then(function (j) { return JSON.stringify(j); }); })")
        readiness = json.loads(self.page(answer + "('/api/readiness')", debug_port))
        self.assertIs(readiness["service"]["running"], False, readiness)
        self.assertEqual([asked for asked in other.asked if asked[0] != "GET"], [],
                         "the dashboard sent the other program the runtime's calls")
        self.assertIs(readiness["repos"]["known"], False, readiness)
        service = json.loads(self.page(answer + "('/api/service')", debug_port))
        self.assertEqual(service["status"], "stopped", service)
        # The first-run screen says that the server is not running.
        self.page("navigate('first-run'), true", debug_port)
        server_line = deadline_wait(lambda: self.page(
            "(document.querySelector('#fr-stage-server') || {}).innerText || ''", debug_port),
            "the first-run screen's server line")
        self.assertIn("Server not running", server_line)
        self.assertNotIn("Server started", server_line)
        self.click(menu, {label: entry_id for entry_id, label in entries}["Quit"])
        self.assertEqual(ended(desktop, "the program"), 0, desktop.stderr.all())

    def end_page_processes(self, desktop, ended):
        """Kills the program's page processes that are not in `ended` (the page's, and any that
        the web engine keeps ready for a next page), and adds them to it; whether there were
        any."""
        fresh = [pid for pid in self.renderers(desktop.pid) if pid not in ended]
        for pid in fresh:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass  # one that ended by itself meanwhile
        ended.update(fresh)
        return bool(fresh)

    def page_calls(self):
        """How many times a page of the stub dashboard ran its shell call (once each load)."""
        try:
            with open(os.path.join(self.bin, "calls")) as f:
                return f.read().splitlines().count("version")
        except OSError:
            return 0

    def wait_for_line(self, desktop, predicate, what):
        """Waits for what `predicate` finds in the program's standard error; a wait that gives
        up shows what the program wrote."""
        try:
            deadline_wait(predicate, what)
        except AssertionError as e:
            raise AssertionError("%s; the program wrote:\n%s" % (e, desktop.stderr.text))

    def test_a_page_process_that_ends_is_said_and_the_dashboard_comes_back(self):
        program = self.install()
        shot = os.path.join(self.dir, "shot.png")
        desktop, menu, ids = self.start_with_tray(program)
        deadline_wait(lambda: self.grab(shot) == SHELL_GRANTED, "the page")
        said = "[desktop] the window's page process was killed by signal 9: the window loads " \
               "the dashboard again\n"
        ended = set()
        for round_ in (1, 2):
            with self.subTest(round=round_):
                calls = self.page_calls()
                deadline_wait(lambda: self.end_page_processes(desktop, ended), "the page process")
                self.wait_for_line(desktop, lambda: desktop.stderr.count(said) == round_,
                                   "the program to say that its page process ended")
                # A page process of its own again, and the dashboard page in it: its load done,
                # as the page's own call says (the window may still show the last page's
                # pixels while the program is slow to paint).
                deadline_wait(lambda: set(self.renderers(desktop.pid)) - ended,
                              "a new page process")
                deadline_wait(lambda: self.page_calls() > calls,
                              "the page that came back to use the shell")
                deadline_wait(lambda: self.grab(shot) == SHELL_GRANTED,
                              "the dashboard page to come back")
        # A page process that ends before the load after the last one brought the page: the
        # window waits for "Open Dashboard". The dashboard holds that load while it is stopped,
        # and every page process that comes meanwhile is killed until the program says so.
        dashboard_pid = self.read_pid("dashboard.pid")
        os.kill(dashboard_pid, signal.SIGSTOP)
        self.stops.append(lambda: alive(dashboard_pid) and os.kill(dashboard_pid, signal.SIGCONT))
        deadline_wait(lambda: self.end_page_processes(desktop, ended), "the page process")
        self.wait_for_line(desktop, lambda: desktop.stderr.count(said) == 3,
                           "the program to say that its page process ended")
        again = "[desktop] the window's page process was killed by signal 9\n"

        def said_again():
            if desktop.stderr.has(again):
                return True
            self.end_page_processes(desktop, ended)
            return False
        self.wait_for_line(desktop, said_again,
                           "the program to say that the page process ended again")
        deadline_wait(lambda: self.grab(shot) == self.STATUS_PAGE, "our page")
        os.kill(dashboard_pid, signal.SIGCONT)
        self.click(menu, ids["Open Dashboard"])
        deadline_wait(lambda: self.grab(shot) == SHELL_GRANTED,
                      "the dashboard page to come back on \"Open Dashboard\"")
        self.assertEqual(desktop.stderr.count(said), 3, desktop.stderr.text)
        self.quit(desktop, menu, ids)

    def test_the_line_about_the_service_goes_once_the_service_runs(self):
        program = self.install()
        shot = os.path.join(self.dir, "shot.png")
        api = os.path.join(self.bin, "page", "api")
        os.makedirs(api)
        write_answer(api, "service", {"status": "stopped", "pid": None})
        desktop, menu, ids = self.start_with_tray(program, STUB_START_FAILS="1")
        deadline_wait(lambda: self.grab(shot, 20, 8) == BANNER, "the line about the service")
        # The service comes (started from the page, or from a terminal).
        write_answer(api, "service", {"status": "running", "pid": 7})
        deadline_wait(lambda: desktop.stderr.has("[desktop] the service runs now\n"),
                      "the program to see the service run")
        deadline_wait(lambda: self.grab(shot, 20, 8) == SHELL_GRANTED, "the line to go")
        self.quit(desktop, menu, ids)

    def test_the_window_fits_the_screen(self):
        program = self.install()
        for size, scale in (("1024x600", {}), ("1920x1080", {"QT_SCALE_FACTOR": "2"})):
            with self.subTest(size=size, **scale):
                display = OwnDisplay(size)
                self.stops.append(display.end)
                desktop = self.start(program, DISPLAY=display.name, STUB_DASHBOARD_RETRY="1",
                                     **scale)
                desktop.stderr = Followed(desktop.stderr)
                window = deadline_wait(lambda: self.main_window(display.name), "the main window")
                deadline_wait(lambda: self.viewable(window, display.name), "the window to show")
                info = self.x("xwininfo", "-id", str(window), display=display.name)

                def field(name):
                    return int(re.search(r"%s:\s+(-?\d+)" % name, info).group(1))
                x, y = field("Absolute upper-left X"), field("Absolute upper-left Y")
                width, height = field("Width"), field("Height")
                screen_width, screen_height = map(int, size.split("x"))
                self.assertTrue(0 <= x and x + width <= screen_width and 0 <= y and
                                y + height <= screen_height,
                                "the window of %dx%d at %d,%d does not fit the screen of %s"
                                % (width, height, x, y, size))
                hints = self.x("xprop", "-id", str(window), "WM_NORMAL_HINTS",
                               display=display.name)
                minimum = re.search(r"program specified minimum size: (\d+) by (\d+)", hints)
                self.assertIsNotNone(minimum, hints)
                self.assertLessEqual(int(minimum.group(1)), screen_width, hints)
                self.assertLessEqual(int(minimum.group(2)), screen_height, hints)
                dashboard_pid = deadline_wait(lambda: self.read_pid("dashboard.pid"),
                                              "the dashboard child")
                os.kill(desktop.pid, signal.SIGTERM)
                self.check_quit_left_nothing(desktop, dashboard_pid)
                display.end()
                self.stop_service()

    def read_only(self, folder):
        """Makes `folder` read-only for the program (root's writes included) until the test
        ends: a read-only mount of it over itself, else, for a user who may not mount, its
        mode. False when neither keeps the program out."""
        if os.geteuid() != 0:
            os.chmod(folder, 0o555)
            self.stops.append(lambda: os.chmod(folder, 0o755))
            return True
        libc = ctypes.CDLL(None, use_errno=True)
        ms_rdonly, ms_remount, ms_bind, mnt_detach = 1, 32, 4096, 2
        path = folder.encode()
        if libc.mount(path, path, None, ms_bind, None) != 0:
            return False
        self.stops.append(lambda: libc.umount2(path, mnt_detach))
        return libc.mount(None, path, None, ms_remount | ms_bind | ms_rdonly, None) == 0

    def signed(self, data, comment):
        """Base64 of the feed key's signature of `data` with the trusted comment `comment`."""
        package = os.path.join(self.dir, "package")
        with open(package, "wb") as f:
            f.write(data)
        signing = run_bounded([MINISIGN, "-S", "-s", FEED_SECRET_KEY, "-m", package, "-x",
                               package + ".minisig", "-t", comment], "minisign")
        self.assertEqual(signing.returncode, 0, signing.stderr)
        with open(package + ".minisig", "rb") as f:
            return base64.b64encode(f.read()).decode()

    @unittest.skipUnless(FEED_SECRET_KEY and MINISIGN, "this build has no development feed key")
    def test_a_program_folder_that_cannot_take_an_update_says_so_before_any_download(self):
        folder = os.path.join(self.dir, "program")
        os.makedirs(folder)
        program = os.path.join(folder, "desktop")
        shutil.copy(DESKTOP, program)
        with open(os.path.join(folder, "lumetra-mcp"), "w") as f:
            f.write(STUB)
        os.chmod(os.path.join(folder, "lumetra-mcp"), 0o755)
        with open(program, "rb") as f:
            before = f.read()
        package = b"a newer build of the program"
        feed = FeedHost("4.8.0", package, self.signed(package, "desktop 4.8.0 linux-x86_64"))
        self.stops.append(feed.stop)
        if not self.read_only(folder):
            self.skipTest("the program's folder cannot be made read-only here")
        shot = os.path.join(self.dir, "shot.png")
        desktop, menu, ids = self.start_with_tray(
            program, STUB_RECORDS=self.bin, LUMETRA_DESKTOP_TEST_FEED_URL=feed.url("/latest.json"))
        deadline_wait(lambda: desktop.stderr.has(
            "desktop update 4.8.0 cannot be installed: the program's folder %s cannot take the "
            "new build (" % folder), "the program to say that the update cannot be installed")
        self.assertEqual(feed.asked, ["/latest.json"], "the update was downloaded")
        deadline_wait(lambda: self.grab(shot, 20, 8) == NOTICE, "the window to say it")
        with open(program, "rb") as f:
            self.assertEqual(f.read(), before)
        self.quit(desktop, menu, ids)

    def test_a_start_asks_only_a_feed_on_this_machine(self):
        program = self.install()
        desktop, menu, ids = self.start_with_tray(program)
        asked = deadline_wait(lambda: desktop.stderr.search(
            r"(?m)^desktop update check failed: request to (\S+) failed"), "the update check")
        self.assertEqual(urllib.parse.urlsplit(asked.group(1)).hostname, "127.0.0.1",
                         asked.group(0))
        self.quit(desktop, menu, ids)


if __name__ == "__main__":
    unittest.main(verbosity=2)
