// Another account of the machine (uid 65534) against this user's install, through the built
// binary: nothing of ours trusts, serves or sends to it, and this user is still answered.
#include "service_control_fixture.hpp"
#include "support/other_account.hpp"
#include "update_service_fixture.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using json = nlohmann::json;

class OtherAccountTest : public ServiceControlTest {
protected:
  void SetUp() override {
    if (!can_run_as_other_account()) {
      GTEST_SKIP() << "this machine does not let the tests run a program as uid 65534";
    }
    ServiceControlTest::SetUp();
    // The other account may pass through the test's folder, and write in a folder of its own.
    fs::permissions(m_temp.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directories(other_folder());
    ASSERT_EQ(::chown(other_folder().c_str(), k_other_uid, k_other_uid), 0);
  }
  fs::path other_folder() const { return m_temp.path() / "other"; }
  fs::path received_file() const { return other_folder() / "received"; }

  RunOptions dashboard_options(std::vector<std::string> args) const {
    RunOptions o = options(std::move(args));
    o.env["PATH"] = (m_temp.path() / "nothing").string();
    return o;
  }
};

// Every route kind of the dashboard, identity and a page file among them: refused to the other
// account before any handler runs, and answered to this user.
TEST_F(OtherAccountTest, TheDashboardServesThisUserAloneWhateverHostAndOriginTheOtherSends) {
  const std::uint16_t dashboard = free_port();
  const RunResult started =
      run(dashboard_options({"dashboard", "start", "--port", std::to_string(dashboard)}));
  ASSERT_EQ(started.exit_code, 0) << started.err;
  const fs::path secret = home() / "private";
  fs::create_directories(secret);
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
    int own_status; // what this user is answered
  };
  const std::vector<Case> cases = {
      {"identity", "GET", "/api/dashboard/identity", "", 200},
      {"a page file", "GET", "/app.js", "", 200},
      {"the page", "GET", "/", "", 200},
      {"a path probe", "GET", "/api/path-info?path=" + secret.string(), "", 200},
      {"a repository registered", "POST", "/api/repos", json{{"path", secret}}.dump(), 0},
      {"agent rules written", "POST", "/api/setup/agent-rules/claude", "{}", 0},
      {"the autostart enabled", "POST", "/api/service/enable", "{}", 0},
      {"the service stopped", "POST", "/api/service/stop", "{}", 0},
      {"a repository removed", "DELETE", "/api/repos/x", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult refused = send_as(true, dashboard, c.method, c.target, c.body);
    ASSERT_EQ(refused.exit_code, 0) << refused.err;
    EXPECT_EQ(refused.out.substr(0, refused.out.find('\n')), "403");
    const json answer = json::parse(refused.out.substr(refused.out.find('\n') + 1), nullptr, false);
    EXPECT_EQ(answer.value("error", ""), "forbidden_user") << refused.out;
    EXPECT_THAT(answer.value("message", ""), HasSubstr("user it runs for"));
    if (c.own_status != 0) {
      const RunResult own = send_as(false, dashboard, c.method, c.target, c.body);
      EXPECT_EQ(own.out.substr(0, own.out.find('\n')), std::to_string(c.own_status)) << own.out;
    }
  }
  // None of the refused requests reached a handler.
  EXPECT_FALSE(fs::exists(home() / ".claude" / "CLAUDE.md"));
  EXPECT_FALSE(fs::exists(home() / ".config" / "systemd" / "user" / "lumetra-mcp.service"));
  EXPECT_EQ(run(dashboard_options({"dashboard", "stop"})).exit_code, 0);
}

// Another account's server on the service port, answering as a ready runtime of this
// launcher's version: every command and the dashboard say who holds the port, offer the way
// out, and send it nothing.
TEST_F(OtherAccountTest, AnotherAccountsListenerOnTheServicePortIsNeverThisUsersService) {
  OtherAccountServer other(m_port, "4.7.0", received_file());
  ASSERT_TRUE(other.listening());
  const std::string held =
      fmt::format("port {} is held by another user's process (uid {})", m_port, k_other_uid);
  fs::create_directories(home() / "private");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"start"}, 1, held + "; start it on another port with `lumetra-mcp start --port <port>`"},
      {{"status"}, 0, held},
      {{"status", "--json"}, 0, "\"port_held\": \"" + held + "; start it on another port"},
      {{"repos", "add", (home() / "private").string()}, 1, held},
      {{"stop"}, 1, held},
      {{"restart"}, 1, held},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const RunResult result = run(c.args);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.out << result.err;
    EXPECT_THAT(result.out + result.err, HasSubstr(c.says));
    EXPECT_THAT(result.out + result.err, testing::Not(HasSubstr("already running")));
  }
  // The dashboard tells no running service and asks the other account nothing.
  const std::uint16_t dashboard = free_port();
  ASSERT_EQ(
      run(dashboard_options({"dashboard", "start", "--port", std::to_string(dashboard)})).exit_code,
      0);
  const RunResult service = send_as(false, dashboard, "GET", "/api/service");
  EXPECT_THAT(service.out, HasSubstr("\"status\":\"stopped\"")) << service.out;
  const RunResult repos = send_as(false, dashboard, "GET", "/api/repos");
  EXPECT_THAT(repos.out, testing::Not(HasSubstr("ready"))) << repos.out;
  EXPECT_EQ(run(dashboard_options({"dashboard", "stop"})).exit_code, 0);
  EXPECT_EQ(other.received(), "");
  EXPECT_EQ(runtime_starts(), 0U);
}

