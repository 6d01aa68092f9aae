// `lumetra-mcp dashboard` end to end: the built binary starting, adopting, refusing and
// stopping dashboards on 127.0.0.1, with a private install folder and a fake xdg-open.
#include "support/eventually.hpp"
#include "support/private_install.hpp"
#include "support/process.hpp"
#include "support/standin_runtime.hpp"

#include "platform/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

// Each test runs the built binary as a child process and judges it from outside: by exit code,
// exact stderr, the pid file, the identity answer over HTTP and the process state in /proc. The
// commands of a test share one install folder, so the pid file one command leaves is what the next
// finds. SetUp plants a recording opener that options() puts on PATH, and its log shows which
// address was opened. Where a test goes on to use a dashboard's answers, it first polls identity()
// with eventually().
class DashboardCliTest : public PrivateInstallTest {
protected:
  void SetUp() override {
    // Each argument is appended on a line of its own, so one launch with one address leaves
    // exactly that address and a newline, and a second launch would show as a further line. printf
    // is built into the shell, which matters as PATH holds no other folder.
    m_temp.write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$FAKE_XDG_LOG\"\n");
    fs::permissions(m_temp.path() / "bin" / "xdg-open", fs::perms::owner_all);
    // An existing folder with nothing in it is the PATH for runs that must find no opener.
    fs::create_directories(m_temp.path() / "empty");
  }
  // PATH names a single folder, so an xdg-open installed on the machine is not found in its place.
  // LUMETRA_PORT gets a new free port at each call, unlike m_port, which a test has to pass itself
  // with --port.
  RunOptions options(std::vector<std::string> args, bool with_browser = true) const {
    return RunOptions{
        .args = std::move(args),
        .env = install_env({{"LUMETRA_PORT", std::to_string(free_port())},
                            {"FAKE_XDG_LOG", xdg_log().string()},
                            {"PATH", (m_temp.path() / (with_browser ? "bin" : "empty")).string()}}),
        .timeout = 30s};
  }
  static RunResult run(const RunOptions& o) { return run_lumetra(o); }

  fs::path pid_file() const { return install() / "dashboard.pid"; }
  fs::path xdg_log() const { return m_temp.path() / "xdg.log"; }
  std::string pid_text() const { return read_text(pid_file()); }

  // The identity answer on the port, or null.
  static json identity(std::uint16_t port) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1s);
    client.set_read_timeout(2s);
    const auto answer = client.Get("/api/dashboard/identity");
    // With exceptions turned off, a body that is not JSON parses to a discarded value, for which
    // is_object() is false just as it is for null. Callers can therefore poll with is_object()
    // whatever the port answers.
    return answer ? json::parse(answer->body, nullptr, false) : json();
  }
  // The state letter stands two places after the parenthesis that closes the program name. The
  // name may itself hold parentheses, so the last one is searched for: in "12 (a) b) S 1" that
  // finds S. A zombie counts as ended, since a process nobody has reaped yet keeps its entry in
  // /proc; text without a parenthesis counts as ended too.
  static bool alive(int pid) {
    const std::string stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  }

  // Picked once for each test, so that all its commands can speak of the same port.
  std::uint16_t m_port = free_port();
};

