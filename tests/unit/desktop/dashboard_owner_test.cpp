/*
 * Checks, with real processes, how the program decides whose process listens on the dashboard
 * port. The fixture starts a listener with the system's Python or with a copy of it named
 * lumetra-mcp, waits until the port is taken, and then the test asks. dashboard_port_holder tells
 * whether the listener is the known child, runs below it, or is the sidecar serving as a
 * dashboard; leftover_dashboard looks for one whose program is gone. The rows of a test share one
 * port, so each row ends its processes and waits for the port before the next begins.
 */
#include "lib/dashboard_owner.hpp"

#include "net/page_proof.hpp"
#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace lumetra::desktop_lib {
namespace {

using namespace std::chrono_literals;

// A listener on 127.0.0.1:<argv[-1]> that never answers.
constexpr std::string_view k_listen_script = "import socket, sys, time\n"
                                             "s = socket.socket()\n"
                                             "s.bind(('127.0.0.1', int(sys.argv[-1])))\n"
                                             "s.listen()\n"
                                             "time.sleep(300)\n";

// Holds the port, the two files and the processes of one test. m_processes owns what was started,
// so clearing it is how a row gets rid of its listener.
class DashboardOwner : public test::TempDirTest {
protected:
  void SetUp() override {
    // Named dashboard because the copied interpreter takes its first argument as a script path: in
    // "dashboard serve --port P" it opens this file, and the script reads P as the last argument.
    m_script = m_temp.write("bin/dashboard", k_listen_script);
    // The lumetra-mcp beside the program: here a copy of the Python interpreter, so that
    // "lumetra-mcp dashboard serve --port P" runs the listener above as its own process.
    m_sidecar = m_temp.file("bin/lumetra-mcp");
    // A copy, not a link: Linux resolves a link when it records a process's executable, and the
    // listener would then appear as the system's Python.
    std::filesystem::copy_file(std::filesystem::canonical("/usr/bin/python3"), m_sidecar);
    ::chmod(m_sidecar.c_str(), 0755);
  }

  // Starts `program` with `args` (and `env`) in the bin folder.
  int start(const std::filesystem::path& program, std::vector<std::string> args,
            std::map<std::string, std::string> env = {}) {
    test::RunOptions options;
    options.args = std::move(args);
    options.env = std::move(env);
    // The relative script name dashboard is found only from this folder.
    options.cwd = m_temp.path() / "bin";
    m_processes.push_back(std::make_unique<test::BackgroundProcess>(program, options));
    return m_processes.back()->pid();
  }
  // Needed after each start, since Python takes a moment to bind, and asking earlier would find no
  // listener at all.
  void wait_for_listener() const {
    EXPECT_TRUE(
        test::eventually([&] { return platform::port_has_listener(m_port); }, test::k_event_wait));
  }