// The runtime crashes and, while its supervisor waits to start it again, another account
// takes the port: the service says in its log who holds it, and once it is stopped `status`
// says so; the other account is sent nothing.
TEST_F(OtherAccountTest, APortTakenWhileTheRuntimeRestartsIsToldAsTheOtherAccounts) {
  write_faults(faults_file(), {{"crash_after_ready_ms", 500}, {"crash_exit_code", 3}});
  RunOptions start = options({"start"});
  start.env["LUMETRA_MCP_TEST_BACKOFF_BASE_MS"] = "3000";
  const RunResult started = run(start);
  ASSERT_EQ(started.exit_code, 0) << started.err;
  const auto supervisor = service_pid();
  ASSERT_TRUE(supervisor);
  const fs::path log = install() / "logs" / "stderr.log";
  // Held still while the other account takes the port, so that the restart comes after it.
  ASSERT_TRUE(eventually([&] { return read_text(log).find("runtime ended") != std::string::npos; },
                         k_event_wait));
  ASSERT_TRUE(send_signal(*supervisor, SIGSTOP));
  OtherAccountServer other(m_port, "4.7.0", received_file());
  ASSERT_TRUE(send_signal(*supervisor, SIGCONT));
  ASSERT_TRUE(other.listening());
  const std::string held =
      fmt::format("port {} is held by another user's process (uid {})", m_port, k_other_uid);
  EXPECT_TRUE(
      eventually([&] { return read_text(log).find(held) != std::string::npos; }, k_event_wait))
      << read_text(log);
  EXPECT_EQ(run({"stop"}).exit_code, 0);
  const RunResult status = run({"status"});
  EXPECT_THAT(status.out, HasSubstr(held));
  EXPECT_THAT(status.out, testing::Not(HasSubstr("running")));
  EXPECT_EQ(other.received(), "");
}

// An install folder or data folder that another account owns, or that any account may write
// in, is not used: the command names the folder, its owner and mode and the fix, and writes
// nothing in it.
TEST_F(OtherAccountTest, AFolderOfOursThatAnotherAccountOwnsOrMayWriteIsNotUsed) {
  struct Case {
    const char* name;
    fs::path folder;
    unsigned owner;
    fs::perms mode;
    std::string fix;
  };
  const std::vector<Case> cases = {
      {"a foreign data folder", data(), k_other_uid, fs::perms::all, "remove it, or make it yours"},
      {"a foreign install folder", install(), k_other_uid, fs::perms::owner_all, "remove it"},
      {"a world-writable data folder", data(), 0, fs::perms::all, "`chmod 700 " + data().string()},
      {"a group-writable install folder", install(), 0,
       fs::perms::owner_all | fs::perms::group_write | fs::perms::group_exec,
       "`chmod 700 " + install().string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    fs::remove_all(install());
    fs::create_directories(c.folder);
    fs::permissions(c.folder, c.mode);
    ASSERT_EQ(::chown(c.folder.c_str(), c.owner, c.owner), 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"start"}, std::vector<std::string>{"status"}}) {
      const RunResult result = run(args);
      EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
      struct stat facts {};
      ASSERT_EQ(::stat(c.folder.c_str(), &facts), 0);
      EXPECT_THAT(result.err,
                  HasSubstr(fmt::format("{} is owned by uid {} with mode {:04o}", c.folder.string(),
                                        c.owner, facts.st_mode & 07777U)));
      EXPECT_THAT(result.err, HasSubstr(c.fix));
    }
    EXPECT_TRUE(fs::is_empty(c.folder)) << "written into " << c.folder;
    EXPECT_EQ(runtime_starts(), 0U);
  }
}

class OtherAccountActivationTest : public UpdateServiceTest {
protected:
  void SetUp() override {
    if (!can_run_as_other_account()) {
      GTEST_SKIP() << "this machine does not let the tests run a program as uid 65534";
    }
    UpdateServiceTest::SetUp();
    fs::permissions(m_temp.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directories(m_temp.path() / "other");
    ASSERT_EQ(::chown((m_temp.path() / "other").c_str(), k_other_uid, k_other_uid), 0);
  }
};

// A staged release that never reports ready, and another account that takes the port as it
// starts and answers as that release, ready: the validation is not fooled, and rolls back.
TEST_F(OtherAccountActivationTest, AHealthAnswerOfAnotherAccountCommitsNoRelease) {
  write_faults(faults_file(),
               {{"versions", {{"2.0.0", {{"never_ready", true}, {"listen_after_ms", 600000}}}}}});
  auto serve = serve_on_first_release();
  publish_standin(m_site, "2.0.0", {.sequence = 2});
  ASSERT_TRUE(eventually([&] { return starts_of("2.0.0") > 0; }, k_event_wait)) << notices();
  OtherAccountServer other(m_port, "2.0.0", m_temp.path() / "other" / "received");
  ASSERT_TRUE(other.listening());
  ASSERT_TRUE(eventually(
      [&] {
        const runtime::UpdateState now = state();
        return now.last_failure && now.last_failure->version == "2.0.0";
      },
      k_event_wait))
      << notices();
  const runtime::UpdateState after = state();
  EXPECT_NE(runtime::json_text(after.phase), "updated");
  ASSERT_TRUE(after.last_known_good);
  EXPECT_EQ(after.last_known_good->version, "1.0.0");
  EXPECT_EQ(runtime::json_text(after.phase), "rolled_back");
  EXPECT_THAT(after.last_error.value_or(""),
              HasSubstr(fmt::format("port {} is held by another user's process (uid {})", m_port,
                                    k_other_uid)));
  EXPECT_EQ(other.received(), "");
}

} // namespace
} // namespace lumetra::test