TEST_F(DashboardCliTest, StartRecordsServesAndStopEndsIt) {
  const std::string port = std::to_string(m_port);
  const RunResult started = run(options({"dashboard", "start", "--port", port}));
  ASSERT_EQ(started.exit_code, 0) << started.err;
  // The PID is read from the file first and then expected in both the message and the identity
  // answer, so the three sources must agree.
  const int pid = std::stoi(pid_text());
  EXPECT_EQ(started.err, fmt::format("lumetra-mcp: dashboard started (PID {})\n", pid));
  EXPECT_EQ(started.out, "");
  ASSERT_TRUE(eventually([&] { return identity(m_port).is_object(); }, 10s));
  // The whole object is compared, so a field added to the answer fails here as much as a wrong
  // one.
  EXPECT_EQ(
      identity(m_port),
      (json{
          {"app", "lumetra-mcp-dashboard"}, {"pid", pid}, {"port", m_port}, {"version", "4.7.0"}}));
  EXPECT_FALSE(fs::exists(xdg_log())) << "start opens no browser";
  // The dashboard's own output goes to this log, which is why the stderr of the start command
  // above can be compared as one exact line.
  EXPECT_THAT(
      read_text(install() / "logs" / "dashboard-stderr.log"),
      HasSubstr(fmt::format("lumetra-mcp: dashboard running at http://127.0.0.1:{}\n", m_port)));

  // `ui` is another spelling of `dashboard`, and finding one already running counts as success.
  const RunResult again = run(options({"ui", "start", "--port", port}));
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.err, "lumetra-mcp: dashboard already running\n");

  // Port 1 is deliberately not the dashboard's: stop goes by the pid file and ends the one on
  // m_port all the same. The option standing before the subcommand is accepted too.
  const RunResult stopped = run(options({"dashboard", "--port", "1", "stop"}));
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.err, "lumetra-mcp: dashboard stopped\n");
  EXPECT_FALSE(fs::exists(pid_file()));
  // The process may still be on its way out when the command returns, so its end is polled for.
  EXPECT_TRUE(eventually([&] { return !alive(pid); }, 5s));

  // Stopping when nothing runs is no error, so stop can be repeated.
  const RunResult none = run(options({"dashboard", "stop"}));
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.err, "lumetra-mcp: dashboard is not running\n");
}

TEST_F(DashboardCliTest, BareCommandOpensTheBrowserAndToleratesNone) {
  const std::string port = std::to_string(m_port);
  const RunResult first = run(options({"dashboard", "--port", port}));
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_THAT(first.err, HasSubstr("lumetra-mcp: dashboard started (PID "));
  const std::string url = fmt::format("http://127.0.0.1:{}", m_port);
  // The opener runs beside the command and may write its line only after the command has returned.
  EXPECT_TRUE(eventually([&] { return read_text(xdg_log()) == url + "\n"; }, 5s))
      << read_text(xdg_log());

  // The empty PATH leaves no opener to find. The dashboard is up regardless, so the exit code
  // stays 0 and the address is handed to the user in a second line.
  const RunResult second = run(options({"dashboard", "--port", port}, false));
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.err, fmt::format("lumetra-mcp: dashboard already running\n"
                                    "lumetra-mcp: could not open a browser automatically — "
                                    "visit {}\n",
                                    url));
}

// A dashboard started on a port of its own is the one opened by a later `dashboard`, whatever
// port that one would pick or is given.
TEST_F(DashboardCliTest, TheBrowserOpensTheDashboardThatRuns) {
  const RunResult started = run(options({"dashboard", "start", "--port", std::to_string(m_port)}));
  ASSERT_EQ(started.exit_code, 0) << started.err;
  ASSERT_TRUE(eventually([&] { return identity(m_port).is_object(); }, 10s));
  const std::string recorded = pid_text();
  const std::string url = fmt::format("http://127.0.0.1:{}", m_port);
  const std::string elsewhere = std::to_string(free_port());
  const std::vector<std::vector<std::string>> cases = {
      {"dashboard"}, {"ui", "--port", elsewhere}, {"dashboard", "start", "--port", elsewhere}};
  for (const auto& args : cases) {
    const std::string shown = fmt::format("{}", fmt::join(args, " "));
    // The opener appends, so a log left from the round before would make this one read two
    // addresses.
    fs::remove(xdg_log());
    RunOptions o = options(args);
    // The variable names the wrong port in all rounds, and two of them name it by option as well.
    // A command that believed either would open that port rather than the recorded one.
    o.env["LUMETRA_DASHBOARD_PORT"] = elsewhere;
    const RunResult again = run(o);
    EXPECT_EQ(again.exit_code, 0) << shown << "\n" << again.err;
    EXPECT_EQ(again.err, "lumetra-mcp: dashboard already running\n") << shown;
    // The cases have 1, 3 and 4 words. The one with 4 is `dashboard start`, which opens nothing,
    // so no address is awaited for it.
    if (args.size() != 4) {
      EXPECT_TRUE(eventually([&] { return read_text(xdg_log()) == url + "\n"; }, 5s))
          << shown << ": " << read_text(xdg_log());
    }
    // An unchanged record shows that no round started a second dashboard on the other port.
    EXPECT_EQ(pid_text(), recorded) << shown;
  }
  EXPECT_EQ(run(options({"dashboard", "stop"})).err, "lumetra-mcp: dashboard stopped\n");
}

