// Files in the user's home and our data folders that are not plain files, through the built
// binary: a FIFO, a link to /dev/zero, a 2 GiB sparse file and a folder at an editor
// configuration, a rule file, the pid file and state.json. Every command answers at once
// (nothing waits for a FIFO's writer or reads an endless device), names the file where it
// reports it, and leaves the file as it was.
#include "support/eventually.hpp"
#include "support/private_install.hpp"
#include "support/process.hpp"
#include "support/served_dashboard.hpp"
#include "support/standin_runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

struct SpecialKind {
  std::string name;
  std::function<void(const fs::path&)> make;
};

struct Place {
  std::string name;
  fs::path relative;      // under the test's temporary folder
  std::string reader;     // the command whose error line names it
  std::string setup_list; // the member of GET /api/setup whose row names it
};

const std::vector<SpecialKind>& kinds() {
  static const std::vector<SpecialKind> k = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"dev_zero_link", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"sparse_2gib",
       [](const fs::path& p) {
         { std::ofstream(p).put('{'); }
         fs::resize_file(p, 2ULL << 30U);
       }},
      {"folder", [](const fs::path& p) { fs::create_directories(p); }},
  };
  return k;
}

const std::vector<Place>& places() {
  static const std::vector<Place> p = {
      {"editor_config", "home/.cursor/mcp.json", "setup ides list", "ides"},
      {"rule_file", "home/.claude/CLAUDE.md", "setup rules list", "agentRules"},
      {"pid_file", "install/lumetra.pid", "", ""},
      {"state_json", "data/lumetra-mcp/update/state.json", "status", ""},
  };
  return p;
}

struct SpecialCase {
  const SpecialKind* kind;
  const Place* place;
};

std::vector<SpecialCase> special_cases() {
  std::vector<SpecialCase> cases;
  for (const SpecialKind& kind : kinds()) {
    for (const Place& place : places()) {
      cases.push_back({&kind, &place});
    }
  }
  return cases;
}

void PrintTo(const SpecialCase& c, std::ostream* os) {
  *os << c.kind->name << "_at_" << c.place->name;
}

// What identifies the entry as it was: its type, its link target and its size.
std::string fingerprint(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return "missing";
  }
  std::string print = std::to_string(info.st_mode) + "/" + std::to_string(info.st_size) + "/" +
                      std::to_string(info.st_mtim.tv_sec) + "." +
                      std::to_string(info.st_mtim.tv_nsec);
  if (S_ISLNK(info.st_mode)) {
    print += "->" + fs::read_symlink(path).string();
  }
  return print;
}

class SpecialFilesTest : public PrivateInstallTest,
                         public ::testing::WithParamInterface<SpecialCase> {
protected:
  void SetUp() override {
    fs::create_directories(home() / ".cursor");
    fs::create_directories(home() / ".claude");
    fs::create_directories(install());
    fs::create_directories(data() / "update");
    m_file = m_temp.path() / GetParam().place->relative;
    GetParam().kind->make(m_file);
    m_before = fingerprint(m_file);
  }

  RunOptions options(std::vector<std::string> args) const {
    return RunOptions{.args = std::move(args),
                      .env = install_env({{"XDG_CONFIG_HOME", (home() / ".config").string()},
                                          {"LUMETRA_PORT", std::to_string(free_port())}}),
                      .cwd = home(),
                      // A hang lasts for ever; a loaded machine gets room all the same.
                      .timeout = 10s};
  }

  fs::path m_file;
  std::string m_before;
};

TEST_P(SpecialFilesTest, CommandsAnswerAtOnceAndLeaveTheFileAlone) {
  const std::vector<std::string> commands[] = {
      {"setup", "ides", "list"}, {"setup", "rules", "list"}, {"status"}};
  for (const auto& args : commands) {
    std::string name;
    for (const std::string& arg : args) {
      name += (name.empty() ? "" : " ") + arg;
    }
    const auto started = Clock::now();
    const RunResult result = run_lumetra(options(args));
    ASSERT_FALSE(result.timed_out) << name << " hung";
    // A whole run of the program, start included; the bound leaves a sanitizer build on a
    // loaded machine room (a wait on the file shows at the hard limit above).
    EXPECT_LT(Clock::now() - started, 5s) << name;
    EXPECT_EQ(result.signal, 0) << name;
    if (name == GetParam().place->reader) {
      EXPECT_THAT(result.err, HasSubstr(m_file.string())) << name;
    }
    EXPECT_EQ(fingerprint(m_file), m_before) << name;
  }
}

TEST_P(SpecialFilesTest, DashboardSetupAnswersAtOnceAndLeavesTheFileAlone) {
  ServedDashboard dashboard(options({}));
  ASSERT_TRUE(dashboard.wait_until_ready());
  const auto started = Clock::now();
  const auto answer = dashboard.client().Get("/api/setup");
  ASSERT_TRUE(answer) << "no answer";
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(fingerprint(m_file), m_before);
  if (const std::string& list = GetParam().place->setup_list; !list.empty()) {
    const auto setup = nlohmann::json::parse(answer->body);
    std::string read_error;
    for (const auto& row : setup.at(list)) {
      if (row.contains("readError") && row.at("readError").is_string()) {
        read_error = row.at("readError");
      }
    }
    EXPECT_THAT(read_error, HasSubstr(m_file.string()));
  }
}

INSTANTIATE_TEST_SUITE_P(Special, SpecialFilesTest, ::testing::ValuesIn(special_cases()),
                         [](const auto& param_info) {
                           return param_info.param.kind->name + "_at_" +
                                  param_info.param.place->name;
                         });

} // namespace
} // namespace lumetra::test
