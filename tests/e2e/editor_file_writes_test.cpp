// How `setup ides configure`, `setup rules` and `setup skills` replace a user's file while
// other things happen, through the built binary: a kill in the middle of the write leaves no
// temporary file behind, and a save made by another program while the file is being edited is
// kept or reported, never lost.
// (The shapes of a file that a write must keep are rows of editor_files_cli_test.cpp.)

#include "platform/file_lock.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* k_refused = "lumetra-mcp: failed to configure Cursor: ";
constexpr const char* k_our_url = "http://127.0.0.1:8585";

class EditorFileWritesTest : public TempDirTest {
protected:
  void SetUp() override { fs::create_directories(project()); }
  [[nodiscard]] fs::path home() const { return m_temp.path() / "home"; }
  [[nodiscard]] fs::path project() const { return m_temp.path() / "project"; }
  // Cursor's file in the home folder, a JSON file with its servers under "mcpServers".
  [[nodiscard]] fs::path config() const { return home() / ".cursor" / "mcp.json"; }

  [[nodiscard]] RunOptions configure_options() const {
    return options({"setup", "ides", "configure", "cursor"});
  }
  [[nodiscard]] RunOptions options(std::vector<std::string> args) const {
    return RunOptions{.args = std::move(args),
                      .env = {{"HOME", home().string()},
                              {"XDG_CONFIG_HOME", (home() / ".config").string()},
                              {"XDG_DATA_HOME", (m_temp.path() / "data").string()}},
                      .unset = {"APPDATA", "USERPROFILE"},
                      .cwd = project()};
  }
  // The names in the file's folder, or in `folder`.
  [[nodiscard]] std::vector<std::string> folder_names(fs::path folder = {}) const {
    std::vector<std::string> names;
    for (const auto& entry :
         fs::directory_iterator(folder.empty() ? config().parent_path() : folder)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

// ---- a kill during the write ----------------------------------------------------------------

TEST_F(EditorFileWritesTest, AKillDuringTheWriteLeavesNoTemporaryFile) {
  const std::string text = fmt::format("{{\"notes\": \"{}\"}}\n", std::string(4 << 20, 'n'));
  const fs::path file = m_temp.write("home/.cursor/mcp.json", text);
  // A file size limit far below the new content: the system kills the program (SIGXFSZ) in
  // the middle of writing it.
  RunOptions options = configure_options();
  options.args.insert(
      options.args.begin(),
      {"-c", "ulimit -c 0; ulimit -f 1024; exec \"$0\" \"$@\"", lumetra_binary().string()});
  const RunResult run = run_process("/bin/sh", options);
  EXPECT_EQ(run.signal, SIGXFSZ) << run.err;
  EXPECT_EQ(folder_names(), std::vector<std::string>{"mcp.json"});
  EXPECT_TRUE(read_text(file) == text) << "the file was changed";
}

// ---- a save by another program while configure runs ------------------------------------------

// The state of process `pid` as /proc/<pid>/stat tells it ('T' stopped, 'Z' ended and not yet
// waited for), '?' when it cannot be read.
char process_state(int pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  std::getline(stat, line);
  const auto end_of_name = line.rfind(')');
  if (end_of_name == std::string::npos || line.size() <= end_of_name + 2) {
    return '?';
  }
  return line[end_of_name + 2];
}

bool is_stopped(int pid) {
  return process_state(pid) == 'T';
}

// True when process `pid` waits for a lock that another holds: a waiter's line of /proc/locks
// ("2: -> FLOCK  ADVISORY  WRITE <pid> ...").
bool is_waiting_for_a_lock(int pid) {
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream words(line);
    const std::vector<std::string> fields{std::istream_iterator<std::string>(words), {}};
    if (fields.size() > 5 && fields[1] == "->" && fields[5] == std::to_string(pid)) {
      return true;
    }
  }
  return false;
}

// Where the program stops in its write, until it is continued, for the test to save the file
// as an editor would: before the last check that the file is as it was read, or after it, right
// before the file is put in place.
struct SavePoint {
  const char* name;
  const char* variable; // the test switch that stops it there
};

class EditorSaveMeanwhileTest : public EditorFileWritesTest,
                                public ::testing::WithParamInterface<SavePoint> {
protected:
  [[nodiscard]] RunOptions stopping(RunOptions options) const {
    options.env[GetParam().variable] = "1";
    return options;
  }
};

// Saves `text` as an editor does: a new file renamed over the old one.
void save_as_an_editor(const TempDir& temp, const fs::path& file, const std::string& text) {
  const fs::path saved = temp.write("saved-by-editor", text);
  fs::rename(saved, file);
}

// The edit starts over from each save it meets, a few times; a file saved at every try is
// reported, never replaced.
TEST_P(EditorSaveMeanwhileTest, ASaveDuringTheEditIsKeptOrReportedWhenEveryTryMeetsOne) {
  constexpr int k_tries = 5;
  struct Case {
    const char* name;
    int saves; // the editor saves at each of the first `saves` tries
  };
  const std::string first = "{\"mcpServers\": {\"mine\": {\"url\": \"http://example.test/1\"}}}\n";
  auto save_number = [](int n) {
    return fmt::format("{{\"editor\": \"save {}\", \"mcpServers\": {{\"mine\": {{\"url\": "
                       "\"http://example.test/2\"}}}}}}\n",
                       n);
  };
  for (const Case c : {Case{"once", 1}, Case{"at all but the last try", k_tries - 1},
                       Case{"at every try", k_tries}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home());
    const fs::path file = m_temp.write("home/.cursor/mcp.json", first);
    // The program stops before each rename, until it is continued.
    RunOptions options = stopping(configure_options());
    options.stderr_file = m_temp.path() / fmt::format("stderr-{}", c.saves);
    BackgroundProcess configure(lumetra_binary(), options);
    for (int stop = 0; stop < std::min(c.saves + 1, k_tries); ++stop) {
      ASSERT_TRUE(eventually([&] { return is_stopped(configure.pid()); }, k_event_wait));
      if (stop < c.saves) {
        save_as_an_editor(m_temp, file, save_number(stop));
      }
      ASSERT_TRUE(send_signal(configure.pid(), SIGCONT));
    }
    const int exit_code = configure.wait(30s);
    const std::string err = read_text(options.stderr_file);
    const std::string after = read_text(file);
    if (c.saves < k_tries) {
      EXPECT_EQ(exit_code, 0) << err;
      EXPECT_NE(after.find(fmt::format("\"editor\": \"save {}\"", c.saves - 1)), std::string::npos)
          << after;
      EXPECT_NE(after.find("http://example.test/2"), std::string::npos) << after;
      EXPECT_NE(after.find(k_our_url), std::string::npos) << after;
    } else {
      EXPECT_EQ(exit_code, 1);
      EXPECT_EQ(err, fmt::format("{}{} changed while it was being edited; nothing was written\n",
                                 k_refused, file.string()));
      EXPECT_EQ(after, save_number(k_tries - 1));
    }
  }
}

// A save in place of the same size, within the same second, leaves the file's stamp as it
// was on a file system with whole-second times: its bytes still tell the change.
TEST_P(EditorSaveMeanwhileTest, ASameSizeSaveInPlaceWithinTheSecondIsKept) {
  const std::string first = "{\"editor\": \"aaaa\", \"mcpServers\": {}}\n";
  const std::string saved = "{\"editor\": \"bbbb\", \"mcpServers\": {}}\n";
  const fs::path file = m_temp.write("home/.cursor/mcp.json", first);
  RunOptions options = stopping(configure_options());
  options.stderr_file = m_temp.path() / "stderr";
  BackgroundProcess configure(lumetra_binary(), options);
  ASSERT_TRUE(eventually([&] { return is_stopped(configure.pid()); }, k_event_wait));
  const auto modified = fs::last_write_time(file);
  std::ofstream(file, std::ios::in | std::ios::out | std::ios::binary) << saved;
  fs::last_write_time(file, modified); // the time that a whole-second clock shows
  ASSERT_TRUE(send_signal(configure.pid(), SIGCONT));
  ASSERT_TRUE(eventually([&] { return is_stopped(configure.pid()); }, k_event_wait));
  ASSERT_TRUE(send_signal(configure.pid(), SIGCONT));
  EXPECT_EQ(configure.wait(30s), 0) << read_text(options.stderr_file);
  const std::string after = read_text(file);
  EXPECT_NE(after.find("bbbb"), std::string::npos) << after;
  EXPECT_NE(after.find(k_our_url), std::string::npos) << after;
}

// One write has put its file in place and set aside a save made just before, to put it back;
// a second write that comes in then must not take the first one's file for the version it
// edits, or the save set aside is dropped when the first puts it back.
TEST_F(EditorFileWritesTest, ASaveSetAsideIsKeptWhenASecondWriteComesIn) {
  const fs::path file = m_temp.write("home/.cursor/mcp.json", "{\"mcpServers\": {}}\n");
  RunOptions first = configure_options();
  first.env["LUMETRA_MCP_TEST_STOP_AFTER_CHECK"] = "1";
  first.env["LUMETRA_MCP_TEST_STOP_AFTER_EXCHANGE"] = "1";
  first.stderr_file = m_temp.path() / "stderr-configure";
  BackgroundProcess configure(lumetra_binary(), first);
  ASSERT_TRUE(eventually([&] { return is_stopped(configure.pid()); }, k_event_wait));
  save_as_an_editor(m_temp, file, "{\"editor\": \"saved\", \"mcpServers\": {}}\n");
  ASSERT_TRUE(send_signal(configure.pid(), SIGCONT));
  // Stopped again with the save set aside and its own file in the file's place.
  ASSERT_TRUE(eventually([&] { return is_stopped(configure.pid()); }, k_event_wait));

  RunOptions second = options({"setup", "ides", "remove", "cursor"});
  second.stderr_file = m_temp.path() / "stderr-remove";
  BackgroundProcess remove(lumetra_binary(), second);
  // It either writes now or waits for its turn.
  ASSERT_TRUE(eventually(
      [&] { return process_state(remove.pid()) == 'Z' || is_waiting_for_a_lock(remove.pid()); },
      k_event_wait));
  // The first goes on, through the stops of the tries it starts over.
  ASSERT_TRUE(eventually(
      [&] {
        const char state = process_state(configure.pid());
        if (state == 'T') {
          (void)send_signal(configure.pid(), SIGCONT);
        }
        return state == 'Z';
      },
      k_event_wait));
  EXPECT_EQ(configure.wait(30s), 0) << read_text(first.stderr_file);
  EXPECT_EQ(remove.wait(30s), 0) << read_text(second.stderr_file);
  const std::string after = read_text(file);
  EXPECT_NE(after.find("\"editor\": \"saved\""), std::string::npos) << after;
  EXPECT_EQ(folder_names(), std::vector<std::string>{"mcp.json"});
}

// A write waits for its turn while another write of ours is putting a file in place in the
// same folder; one whose turn does not come within its bound leaves the file and says why.
TEST_F(EditorFileWritesTest, AWriteWhoseTurnDoesNotComeLeavesTheFileAndSaysWhy) {
  const std::string before = "{\"mcpServers\": {}}\n";
  const fs::path file = m_temp.write("home/.cursor/mcp.json", before);
  auto held = platform::FileLock::open_folder(file.parent_path());
  ASSERT_TRUE(held && held->try_lock().value_or(false));
  const RunResult run = run_lumetra(configure_options());
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err,
            fmt::format("{}cannot write {}: another write in {} (process {}) has not "
                        "ended in 10 s; it was left unchanged; run the command again "
                        "once that one has ended\n",
                        k_refused, file.string(), file.parent_path().string(), ::getpid()));
  EXPECT_EQ(read_text(file), before);
  EXPECT_EQ(folder_names(), std::vector<std::string>{"mcp.json"});
}

// ---- a save by another program while a rule or skill is written ------------------------------

TEST_P(EditorSaveMeanwhileTest, ASaveDuringARuleOrSkillWriteIsKeptOrReported) {
  const std::string mine = "# mine\n";
  const std::string saved = "# mine\nsaved meanwhile\n";
  const std::string marker = "MCP-First Discovery Policy (Lumetra)";
  const fs::path rules = home() / ".claude" / "CLAUDE.md";
  const fs::path skill = home() / ".claude" / "skills" / "lumetra-mcp" / "SKILL.md";
  // The policy block as enabling writes it.
  m_temp.write("home/.claude/CLAUDE.md", mine);
  ASSERT_EQ(run_lumetra(options({"setup", "rules", "enable", "claude"})).exit_code, 0);
  const std::string block = read_text(rules).substr(mine.size());
  ASSERT_NE(block.find(marker), std::string::npos);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    fs::path file;
    std::optional<std::string> before; // none: no file
    std::string save;                  // what the user saves when the program first stops
    int stops;                         // the times the program stops before a rename
    int exit_code;
    std::string out; // {file} stands for the file's path
    std::string err;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"rule enabled",
       {"setup", "rules", "enable", "claude"},
       rules,
       mine,
       saved,
       2,
       0,
       "  Enabled Lumetra-first policy: {file}\n",
       "",
       saved + block},
      {"rule disabled",
       {"setup", "rules", "disable", "claude"},
       rules,
       mine + block,
       saved + block,
       2,
       0,
       "  Removed Lumetra-first policy: {file}\n",
       "",
       saved},
      {"skill forced over a file saved meanwhile",
       {"setup", "skills", "install", "claude-code", "--force"},
       skill,
       "old skill\n",
       "my skill\n",
       1,
       1,
       "",
       "lumetra-mcp: {file} changed while it was being edited; nothing was written\n",
       "my skill\n"},
      {"skill installed where one is saved meanwhile",
       {"setup", "skills", "install", "claude-code"},
       skill,
       std::nullopt,
       "my skill\n",
       1,
       0,
       "  Kept {file}: it is not the skill file this program writes (--force replaces it)\n",
       "",
       "my skill\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home());
    fs::create_directories(c.file.parent_path());
    if (c.before) {
      m_temp.write(fs::relative(c.file, m_temp.path()).string(), *c.before);
    }
    RunOptions run = stopping(options(c.args));
    run.stderr_file = m_temp.path() / fmt::format("stderr-{}", &c - cases.data());
    BackgroundProcess command(lumetra_binary(), run);
    for (int stop = 0; stop < c.stops; ++stop) {
      ASSERT_TRUE(eventually([&] { return is_stopped(command.pid()); }, k_event_wait));
      if (stop == 0) {
        save_as_an_editor(m_temp, c.file, c.save);
      }
      ASSERT_TRUE(send_signal(command.pid(), SIGCONT));
    }
    const auto with_file = [&](std::string text) {
      const auto at = text.find("{file}");
      return at == std::string::npos ? text : text.replace(at, 6, c.file.string());
    };
    if (!c.out.empty()) {
      EXPECT_EQ(command.read_line(30s).value_or("") + "\n", with_file(c.out));
    }
    EXPECT_EQ(command.wait(30s), c.exit_code);
    EXPECT_EQ(read_text(run.stderr_file), with_file(c.err));
    EXPECT_EQ(read_text(c.file), c.after);
    EXPECT_EQ(folder_names(c.file.parent_path()),
              std::vector<std::string>{c.file.filename().string()});
  }
}

INSTANTIATE_TEST_SUITE_P(
    SavedMeanwhile, EditorSaveMeanwhileTest,
    ::testing::Values(SavePoint{"BeforeTheCheck", "LUMETRA_MCP_TEST_STOP_BEFORE_CHECK"},
                      SavePoint{"AfterTheCheck", "LUMETRA_MCP_TEST_STOP_AFTER_CHECK"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace
} // namespace lumetra::test
