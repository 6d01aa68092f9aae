// The editor step of the install wizard on a temporary home folder: the four groups, the
// fix of a wrong port, the numbered choice and what each answer writes.

#include "launcher/install_editors.hpp"

#include "support/result_matchers.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include <fmt/format.h>

namespace lumetra::launcher::install {
namespace {

namespace fs = std::filesystem;
namespace ide_config = editors::ide_config;
using test::read_text;
using ::testing::HasSubstr;
using ::testing::Not;

// Closes the stream when its owner goes out of scope. For a stream from tmpfile this also removes
// the file.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Plays the keyboard with a real stream, since Terminal reads from a FILE pointer. The rewind puts
// reading back at the first byte and is also required between writing and reading on one stream.
// An empty text gives end of input on the first read.
FilePtr input_of(const std::string& text) {
  FilePtr file(std::tmpfile());
  std::fwrite(text.data(), 1, text.size(), file.get());
  std::rewind(file.get());
  return file;
}

constexpr std::uint16_t k_port = 8700;
// Has to name the same port as k_port; the tests compare written files and printed targets with
// it.
const std::string k_url = "http://127.0.0.1:8700";
const std::string k_choices = "  1. Configure all\n  2. Pick individually\n  3. Skip\n\n";
const std::string k_choice_prompt = "  Choice [1/2/3]: ";

// Keeps the home and project folders inside one temporary folder. Files stay between two calls of
// run, so a test can repeat the step on what the first run left behind, while m_out and m_unread
// describe the latest run only.
class EditorStepTest : public test::TempDirTest {
protected:
  [[nodiscard]] fs::path home() const { return m_temp.path() / "home"; }

  // Runs the step with `typed` as the keyboard; what it printed is in m_out. True when every
  // change asked for was made.
  Result<bool> run(const std::string& typed, bool colour = false) {
    // The test may already have put files here, and create_directories accepts a folder that
    // exists.
    fs::create_directories(home());
    fs::create_directories(m_temp.path() / "project");
    m_out.clear();
    Console console([this](platform::StdStream stream, std::string_view text) {
      // The step prints everything on standard output, even its failures, so text on the error
      // stream fails whichever test is running.
      EXPECT_EQ(stream, platform::StdStream::Output);
      m_out.append(text);
      return std::error_code();
    });
    // Terminal gets only the raw pointer, so this owner has to live past the step and the read
    // that follows it.
    const FilePtr in = input_of(typed);
    Terminal terminal{
        .console = console, .in = in.get(), .palette = platform::terminal::Palette(colour)};
    const EditorScope scope{.project = m_temp.path() / "project",
                            .home = home(),
                            .app_data = home() / "AppData" / "Roaming",
                            .port = k_port};
    Result<bool> status = run_editor_step(scope, terminal);
    // Reads one more character after the step. If there is one, fewer answers were taken than the
    // test typed, which shows that a question was not asked.
    m_unread = std::fgetc(in.get()) != EOF;
    return status;
  }

  // The key is a parameter because editors name the address differently, "url" or "serverUrl".
  // Doubled braces print as single ones, so the file reads {"mcpServers": {"lumetra": {"url":
  // "..."}}}.
  void write_entry(std::string_view relative, std::string_view key, std::string_view url) const {
    m_temp.write(fmt::format("home/{}", relative),
                 fmt::format(R"({{"mcpServers": {{"lumetra": {{"{}": "{}"}}}}}})", key, url));
  }

  // One editor of each group, and a second configured and unconfigured one.
  void write_all_groups() const {
    // Two entries match the service, one names port 9000, two editors have no entry and one can
    // only be set up by hand. For .warp and helix an empty folder is enough to be detected; the
    // file of the former is created only when the step configures it.
    write_entry(".cursor/mcp.json", "url", k_url);
    write_entry(".codeium/windsurf/mcp_config.json", "serverUrl", "http://127.0.0.1:9000");
    fs::create_directories(home() / ".warp");
    m_temp.write("home/.cline/mcp.json", "{}");
    // The service's address written otherwise is the service's address.
    write_entry(".trae/mcp.json", "url", "http://localhost:8700/");
    fs::create_directories(home() / ".config" / "helix");
  }

