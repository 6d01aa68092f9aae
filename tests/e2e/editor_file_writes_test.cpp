// How `setup ides configure` replaces an editor's file, through the built binary: what the
// program could not read back is never written, the file keeps its owner and its one
// identity, a kill leaves no temporary file behind, and a save made by another program while
// the file is being edited is kept or reported, never lost.

#include "platform/process.hpp"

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
#include <string>
#include <vector>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* k_configured = "  Configured Cursor\n";
constexpr const char* k_refused = "lumetra-mcp: failed to configure Cursor: ";
constexpr const char* k_our_url = "http://127.0.0.1:8585";
constexpr uid_t k_nobody = 65534;

class EditorFileWritesTest : public TempDirTest {
protected:
  void SetUp() override { fs::create_directories(project()); }
  [[nodiscard]] fs::path home() const { return m_temp.path() / "home"; }
  [[nodiscard]] fs::path project() const { return m_temp.path() / "project"; }
  // Cursor's file in the home folder, a JSON file with its servers under "mcpServers".
  [[nodiscard]] fs::path config() const { return home() / ".cursor" / "mcp.json"; }

  [[nodiscard]] RunOptions configure_options() const {
    return RunOptions{.args = {"setup", "ides", "configure", "cursor"},
                      .env = {{"HOME", home().string()},
                              {"XDG_CONFIG_HOME", (home() / ".config").string()},
                              {"XDG_DATA_HOME", (m_temp.path() / "data").string()}},
                      .unset = {"APPDATA", "USERPROFILE"},
                      .cwd = project()};
  }
  // The names in the file's folder.
  [[nodiscard]] std::vector<std::string> folder_names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(config().parent_path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

// A one-line document whose pretty form (one array element a line) passes 16 MiB, while the
// document itself is well under it.
std::string one_line_document_over_the_limit_when_pretty() {
  std::string text = R"({"mcpServers":{},"samples":[0)";
  for (int i = 1; i < 3'000'000; ++i) {
    text += ",0";
  }
  return text + "]}";
}

// An id no process has: that of a child that ended and was reaped.
platform::Pid id_of_an_ended_process() {
  platform::Pid pid = -1;
  {
    BackgroundProcess ended("/bin/true", RunOptions{});
    EXPECT_EQ(ended.wait(10s), 0);
    pid = ended.pid();
  }
  return pid;
}

// ---- one configure run over the shapes of a file ------------------------------------------

struct WriteCase {
  const char* name;
  // Makes the file (and what is beside it) from the given text.
  std::function<void(const fs::path& file)> arrange;
  std::string text;
  bool written; // our entry written; else refused with `refusal` and the file unchanged
  std::string refusal;
  // Checks what else must hold after the run.
  std::function<void(const fs::path& file)> verify;
  bool needs_root = false; // only root gives a file to another user
};

struct stat stat_of(const fs::path& file) {
  struct stat info {};
  EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
  return info;
}

TEST_F(EditorFileWritesTest, ConfigureWritesOnlyWhatKeepsTheFileWhole) {
  const platform::Pid ended = id_of_an_ended_process();
  ASSERT_FALSE(platform::process_exists(ended));
  const platform::Pid running = platform::current_process_id();
  const auto leftover = [](platform::Pid pid) { return fmt::format("mcp.json.tmp.{}.0", pid); };
  const std::vector<WriteCase> cases = {
      {"a result over the read limit",
       {},
       one_line_document_over_the_limit_when_pretty(),
       false,
       "cannot write {}: the new content would be larger than 16 MiB, more than this program "
       "reads; it was left unchanged",
       {}},
      {"a file of another user",
       [](const fs::path& file) {
         ASSERT_EQ(::chown(file.c_str(), k_nobody, k_nobody), 0);
         ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
       },
       "{}\n", true, "",
       [](const fs::path& file) {
         const struct stat info = stat_of(file);
         EXPECT_EQ(info.st_uid, k_nobody);
         EXPECT_EQ(info.st_gid, k_nobody);
         EXPECT_EQ(info.st_mode & 07777, 0600U);
       },
       true},
      {"a file with a second name",
       [this](const fs::path& file) {
         fs::create_directories(home() / "dotfiles");
         fs::create_hard_link(file, home() / "dotfiles" / "cursor.json");
       },
       "{}\n", false,
       "cannot write {}: it is one file with 2 names (hard links), which replacing it would "
       "split; it was left unchanged",
       [this](const fs::path& file) {
         EXPECT_EQ(stat_of(file).st_nlink, 2U);
         EXPECT_EQ(read_text(home() / "dotfiles" / "cursor.json"), "{}\n");
       }},
      {"temporaries of a killed writer and of a running one",
       [&](const fs::path& file) {
         m_temp.write(fs::relative(file.parent_path() / leftover(ended), m_temp.path()).string(),
                      "{\"half\n");
         m_temp.write(fs::relative(file.parent_path() / leftover(running), m_temp.path()).string(),
                      "{\"busy\n");
       },
       "{}\n", true, "",
       [&](const fs::path&) {
         EXPECT_EQ(folder_names(), (std::vector<std::string>{"mcp.json", leftover(running)}));
       }},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) {
      continue;
    }
    fs::remove_all(home());
    const fs::path file = m_temp.write("home/.cursor/mcp.json", c.text);
    if (c.arrange) {
      c.arrange(file);
    }
    const RunResult run = run_lumetra(configure_options());
    if (c.written) {
      EXPECT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(run.out, k_configured);
      EXPECT_NE(read_text(file).find(k_our_url), std::string::npos);
    } else {
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_EQ(run.err, k_refused + fmt::format(fmt::runtime(c.refusal), file.string()) + "\n");
      EXPECT_TRUE(read_text(file) == c.text) << "the file was changed";
    }
    if (c.verify) {
      c.verify(file);
    }
  }
}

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

// True when process `pid` is stopped (state T in /proc/<pid>/stat).
bool is_stopped(int pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  std::getline(stat, line);
  const auto end_of_name = line.rfind(')');
  return end_of_name != std::string::npos && line.size() > end_of_name + 2 &&
         line[end_of_name + 2] == 'T';
}

// Saves `text` as an editor does: a new file renamed over the old one.
void save_as_an_editor(const TempDir& temp, const fs::path& file, const std::string& text) {
  const fs::path saved = temp.write("saved-by-editor", text);
  fs::rename(saved, file);
}

TEST_F(EditorFileWritesTest, ASaveDuringTheEditIsKeptOnceAndReportedTwice) {
  struct Case {
    const char* name;
    bool saves_again; // the editor saves again while the edit of its first save runs
  };
  const std::string first = "{\"mcpServers\": {\"mine\": {\"url\": \"http://example.test/1\"}}}\n";
  const std::string second =
      "{\"editor\": \"saved\", \"mcpServers\": {\"mine\": {\"url\": \"http://example.test/2\"}}}\n";
  const std::string third = "{\"editor\": \"saved again\"}\n";
  for (const Case c : {Case{"once", false}, Case{"twice", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home());
    const fs::path file = m_temp.write("home/.cursor/mcp.json", first);
    RunOptions options = configure_options();
    // The program stops before each rename, until it is continued.
    options.env["LUMETRA_MCP_TEST_STOP_BEFORE_RENAME"] = "1";
    options.stderr_file = m_temp.path() / fmt::format("stderr-{}", c.name);
    BackgroundProcess configure(lumetra_binary(), options);
    // The first edit stops with `first` read: the editor saves `second`. The edit starts
    // over from `second` and stops again: the editor saves `third`, or nothing.
    for (const std::string* save : {&second, c.saves_again ? &third : nullptr}) {
      ASSERT_TRUE(eventually([&] { return is_stopped(configure.pid()); }, 30s));
      if (save != nullptr) {
        save_as_an_editor(m_temp, file, *save);
      }
      ASSERT_TRUE(send_signal(configure.pid(), SIGCONT));
    }
    const int exit_code = configure.wait(30s);
    const std::string err = read_text(options.stderr_file);
    if (!c.saves_again) {
      EXPECT_EQ(exit_code, 0) << err;
      const std::string after = read_text(file);
      EXPECT_NE(after.find("\"editor\": \"saved\""), std::string::npos) << after;
      EXPECT_NE(after.find("http://example.test/2"), std::string::npos) << after;
      EXPECT_NE(after.find(k_our_url), std::string::npos) << after;
    } else {
      EXPECT_EQ(exit_code, 1);
      EXPECT_EQ(err, fmt::format("{}{} changed while it was being edited; nothing was written\n",
                                 k_refused, file.string()));
      EXPECT_EQ(read_text(file), third);
    }
  }
}

} // namespace
} // namespace lumetra::test