// An opener that finds no browser (xdg-open on a headless session) is told to the user with
// the address to visit; one that stays running (a browser it runs in the foreground) is
// neither waited for nor stopped.
TEST_F(DashboardCliTest, ABrowserThatDidNotOpenGivesTheAddress) {
  const std::string port = std::to_string(m_port);
  const std::string url = fmt::format("http://127.0.0.1:{}", m_port);
  // This opener is found and runs, but reports failure through its exit status, unlike the empty
  // PATH above where there is nothing to run.
  m_temp.write("bin/xdg-open", "#!/bin/sh\necho \"xdg-open: no method available for opening "
                               "'$1'\" >&2\nexit 3\n");
  const RunResult failed = run(options({"dashboard", "--port", port}));
  ASSERT_EQ(failed.exit_code, 0) << failed.err;
  // Only the end is compared, because the dashboard is started by this same command and the line
  // about that, with its PID, comes first.
  EXPECT_THAT(failed.err,
              ::testing::EndsWith(fmt::format(
                  "lumetra-mcp: could not open a browser automatically — visit {}\n", url)));

  const fs::path pid_of_browser = m_temp.path() / "browser.pid";
  // exec lets sleep take over the shell's process, so the PID written by `$$` is that of the
  // program that stays running. sleep is named by its full path since PATH has only the fake
  // opener's folder.
  m_temp.write("bin/xdg-open", fmt::format("#!/bin/sh\necho $$ > '{}'\nexec /bin/sleep 60\n",
                                           pid_of_browser.string()));
  // The opener lasts 60 s, so a command that waited for it could not be back within 20 s.
  const auto begun = std::chrono::steady_clock::now();
  const RunResult running = run(options({"dashboard", "--port", port}));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 20s) << "the browser is not waited for";
  EXPECT_EQ(running.exit_code, 0);
  EXPECT_EQ(running.err, "lumetra-mcp: dashboard already running\n");
  ASSERT_TRUE(eventually([&] { return !read_text(pid_of_browser).empty(); }, 5s));
  const int browser = std::stoi(read_text(pid_of_browser));
  // It is killed right after this check, or it would linger for the rest of its 60 s.
  EXPECT_TRUE(alive(browser)) << "the opener's browser outlives the command";
  (void)send_signal(browser, SIGKILL);
}

TEST_F(DashboardCliTest, AdoptsAnUnrecordedDashboardOnThePort) {
  BackgroundProcess server(lumetra_binary(),
                           options({"dashboard", "serve", "--port", std::to_string(m_port)}));
  // Waiting for the answer first gives the check of the pid file its meaning: by then serve is
  // fully up and has still written none.
  ASSERT_TRUE(eventually([&] { return identity(m_port).is_object(); }, 10s));
  EXPECT_FALSE(fs::exists(pid_file())) << "serve itself records nothing";

  const RunResult adopted = run(options({"dashboard", "start", "--port", std::to_string(m_port)}));
  EXPECT_EQ(adopted.exit_code, 0) << adopted.err;
  EXPECT_EQ(adopted.err, "lumetra-mcp: dashboard already running\n");
  // The file now names a process that start did not launch, as the bare number and nothing more,
  // which lets the following stop find it.
  EXPECT_EQ(pid_text(), std::to_string(server.pid()));

  const RunResult stopped = run(options({"dashboard", "stop"}));
  EXPECT_EQ(stopped.err, "lumetra-mcp: dashboard stopped\n");
  EXPECT_NE(server.wait(5s), 0);
}