  [[nodiscard]] std::string path_of(std::string_view relative) const {
    return (home() / relative).string();
  }

  std::string m_out;
  bool m_unread = false;
};

// The rows fix which fact wins. The manual type decides even when the address matches, a missing
// entry decides even when an address is present, and another form decides over a matching address.
// Otherwise the address is compared by meaning: localhost, [::1] and a final slash are accepted,
// but https, the path /mcp or port 9000 counts as WrongPort.
TEST(HarnessGroups, TheOneJudgementOfTheEntryDecides) {
  // Fills in only the fields that the rows vary and leaves the rest of the Harness at its
  // defaults.
  const auto harness = [](ide_config::ConfigType type, bool has, std::optional<std::string> url,
                          std::optional<std::string> other_form = std::nullopt) {
    ide_config::Harness h;
    h.candidate.config_type = type;
    h.has_lumetra = has;
    h.configured_url = std::move(url);
    h.other_form = std::move(other_form);
    return h;
  };
  using enum ide_config::ConfigType;
  const struct {
    ide_config::Harness harness;
    HarnessGroup group;
  } cases[] = {
      {harness(Manual, true, k_url), HarnessGroup::Manual},
      {harness(Json, false, std::nullopt), HarnessGroup::NotConfigured},
      {harness(Json, false, "http://127.0.0.1:1"), HarnessGroup::NotConfigured},
      {harness(Toml, true, std::nullopt), HarnessGroup::OtherForm},
      {harness(Yaml, true, k_url), HarnessGroup::Configured},
      {harness(Json, true, k_url + "/"), HarnessGroup::Configured},
      {harness(Zed, true, "http://localhost:8700"), HarnessGroup::Configured},
      {harness(Json, true, "http://[::1]:8700/"), HarnessGroup::Configured},
      {harness(Json, true, "https://127.0.0.1:8700"), HarnessGroup::WrongPort},
      {harness(Json, true, "http://127.0.0.1:9000"), HarnessGroup::WrongPort},
      {harness(Json, true, "http://127.0.0.1:8700/mcp"), HarnessGroup::WrongPort},
      {harness(Json, true, k_url, "runs npx -y mcp-remote"), HarnessGroup::OtherForm},
  };
  for (const auto& c : cases) {
    // Rows without an address print "none", since the optional cannot be read directly there.
    EXPECT_EQ(group_of(c.harness, k_port), c.group) << c.harness.configured_url.value_or("none");
  }
}

// Answers are trimmed and must then be exactly 1, 2 or 3. In "4\n12\none\n\n2\n" four lines are
// refused, the blank one included, and the fifth gives 2, so the prompt appears five times. End of
// input counts as 3: "x\n" is refused once, asked again and then ends as skip. A last line without
// a newline still counts.
TEST(InstallChoice, AsksAgainUntilOneTwoOrThreeAndEndsAsSkip) {
  const struct {
    std::string typed;
    int choice;
    std::size_t prompts;
  } cases[] = {
      {"1\n", 1, 1}, {" 2 \n", 2, 1}, {"3\n", 3, 1}, {"4\n12\none\n\n2\n", 2, 5},
      {"", 3, 1},    {"x\n", 3, 2},   {"1", 1, 1},   {"\t3\t\n", 3, 1},
  };
  for (const auto& c : cases) {
    std::string out;
    Console console([&](platform::StdStream, std::string_view text) {
      out.append(text);
      return std::error_code();
    });
    const FilePtr in = input_of(c.typed);
    Terminal terminal{
        .console = console, .in = in.get(), .palette = platform::terminal::Palette(false)};
    EXPECT_THAT(ask_choice(terminal), test::has_value(c.choice)) << c.typed;
    std::string prompts;
    for (std::size_t i = 0; i < c.prompts; ++i) {
      prompts += k_choice_prompt;
    }
    // The output is the repeated prompt and nothing else, so a refused answer gets no message of
    // its own.
    EXPECT_EQ(out, prompts) << c.typed;
  }
}

// With an empty home the typed answer stays unread. The result is still true, because no change
// was asked for and so none failed.
TEST_F(EditorStepTest, NoHarnessPrintsNothingAndAsksNothing) {
  EXPECT_THAT(run("1\n"), test::has_value(true));
  EXPECT_EQ(m_out, "");
  EXPECT_TRUE(m_unread);
}

// The answers go, in order, to the port fix (y), the choice (2, pick individually), the first
// unconfigured editor (an empty line, which takes the capital Y as default) and the second one
// (n).
TEST_F(EditorStepTest, EveryGroupFixAndPickEachOne) {
  write_all_groups();
  ASSERT_THAT(run("y\n2\n\nn\n"), test::has_value(true));
  const std::string windsurf = path_of(".codeium/windsurf/mcp_config.json");
  const std::string warp = path_of(".warp/.mcp.json");
  // Compares the whole output, spacing included. Typed answers are not echoed into it, so the text
  // after a prompt continues on the same line. The table is ordered by group: configured, wrong
  // port, not configured, manual.
  EXPECT_EQ(m_out,
            "  Tool                    Status\n"
            "\n" +
                fmt::format("  ✔ Cursor                  configured        {}\n",
                            path_of(".cursor/mcp.json")) +
                fmt::format("  ✔ Trae                    configured        {}\n",
                            path_of(".trae/mcp.json")) +
                "  ⚠ Windsurf                wrong port        http://127.0.0.1:9000  →  "
                "http://127.0.0.1:8700\n"
                "  ○ Warp                    not configured    ← UI-managed servers are separate; "
                "this adds file-based\n"
                "  ○ Cline                   not configured  \n"
                "  ◌ Helix                   manual setup required\n"
                "\n"
                "  ⚠  Windsurf is pointing at the wrong port.\n"
                "     Current: http://127.0.0.1:9000\n"
                "     Target:  http://127.0.0.1:8700\n"
                "\n"
                "  Update it now? [Y/n] " +
                fmt::format("    ✔ Windsurf  →  http://127.0.0.1:8700   {}\n", windsurf) +
                "\n"
                "  Found 2 applications without Lumetra: Warp, Cline\n"
                "\n" +
                k_choices + k_choice_prompt + "  Configure Warp? [Y/n] " +
                fmt::format("    ✔ Warp   {}\n", warp) +
                "  Configure Cline? [Y/n] "
                "    – Skipped Cline\n"
                "\n"
                "  Manual configuration required:\n"
                "\n"
                "  Helix — manual configuration required:\n"
                "  To configure Lumetra in Helix:\n"
                "  1. Add to ~/.config/helix/config.toml:\n"
                "     [editor.mcp.servers.lumetra]\n"
                "     url = \"http://127.0.0.1:8700\"\n"
                "\n");
  // The fix keeps the key this editor uses, "serverUrl", and changes only the address.
  EXPECT_THAT(read_text(windsurf), HasSubstr("\"serverUrl\": \"http://127.0.0.1:8700\""));
  EXPECT_THAT(read_text(warp), HasSubstr("\"url\": \"http://127.0.0.1:8700\""));
  // The skipped file keeps its exact bytes, and the editor set up by hand gets printed
  // instructions but no file.
  EXPECT_EQ(read_text(path_of(".cline/mcp.json")), "{}");
  EXPECT_FALSE(fs::exists(home() / ".config" / "helix" / "config.toml"));
  // All four answers were used, so no question was left out.
  EXPECT_FALSE(m_unread);

  // Run again: everything that takes a file now points at the service, except what was
  // skipped, which is offered again.
  ASSERT_THAT(run("3\n"), test::has_value(true));
  // A count of one also changes the wording, from "applications" to "application".
  EXPECT_THAT(m_out, HasSubstr("  Found 1 application without Lumetra: Cline\n"));
  EXPECT_THAT(m_out, HasSubstr("  ✔ Windsurf                configured        "));
  EXPECT_THAT(m_out, Not(HasSubstr("wrong port")));
}

// The padding sits inside the coloured part, so the columns line up as they do without colour.
// Each line is searched for separately, and the order and the remaining text are left to the test
// without colour.
TEST_F(EditorStepTest, OnlyTheGlyphsTheLabelsAndTheNamedPartsAreColoured) {
  write_all_groups();
  ASSERT_THAT(run("n\n3\n", true), test::has_value(true));
  for (const std::string& line : {
           std::string("  \x1b[1mTool                  \x1b[0m  \x1b[1mStatus\x1b[0m\n"),
           fmt::format("  \x1b[32m✔\x1b[0m \x1b[1mCursor                \x1b[0m  "
                       "\x1b[32mconfigured      \x1b[0m  \x1b[2m{}\x1b[0m\n",
                       path_of(".cursor/mcp.json")),
           std::string("  \x1b[33m⚠\x1b[0m \x1b[1mWindsurf              \x1b[0m  "
                       "\x1b[33mwrong port      \x1b[0m  \x1b[2mhttp://127.0.0.1:9000\x1b[0m  →  "
                       "\x1b[36mhttp://127.0.0.1:8700\x1b[0m\n"),
           std::string("  \x1b[36m○\x1b[0m \x1b[1mWarp                  \x1b[0m  "
                       "\x1b[2mnot configured  \x1b[0m\x1b[2m  ← UI-managed servers are "
                       "separate; this adds file-based\x1b[0m\n"),
           std::string("  \x1b[2m◌\x1b[0m \x1b[1mHelix                 \x1b[0m  "
                       "\x1b[2mmanual setup required\x1b[0m\n"),
           std::string("  \x1b[33m⚠\x1b[0m  \x1b[33mWindsurf\x1b[0m is pointing at the wrong "
                       "port.\n     Current: \x1b[2mhttp://127.0.0.1:9000\x1b[0m\n"
                       "     Target:  \x1b[36mhttp://127.0.0.1:8700\x1b[0m\n"),
           std::string("  \x1b[1mManual configuration required:\x1b[0m\n"),
       }) {
    EXPECT_THAT(m_out, HasSubstr(line));
  }
  // "No" to the fix and "Skip" write nothing.
  EXPECT_THAT(read_text(path_of(".codeium/windsurf/mcp_config.json")),
              HasSubstr("http://127.0.0.1:9000"));
  // This editor had only a folder before, so a file here would mean that the skip wrote something.
  EXPECT_FALSE(fs::exists(home() / ".warp" / ".mcp.json"));
}

// The empty line accepts the port fix and 1 configures all the rest. Both wrong entries share a
// single question, worded in the plural, with their current addresses listed in the same order as
// the names.
TEST_F(EditorStepTest, SeveralWrongPortsAndOneUnconfiguredConfigureAll) {
  write_entry(".cursor/mcp.json", "url", "http://127.0.0.1:9000");
  m_temp.write("home/.cline/mcp.json", "{}");
  write_entry(".roo-code/mcp.json", "url", "http://127.0.0.1:9001");
  ASSERT_THAT(run("\n1\n"), test::has_value(true));
  EXPECT_THAT(m_out, HasSubstr("  ⚠  Cursor, Roo Code are pointing at the wrong port.\n"
                               "     Current: http://127.0.0.1:9000, http://127.0.0.1:9001\n"));
  EXPECT_THAT(m_out, HasSubstr("  Update them now? [Y/n] "));
  // The result line follows the choice prompt directly, which shows that "Configure all" asks
  // nothing more for each editor.
  EXPECT_THAT(m_out,
              HasSubstr(fmt::format("  Found 1 application without Lumetra: Cline\n\n{}{}"
                                    "    ✔ Cline   {}\n\n",
                                    k_choices, k_choice_prompt, path_of(".cline/mcp.json"))));
  for (const char* file : {".cursor/mcp.json", ".roo-code/mcp.json", ".cline/mcp.json"}) {
    EXPECT_THAT(read_text(path_of(file)), HasSubstr(k_url)) << file;
  }
}

// An entry of another form (a command, no URL) is shown as such and put right with the ones on
// another port, keeping the user's other members.
TEST_F(EditorStepTest, AnEntryOfAnotherFormIsReplacedWithTheWrongPorts) {
  write_entry(".cursor/mcp.json", "url", "http://127.0.0.1:9000");
  // Besides the command, the entry holds "env" and the file holds "other"; both have to survive
  // the replacement.
  m_temp.write("home/.codeium/windsurf/mcp_config.json",
               R"({"mcpServers": {"lumetra": {"command": "npx", "env": {}}}, "other": 1})");
  // One empty line is the only answer, so both entries have to be covered by the same question.
  ASSERT_THAT(run("\n"), test::has_value(true));
  EXPECT_THAT(m_out, HasSubstr("  ⚠ Windsurf                another form      it runs npx  →  "
                               "http://127.0.0.1:8700\n"));
  // With both kinds present, the heading uses words that hold for either, since "wrong port" would
  // not describe an entry that runs a command.
  EXPECT_THAT(m_out, HasSubstr("  ⚠  Cursor, Windsurf are not connected as this program "
                               "connects editors.\n     Current: http://127.0.0.1:9000, it runs "
                               "npx\n"));
  // Compared byte for byte: "command" is gone, "env" and "other" remain, and the address is added
  // after the remaining members of the entry.
  EXPECT_EQ(
      read_text(path_of(".codeium/windsurf/mcp_config.json")),
      R"({"mcpServers": {"lumetra": {"env": {}, "serverUrl": "http://127.0.0.1:8700"}}, "other": 1})");
}

// The input is empty, because neither configured nor manual editors lead to a question.
TEST_F(EditorStepTest, AllConfiguredSaysSoAndStillListsTheManualOnes) {
  write_entry(".cursor/mcp.json", "url", k_url);
  fs::create_directories(home() / ".emacs.d");
  ASSERT_THAT(run(""), test::has_value(true));
  EXPECT_THAT(m_out, HasSubstr("  ✔  All detected IDEs are already configured correctly.\n\n"
                               "  Manual configuration required:\n\n"
                               "  Emacs (mcp.el) — manual configuration required:\n"));
  EXPECT_THAT(m_out, Not(HasSubstr("Choice")));

  // Manual ones alone are not "all configured".
  fs::remove_all(home() / ".cursor");
  // Runs on the same home without its only configured editor, which leaves just the manual one.
  ASSERT_THAT(run(""), test::has_value(true));
  EXPECT_THAT(m_out, Not(HasSubstr("All detected")));
  EXPECT_THAT(m_out, HasSubstr("  Manual configuration required:\n"));
}

// A file that cannot be written is told on its line, the step goes on with the next one, and
// at the end it is told again with why and what to add by hand; the step answers false.
TEST_F(EditorStepTest, AFailedWriteIsToldAndTheStepGoesOn) {
  // This text cannot be parsed as JSON, so the editor is still detected and offered, but changing
  // its file has to fail.
  m_temp.write("home/.roo-code/mcp.json", "{ not json");
  m_temp.write("home/.cline/mcp.json", "{}");
  const std::string roo = path_of(".roo-code/mcp.json");
  // The failure arrives as the value false inside a successful result, not as an error, so the
  // step itself ran to its end.
  EXPECT_THAT(run("1\n"), test::has_value(false));
  EXPECT_THAT(m_out, HasSubstr(fmt::format("    ✔ Cline   {}\n", path_of(".cline/mcp.json"))));
  // The short line stands among the other results and points to the explanation below, which keeps
  // the list readable.
  EXPECT_THAT(m_out, HasSubstr("    ✘ Roo Code   not configured (see below)\n"));
  // The expected text stops after "not valid JSON: ", so the wording of the parser's own reason is
  // not fixed by this test.
  EXPECT_THAT(m_out, HasSubstr(fmt::format("\n  Not configured:\n    Roo Code: failed to configure "
                                           "Roo Code: {} was left unchanged: it could not be "
                                           "parsed (it is not valid JSON: ",
                                           roo)));
  EXPECT_THAT(m_out, HasSubstr(fmt::format("    To connect it by hand, add this to {}:\n"
                                           "      \"lumetra\": {{\n"
                                           "        \"url\": \"http://127.0.0.1:8700\"\n"
                                           "      }}\n\n",
                                           roo)));
  EXPECT_THAT(read_text(path_of(".cline/mcp.json")), HasSubstr(k_url));
  // The file that could not be parsed keeps its exact content, so the user loses nothing that was
  // in it.
  EXPECT_EQ(read_text(roo), "{ not json");
}

} // namespace
} // namespace lumetra::launcher::install
