// An editor that saves its configuration file every few milliseconds (as some agents rewrite
// their state) while the command line configures and removes our entry over and over: the
// editor's saves that are not in the file at the end are the ones an edit replaced. A save
// can still come in between the last check and the rename (a process can be put aside there
// for milliseconds on a busy machine), so this measures that rate rather than guarding it, and
// is run by hand:
//   e2e_tests --gtest_also_run_disabled_tests --gtest_filter='*EditorSaveRace*' --gtest_repeat=10
// The save met by the check itself is kept for certain: editor_file_writes_test.cpp.

#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The editor: until the stop file is there, reads the file, adds the member "save_<n>" and
// saves it (by rename or in place), about every 4 ms; says when its first save is done, and
// at the end how many it made.
constexpr const char* k_editor = R"py(
import json, os, sys, time
path, mode, stop, ready = sys.argv[1:5]
saves = 0
while not os.path.exists(stop):
    with open(path, "rb") as f:
        doc = json.loads(f.read().decode("utf-8"))
    doc["save_%d" % saves] = True
    text = json.dumps(doc, indent=2) + "\n"
    if mode == "rename":
        with open(path + ".editor", "w") as f:
            f.write(text)
        os.rename(path + ".editor", path)
    else:
        with open(path, "r+") as f:
            f.write(text)
            f.truncate()
    saves += 1
    if saves == 1:
        open(ready, "w").close()
    time.sleep(0.004)
print(saves, flush=True)
)py";

// What the command says when the edit met a save at every try, or read the file in the middle
// of the editor's write in place (not yet JSON): the file is left as the editor saved it.
bool is_refusal_for_a_save(const std::string& err) {
  return err.find("changed while it was being edited; nothing was written") != std::string::npos ||
         err.find("could not be parsed") != std::string::npos;
}

class EditorSaveRaceTest : public TempDirTest, public ::testing::WithParamInterface<const char*> {
protected:
  [[nodiscard]] fs::path home() const { return m_temp.path() / "home"; }
  [[nodiscard]] RunOptions options(std::vector<std::string> args) const {
    return RunOptions{.args = std::move(args),
                      .env = {{"HOME", home().string()},
                              {"XDG_CONFIG_HOME", (home() / ".config").string()},
                              {"XDG_DATA_HOME", (m_temp.path() / "data").string()}},
                      .unset = {"APPDATA", "USERPROFILE"},
                      .cwd = home()};
  }
};

TEST_P(EditorSaveRaceTest, DISABLED_EverySaveOfTheEditorIsKept) {
  constexpr int k_rounds = 24;
  const fs::path file = m_temp.write("home/.cursor/mcp.json", "{}\n");
  const fs::path stop = m_temp.path() / "stop";
  const fs::path ready = m_temp.path() / "ready";
  BackgroundProcess editor("/usr/bin/python3",
                           RunOptions{.args = {"-c", k_editor, file.string(), GetParam(),
                                               stop.string(), ready.string()}});
  ASSERT_TRUE(eventually([&] { return fs::exists(ready); }, 30s));
  int written = 0;
  for (int round = 0; round < k_rounds; ++round) {
    const char* action = round % 2 == 0 ? "configure" : "remove";
    const RunResult run = run_lumetra(options({"setup", "ides", action, "cursor"}));
    if (run.exit_code == 0) {
      ++written;
    } else {
      EXPECT_TRUE(is_refusal_for_a_save(run.err)) << run.err;
    }
  }
  m_temp.write("stop", "");
  const std::optional<std::string> saves_line = editor.read_line(60s);
  ASSERT_EQ(editor.wait(60s), 0);
  ASSERT_TRUE(saves_line.has_value());
  const int saves = std::stoi(*saves_line);
  const nlohmann::json doc = nlohmann::json::parse(read_text(file));
  std::vector<int> lost;
  for (int save = 0; save < saves; ++save) {
    if (!doc.contains(fmt::format("save_{}", save))) {
      lost.push_back(save);
    }
  }
  EXPECT_TRUE(lost.empty()) << fmt::format("{} of {} saves lost ({}), {} of {} edits written",
                                           lost.size(), saves, fmt::join(lost, ", "), written,
                                           k_rounds);
  EXPECT_GT(written, 0) << "no edit got in between the saves";
}

INSTANTIATE_TEST_SUITE_P(SavedBy, EditorSaveRaceTest, ::testing::Values("rename", "in-place"),
                         [](const auto& param_info) {
                           return std::string(param_info.param) == "rename" ? "Rename" : "InPlace";
                         });

} // namespace
} // namespace lumetra::test