TEST_F(DashboardCliTest, RefusesAForeignServerAndNeverSignalsAStranger) {
  BackgroundProcess stranger("/bin/sleep", {.args = {"60"}});
  httplib::Server foreign;
  // The answer claims the right app and a live PID, so only a look at the process itself can tell
  // that it is a sleep. The handler holds body by reference: assigning to it further down changes
  // what the server sends, at a moment when no command is running.
  std::string body = json{{"app", "lumetra-mcp-dashboard"}, {"pid", stranger.pid()}}.dump();
  foreign.Get("/api/dashboard/identity", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
  // Binding before the thread starts means the port is already held when the first command probes
  // it.
  ASSERT_TRUE(foreign.bind_to_port("127.0.0.1", m_port));
  std::thread serving([&] { foreign.listen_after_bind(); });
  const std::string refusal = fmt::format(
      "lumetra-mcp: port {} is already in use by another process (not the dashboard)\n", m_port);

  // An identity answer naming a live process of another program is not ours.
  RunResult refused = run(options({"dashboard", "start", "--port", std::to_string(m_port)}));
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, refusal);
  EXPECT_FALSE(fs::exists(pid_file()));
  // Nor is a web page.
  body = "<html><body>someone else</body></html>";
  refused = run(options({"dashboard", "start", "--port", std::to_string(m_port)}));
  EXPECT_EQ(refused.err, refusal);
  EXPECT_FALSE(fs::exists(pid_file()));
  // The thread sits in listen_after_bind until stop is called, so the join has to come second.
  foreign.stop();
  serving.join();

  // A pid file naming that stranger: nothing is signalled, the file goes.
  m_temp.write("install/dashboard.pid", std::to_string(stranger.pid()));
  const RunResult stopped = run(options({"dashboard", "stop"}));
  EXPECT_EQ(stopped.exit_code, 0);
  EXPECT_EQ(stopped.err, "lumetra-mcp: dashboard is not running\n");
  EXPECT_FALSE(fs::exists(pid_file()));
  EXPECT_TRUE(alive(stranger.pid()));

  // Nor a program under our own file name that runs another command than `dashboard serve`.
  fs::create_directories(m_temp.path() / "bin");
  // A copy of sleep under this name passes a check of the program name alone; its command line,
  // just "60", is what gives it away.
  fs::copy_file("/bin/sleep", m_temp.path() / "bin" / "lumetra-mcp");
  BackgroundProcess namesake(m_temp.path() / "bin" / "lumetra-mcp", {.args = {"60"}});
  // Right after the launch the process may still bear the name of the program that launched it.
  // Going on too early would test a foreign name, the case already covered above.
  ASSERT_TRUE(eventually(
      [&] { return platform::process_program_name(namesake.pid()) == "lumetra-mcp"; }, 10s));
  m_temp.write("install/dashboard.pid", std::to_string(namesake.pid()));
  const RunResult not_ours = run(options({"dashboard", "stop"}));
  EXPECT_EQ(not_ours.err, "lumetra-mcp: dashboard is not running\n");
  EXPECT_TRUE(alive(namesake.pid()));
}

TEST_F(DashboardCliTest, AStaleOrReusedPidIsReplacedByANewStart) {
  BackgroundProcess stranger("/bin/sleep", {.args = {"60"}});
  // The first number is above the highest PID Linux hands out (4194304), so no process has it. The
  // second belongs to a live process of another program.
  for (const std::string& recorded : {std::string("999999999"), std::to_string(stranger.pid())}) {
    m_temp.write("install/dashboard.pid", recorded);
    const RunResult started =
        run(options({"dashboard", "start", "--port", std::to_string(m_port)}));
    ASSERT_EQ(started.exit_code, 0) << started.err;
    EXPECT_NE(pid_text(), recorded);
    EXPECT_EQ(started.err, fmt::format("lumetra-mcp: dashboard started (PID {})\n", pid_text()));
    ASSERT_TRUE(eventually([&] { return identity(m_port).is_object(); }, 10s));
    EXPECT_EQ(run(options({"dashboard", "stop"})).err, "lumetra-mcp: dashboard stopped\n");
    // The next round starts on the same port and would find the old dashboard answering if it had
    // not gone yet.
    ASSERT_TRUE(eventually([&] { return !identity(m_port).is_object(); }, 10s));
  }
  EXPECT_TRUE(alive(stranger.pid()));
}

TEST_F(DashboardCliTest, ServeOnATakenPortFailsWithTheBindError) {
  httplib::Server holder;
  // serve runs in the foreground, so the bind error reaches the command's own stderr and not the
  // log file.
  ASSERT_TRUE(holder.bind_to_port("127.0.0.1", m_port));
  const RunResult served = run(options({"dashboard", "serve", "--port", std::to_string(m_port)}));
  EXPECT_EQ(served.exit_code, 1);
  EXPECT_EQ(
      served.err,
      fmt::format("lumetra-mcp: failed to bind 127.0.0.1:{}: Address already in use\n", m_port));
}