  std::uint16_t m_port = test::free_port();
  std::filesystem::path m_script;
  std::filesystem::path m_sidecar;
  std::vector<std::unique_ptr<test::BackgroundProcess>> m_processes;
};

// Every row has a listener; what varies is who runs it and which child the program believes it
// has. The last row shows that the sidecar's executable alone is not enough: its arguments must be
// those of a dashboard.
TEST_F(DashboardOwner, OnlyTheChildOrAnAdoptedDashboardOfOursHoldsThePort) {
  enum class Child { Listener, Unrelated, None };
  struct Case {
    const char* name;
    bool sidecar; // run by the lumetra-mcp beside the program, else by the system's Python
    std::vector<std::string> args;
    Child child;
    bool ours;
  };
  const std::string port = std::to_string(m_port);
  const std::string script = m_script.string();
  // The trailing "; true" gives the shell something to do afterwards, so it stays as the parent
  // instead of replacing itself with Python. The listener is then a descendant of the child, not
  // the child itself.
  const std::string below = "/usr/bin/python3 '" + script + "' " + port + "; true";
  const std::vector<Case> cases = {
      {"the child itself", false, {script, port}, Child::Listener, true},
      {"below the child", false, {"-c", below}, Child::Listener, true},
      {"a foreign server beside the child", false, {script, port}, Child::Unrelated, false},
      {"a foreign server, no child", false, {script, port}, Child::None, false},
      {"an adopted dashboard", true, {"dashboard", "serve", "--port", port}, Child::None, true},
      {"the sidecar program, not a dashboard", true, {"dashboard", "x", port}, Child::None, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A first argument of -c marks the row that needs a shell; the other rows without the sidecar
    // run Python directly.
    const std::filesystem::path program =
        c.sidecar ? m_sidecar : (c.args[0] == "-c" ? "/bin/sh" : "/usr/bin/python3");
    const int pid = start(program, c.args);
    wait_for_listener();
    // Starts without a child, which is the state when the program has adopted a dashboard it did
    // not start.
    DashboardIdentity identity{m_port, std::nullopt, m_sidecar};
    if (c.child == Child::Listener) {
      identity.child = pid;
    } else if (c.child == Child::Unrelated) {
      // A living child that has nothing to do with the port, so having some child must not make
      // the listener ours.
      identity.child = start("/bin/sleep", {"300"});
    }
    const DashboardPortHolder holder = dashboard_port_holder(identity);
    EXPECT_EQ(holder.ours, c.ours);
    // Must stop the test on failure, because the PID is read from it just below.
    ASSERT_TRUE(holder.listener.has_value());
    if (!c.ours) {
      EXPECT_EQ(foreign_holder_text(m_port, holder), "another program holds the dashboard port " +
                                                         port + " (PID " +
                                                         std::to_string(*holder.listener) + ")");
    }
    // The next row binds the same port, and its listener would fail to start while this one still
    // holds it.
    m_processes.clear();
    EXPECT_TRUE(
        test::eventually([&] { return !platform::port_has_listener(m_port); }, test::k_event_wait));
  }
}

// Only a dashboard that a program like this one started for itself, and that outlived it, is
// a leftover to end: never the command line's dashboard, nor the child of a program of ours
// that still runs, nor another program.
TEST_F(DashboardOwner, ALeftoverIsOurOwnDashboardWhoseProgramIsGone) {
  struct Case {
    const char* name;
    bool sidecar;
    bool keyed; // started with the page key in its environment
    // The executable that counts as "a program of ours" when the dashboard's parent is looked at.
    std::filesystem::path own_program;
    bool leftover;
  };
  const std::filesystem::path other_program = "/usr/bin/true";
  // The listeners are started by this test, so naming its own executable makes their parent a
  // running program of ours. With /usr/bin/true instead, the parent is some other program, as
  // after ours has ended.
  const std::filesystem::path this_program = std::filesystem::read_symlink("/proc/self/exe");
  const std::vector<Case> cases = {
      {"left by a program that ended", true, true, other_program, true},
      {"the command line's dashboard", true, false, other_program, false},
      {"the child of a program of ours that runs", true, true, this_program, false},
      {"another program with the key", false, true, other_program, false},
  };
  const std::string port = std::to_string(m_port);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env;
    if (c.keyed) {
      // The variable marks a dashboard started by a program like this one; the command line's
      // dashboard lacks it.
      env[std::string(net::page_proof::k_key_variable)] = std::string(64, 'a');
    }
    const int pid = c.sidecar ? start(m_sidecar, {"dashboard", "serve", "--port", port}, env)
                              : start("/usr/bin/python3", {m_script.string(), port}, env);
    wait_for_listener();
    const auto leftover = leftover_dashboard(m_port, m_sidecar, c.own_program);
    EXPECT_EQ(leftover.has_value(), c.leftover);
    if (leftover) {
      // The sidecar copy listens itself, so the PID found must be the one started here.
      EXPECT_EQ(leftover->pid(), pid);
    }
    m_processes.clear();
    EXPECT_TRUE(
        test::eventually([&] { return !platform::port_has_listener(m_port); }, test::k_event_wait));
  }
  // With the last listener gone there is nothing to end, even for the arguments that found a
  // leftover in the first row.
  EXPECT_FALSE(leftover_dashboard(m_port, m_sidecar, other_program).has_value()) << "nobody";
}

// A free port gives neither an owner nor a PID, and the text then leaves out the PID part instead
// of printing an empty one.
TEST_F(DashboardOwner, NobodyListeningIsNotOurs) {
  const DashboardPortHolder holder = dashboard_port_holder({m_port, std::nullopt, m_sidecar});
  EXPECT_FALSE(holder.ours);
  EXPECT_FALSE(holder.listener.has_value());
  EXPECT_EQ(foreign_holder_text(m_port, holder),
            "another program holds the dashboard port " + std::to_string(m_port));
}

} // namespace
} // namespace lumetra::desktop_lib
