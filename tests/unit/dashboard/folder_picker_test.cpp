// The folder dialog with fake dialog programs first (and alone) on PATH: the chosen folder,
// a cancel, the fallbacks, one dialog at a time, and the time limit.
#include "dashboard/handlers.hpp"

#include "dashboard_fixture.hpp"
#include "platform/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

namespace lumetra::dashboard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::body_of;
using test_support::sh_quoted;
using test_support::write_script;
using Clock = std::chrono::steady_clock;

class FolderPickerTest : public test::TempDirTest {
protected:
  void SetUp() override {
    fs::create_directories(bin());
    // Only the fakes: a real dialog elsewhere on PATH must never be found.
    m_env.set("PATH", bin().string());
    m_env.set("DISPLAY", ":99");
    m_env.unset("WAYLAND_DISPLAY");
  }
  void TearDown() override {
    set_picker_time_limit(k_picker_time_limit);
    test::TempDirTest::TearDown();
  }
  [[nodiscard]] fs::path bin() const { return m_temp.path() / "bin"; }
  [[nodiscard]] fs::path log() const { return m_temp.path() / "args.log"; }
  // A dialog program that logs its arguments, then runs `body`.
  void install(std::string_view name, std::string_view body) const {
    write_script(m_temp, fmt::format("bin/{}", name),
                 fmt::format("printf '[%s]' \"$@\" >> {}\n{}", sh_quoted(log()), body));
  }
  [[nodiscard]] std::string browse() const { return browse_folder(m_state, {}).body; }
  // Polls for a file that a fake writes.
  [[nodiscard]] bool appears(const fs::path& file) const {
    const auto deadline = Clock::now() + 10s;
    while (!fs::exists(file)) {
      if (Clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  test::ScopedEnv m_env;
  AppState m_state = AppState::make("/nonexistent", 1, 8686, 8585, 1000ms);
};

TEST_F(FolderPickerTest, AnswersWhatTheDialogPrintsOrNullWhenNothingWasChosen) {
  const struct {
    const char* name;
    std::string body;
    std::string answer;
  } cases[] = {
      {"chosen", "echo '  /home/me/My Project  '", R"({"path":"/home/me/My Project"})"},
      {"not UTF-8", "printf '/x/\\377\\n'", "{\"path\":\"/x/\uFFFD\"}"},
      {"cancelled", "exit 1", R"({"path":null})"},
      {"printed but failed", "echo /x; exit 5", R"({"path":null})"},
      {"nothing printed", "exit 0", R"({"path":null})"},
      {"blanks printed", "echo '   '", R"({"path":null})"},
  };
  for (const auto& c : cases) {
    install("zenity", c.body);
    EXPECT_EQ(browse(), c.answer) << c.name;
  }
  EXPECT_THAT(test::read_text(log()), ::testing::StartsWith("[--file-selection][--directory]"));
}

TEST_F(FolderPickerTest, FallsBackToKdialogThenYadAndFailsWithoutDialogOrDisplay) {
  const Answer none = browse_folder(m_state, {});
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.body, (json{{"error", "picker_failed"},
                             {"message", "no folder dialog found (install zenity, kdialog or yad)"}}
                            .dump()));
  install("yad", "echo /from/yad");
  EXPECT_EQ(browse(), R"({"path":"/from/yad"})");
  install("kdialog", "echo /from/kdialog");
  EXPECT_EQ(browse(), R"({"path":"/from/kdialog"})");
  EXPECT_EQ(test::read_text(log()), "[--file][--directory][--getexistingdirectory]");
  fs::remove(log());
  m_env.unset("DISPLAY");
  EXPECT_EQ(browse(), R"({"error":"picker_failed","message":"no display for the folder dialog"})");
  m_env.set("WAYLAND_DISPLAY", "wayland-0");
  EXPECT_EQ(browse(), R"({"path":"/from/kdialog"})");
  EXPECT_EQ(test::read_text(log()), "[--getexistingdirectory]") << "started only with a display";
}

TEST_F(FolderPickerTest, ASecondRequestWhileADialogIsOpenIsRefused) {
  const fs::path opened = m_temp.path() / "opened";
  const fs::path release = m_temp.path() / "release";
  // Only /bin/sleep and the shell's built-ins: PATH holds nothing else.
  install("zenity", fmt::format(": > {}\nwhile [ ! -e {} ]; do /bin/sleep 0.02; done\necho /a",
                                sh_quoted(opened), sh_quoted(release)));
  auto first = std::async(std::launch::async, [this] { return browse(); });
  ASSERT_TRUE(appears(opened));
  const Answer second = browse_folder(m_state, {});
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(body_of(second)["error"], "picker_busy");
  EXPECT_EQ(body_of(second)["message"],
            "A folder dialog is already open. Choose a folder in it or close it first.");
  m_temp.write("release", "");
  EXPECT_EQ(first.get(), R"({"path":"/a"})");
  fs::remove(release);
  fs::remove(opened);
  // Closed again: the next request opens its own dialog.
  auto third = std::async(std::launch::async, [this] { return browse(); });
  ASSERT_TRUE(appears(opened));
  m_temp.write("release", "");
  EXPECT_EQ(third.get(), R"({"path":"/a"})");
}

TEST_F(FolderPickerTest, ADialogOpenPastTheLimitIsClosedAndAnsweredNull) {
  set_picker_time_limit(300ms);
  const fs::path pid_file = m_temp.path() / "dialog.pid";
  // The dialog ignores the polite request to close, so only the kill ends it.
  install("zenity", fmt::format("trap '' TERM\necho $$ > {}\nwhile :; do /bin/sleep 0.05; done",
                                sh_quoted(pid_file)));
  const auto started = Clock::now();
  EXPECT_EQ(browse(), R"({"path":null})");
  EXPECT_LT(Clock::now() - started, 5s);
  const auto pid = std::stoi(test::read_text(pid_file));
  EXPECT_FALSE(platform::process_exists(pid)) << "the dialog was closed";
  // The dialog slot is free again (with time enough for a loaded machine).
  set_picker_time_limit(k_picker_time_limit);
  install("zenity", "echo /b");
  EXPECT_EQ(browse(), R"({"path":"/b"})");
}

} // namespace
} // namespace lumetra::dashboard