// Starts at the same moment leave one dashboard: one starts it and says so once it answers,
// the others find it running, and the pid file names the one that serves, which `dashboard
// stop` then ends.
TEST_F(DashboardCliTest, StartsTogetherLeaveOneDashboard) {
  constexpr std::size_t k_starts = 4;
  // Built once and only read by the threads. It is declared before the futures and so destroyed
  // after them; as a future from std::async waits for its thread when destroyed, the reference
  // stays good even if the test leaves early.
  const RunOptions start = options({"dashboard", "start", "--port", std::to_string(m_port)});
  std::vector<std::future<RunResult>> running;
  for (std::size_t i = 0; i < k_starts; ++i) {
    running.push_back(std::async(std::launch::async, [&] { return run(start); }));
  }
  // Which of the starts wins is open, so the messages are compared without order but with their
  // counts: one "started" and three "already running".
  std::multiset<std::string> said;
  for (auto& result : running) {
    const RunResult ended = result.get();
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    EXPECT_EQ(ended.out, "");
    // A start that waited more than a second for the one before it says so first.
    std::string err = ended.err;
    // Cuts through the first newline. If there were none, find would give npos, npos + 1 wraps to
    // 0, nothing would be cut and the comparison below would show the whole text.
    if (err.starts_with("… waiting for another lumetra-mcp command (PID ")) {
      err.erase(0, err.find('\n') + 1);
    }
    said.insert(err);
  }
  ASSERT_TRUE(fs::exists(pid_file()));
  const int pid = std::stoi(pid_text());
  std::multiset<std::string> expected{
      fmt::format("lumetra-mcp: dashboard started (PID {})\n", pid)};
  for (std::size_t i = 1; i < k_starts; ++i) {
    expected.insert("lumetra-mcp: dashboard already running\n");
  }
  EXPECT_EQ(said, expected);
  // Started means answering, at once.
  EXPECT_EQ(identity(m_port).value("pid", 0), pid);

  const RunResult stopped = run(options({"dashboard", "stop"}));
  EXPECT_EQ(stopped.err, "lumetra-mcp: dashboard stopped\n");
  EXPECT_TRUE(eventually([&] { return !alive(pid); }, 10s));
  EXPECT_FALSE(identity(m_port).is_object()) << "no other dashboard serves the port";
}

// A listener that speaks no HTTP holds the port, so the probe finds nothing answering there:
// the child cannot bind and ends at once. The start fails with the child's own error (not
// one an earlier run left in the log) and records nothing.
TEST_F(DashboardCliTest, AChildThatEndsFailsTheStartWithItsCause) {
  m_temp.write("install/logs/dashboard-stderr.log", "lumetra-mcp: an error of an earlier run\n");
  httplib::Server silent; // bound and listening, never accepting
  ASSERT_TRUE(silent.bind_to_port("127.0.0.1", m_port));
  const RunResult started = run(options({"dashboard", "start", "--port", std::to_string(m_port)}));
  EXPECT_EQ(started.exit_code, 1);
  EXPECT_EQ(started.out, "");
  // The cause after the second colon is the line that `dashboard serve` prints on a taken port,
  // without its "lumetra-mcp: " prefix.
  EXPECT_EQ(started.err,
            fmt::format("lumetra-mcp: dashboard ended before it answered on port {0}: failed to "
                        "bind 127.0.0.1:{0}: Address already in use\n",
                        m_port));
  EXPECT_FALSE(fs::exists(pid_file()));
  EXPECT_EQ(run(options({"dashboard", "stop"})).err, "lumetra-mcp: dashboard is not running\n");
}

TEST_F(DashboardCliTest, PortComesFromTheVariableWhenNoneIsGiven) {
  RunOptions o = options({"dashboard", "start"});
  // A leading plus sign is accepted: "+8123" means port 8123.
  o.env["LUMETRA_DASHBOARD_PORT"] = "+" + std::to_string(m_port);
  const RunResult started = run(o);
  ASSERT_EQ(started.exit_code, 0) << started.err;
  EXPECT_TRUE(eventually([&] { return identity(m_port).is_object(); }, 10s));
}

} // namespace
} // namespace lumetra::test
