/*
 * Checks how command words become a typed value or a refusal, and how help text comes out of the
 * same node tree. Tests that parse go through parse_words, and parse answers with either a Cli
 * holding a Command or a ParseExit holding an exit code and the two output texts. Refusals carry
 * code 2 and text for standard error, while help that was asked for carries code 0 and text for
 * standard output. Other tests walk command_tree() word by word and compare its nodes with
 * render_help, the is_name functions and the variant counts, so a new command has to be added in
 * all of these places.
 */
#include "launcher/command_tree.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <variant>

namespace lumetra::launcher::cli {
namespace {

// Puts the program name in front, as in a process's own argument list, before handing the words to
// parse. The list is taken by value, so the insertion leaves the case tables unchanged for the
// failure messages.
std::expected<Cli, ParseExit> parse_words(std::vector<std::string> words) {
  words.insert(words.begin(), "lumetra-mcp");
  return parse(words);
}

// Used for failure messages only. The space depends on whether anything was written yet, so
// {"start", "--port"} gives "start --port" and an empty last word shows up as a trailing space.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) {
    out += (out.empty() ? "" : " ") + word;
  }
  return out;
}

// The expected Command is compared as a whole. A field that a row does not name keeps its default,
// so a row also fails when the parser sets something the words did not ask for.
struct ParseCase {
  std::vector<std::string> args;
  Command expected;
};

// Options belong to the level at which they were typed. "update --json status" sets json on Update
// and leaves Status at its default, and "dashboard --port 1 start --port 2" keeps port 1 on
// Dashboard and port 2 on Start. The rows also pin that "ui" gives the same value as "dashboard",
// that "+8080" and "008080" both read as 8080, and that -y may stand before or after the
// repository id.
TEST(CommandTree, ParsesEveryCommandIntoItsValue) {
  const ParseCase cases[] = {
      {{"version"}, {Command::Version{}}},
      {{"version", "--json"}, {Command::Version{.json = true}}},
      {{"update"}, {Command::Update{}}},
      {{"update", "--check", "--json"}, {Command::Update{.check = true, .json = true}}},
      {{"update", "status", "--json"},
       {Command::Update{.action = UpdateAction{UpdateAction::Status{.json = true}}}}},
      {{"update", "--json", "status"},
       {Command::Update{.action = UpdateAction{UpdateAction::Status{}}, .json = true}}},
      {{"install-base"}, {Command::InstallBase{}}},
      {{"start"}, {Command::Start{}}},
      {{"start", "--port", "65535"}, {Command::Start{.port = 65535}}},
      {{"start", "--port", "+8080"}, {Command::Start{.port = 8080}}},
      {{"start", "--port=8700"}, {Command::Start{.port = 8700}}},
      {{"start", "--port", "008080"}, {Command::Start{.port = 8080}}},
      {{"stop", "--port", "1"}, {Command::Stop{.port = 1}}},
      {{"restart", "--port", "2"}, {Command::Restart{.port = 2}}},
      {{"status", "--port", "9", "--json"}, {Command::Status{.json = true, .port = 9}}},
      {{"serve", "--http", "--port", "8585"}, {Command::Serve{.port = 8585, .http = true}}},
      {{"serve", "--stdio", "--http"}, {Command::Serve{.stdio = true, .http = true}}},
      {{"serve", "--sse"}, {Command::Serve{.sse = true}}},
      {{"upgrade"}, {Command::Upgrade{}}},
      {{"repos", "list"}, {Command::Repos{{ReposAction::List{}}}}},
      {{"repos", "add", "./some path"},
       {Command::Repos{{ReposAction::Add{.path = "./some path"}}}}},
      {{"repos", "archive", "r1"}, {Command::Repos{{ReposAction::Archive{.repo_id = "r1"}}}}},
      {{"repos", "restore", "r1"}, {Command::Repos{{ReposAction::Restore{.repo_id = "r1"}}}}},
      {{"repos", "reindex", "r1"}, {Command::Repos{{ReposAction::Reindex{.repo_id = "r1"}}}}},
      {{"repos", "remove", "my-repo"},
       {Command::Repos{{ReposAction::Remove{.repo_id = "my-repo"}}}}},
      {{"repos", "remove", "my-repo", "-y"},
       {Command::Repos{{ReposAction::Remove{.repo_id = "my-repo", .yes = true}}}}},
      {{"repos", "remove", "-y", "my-repo"},
       {Command::Repos{{ReposAction::Remove{.repo_id = "my-repo", .yes = true}}}}},
      {{"repos", "remove", "--yes", "my-repo"},
       {Command::Repos{{ReposAction::Remove{.repo_id = "my-repo", .yes = true}}}}},
      {{"autostart", "enable", "--port", "7"},
       {Command::Autostart{{AutostartAction::Enable{.port = 7}}}}},
      {{"autostart", "disable"}, {Command::Autostart{{AutostartAction::Disable{}}}}},
      {{"autostart", "status"}, {Command::Autostart{{AutostartAction::Status{}}}}},
      {{"enable"}, {Command::Enable{}}},
      {{"enable", "--port", "7"}, {Command::Enable{.port = 7}}},
      {{"disable"}, {Command::Disable{}}},
      {{"dashboard"}, {Command::Dashboard{}}},
      {{"dashboard", "--port", "8700"}, {Command::Dashboard{.port = 8700}}},
      {{"ui", "start", "--port", "8700"},
       {Command::Dashboard{.action = DashboardAction{DashboardAction::Start{.port = 8700}}}}},
      {{"dashboard", "start", "--port", "8700"},
       {Command::Dashboard{.action = DashboardAction{DashboardAction::Start{.port = 8700}}}}},
      {{"ui", "serve", "--port", "8700"},
       {Command::Dashboard{.action = DashboardAction{DashboardAction::Serve{.port = 8700}}}}},
      {{"dashboard", "--port", "8700", "stop"},
       {Command::Dashboard{.action = DashboardAction{DashboardAction::Stop{}}, .port = 8700}}},
      {{"ui", "stop"}, {Command::Dashboard{.action = DashboardAction{DashboardAction::Stop{}}}}},
      {{"dashboard", "--port", "1", "start", "--port", "2"},
       {Command::Dashboard{.action = DashboardAction{DashboardAction::Start{.port = 2}},
                           .port = 1}}},
      {{"setup", "ides"}, {Command::Setup{{SetupAction::Ides{}}}}},
      {{"setup", "ides", "list"},
       {Command::Setup{{SetupAction::Ides{IdesAction{IdesAction::List{}}}}}}},
      {{"setup", "ides", "configure", "cursor"},
       {Command::Setup{{SetupAction::Ides{IdesAction{IdesAction::Configure{.id = "cursor"}}}}}}},
      {{"setup", "ides", "remove", "cursor"},
       {Command::Setup{{SetupAction::Ides{IdesAction{IdesAction::Remove{.id = "cursor"}}}}}}},
      {{"setup", "rules"}, {Command::Setup{{SetupAction::Rules{}}}}},
      {{"setup", "rules", "enable", "claude"},
       {Command::Setup{{SetupAction::Rules{RulesAction{RulesAction::Enable{.id = "claude"}}}}}}},
      {{"setup", "rules", "disable", "claude"},
       {Command::Setup{{SetupAction::Rules{RulesAction{RulesAction::Disable{.id = "claude"}}}}}}},
      {{"setup", "skills"}, {Command::Setup{{SetupAction::Skills{}}}}},
      {{"setup", "skills", "install", "codex", "--force"},
       {Command::Setup{{SetupAction::Skills{
           SkillsAction{SkillsAction::Install{.id = "codex", .force = true}}}}}}},
      {{"install"}, {Command::Install{}}},
      {{"install", "--quiet"}, {Command::Install{.quiet = true}}},
  };
  for (const ParseCase& c : cases) {
    const auto parsed = parse_words(c.args);
    // This has to be ASSERT, because the next statement dereferences the result. The message reads
    // error() only when the assertion fails, which is exactly when there is an error to read.
    ASSERT_TRUE(parsed.has_value()) << joined(c.args) << "\n" << parsed.error().err;
    // Equality of the variants covers the chosen alternative as well as its fields, so a command
    // that lands on a neighbouring type fails here even if both types are empty.
    EXPECT_EQ(parsed->command, c.expected) << joined(c.args);
  }
}

// The message is written without the "lumetra-mcp: " prefix, which the comparison adds. The usage
// and hint lines that follow it are pinned by separate tests.
struct RefusedCase {
  std::vector<std::string> args;
  std::string message; // the first line of standard error
};

// Neighbouring rows mark fine distinctions. An empty word after --port is an invalid value, but
// "--port=" counts as no value at all. "-yy" is the same flag twice, whereas "-yz" is refused as
// one unknown argument. Words echoed back are made printable: the escape byte 0x1b appears as the
// four characters \x1b, so a terminal does not act on it, and the byte 0xff appears as the
// replacement character EF BF BD. Command words match in full and by case, so "rem" and "List" are
// unknown.
TEST(CommandTree, RefusesUsageErrorsWithExitCode2) {
  // This is a std::string because the rows join it to literals with +, which does not work between
  // two plain literals.
  const std::string k_not_a_port = ": expected a port number from 1 to 65535";
  const RefusedCase cases[] = {
      {{"start", "--port", "65536"}, "invalid value `65536` for `--port <PORT>`" + k_not_a_port},
      {{"start", "--port", "abc"}, "invalid value `abc` for `--port <PORT>`" + k_not_a_port},
      {{"start", "--port", "0x1F"}, "invalid value `0x1F` for `--port <PORT>`" + k_not_a_port},
      {{"start", "--port", " 80"}, "invalid value ` 80` for `--port <PORT>`" + k_not_a_port},
      {{"start", "--port", ""}, "invalid value `` for `--port <PORT>`" + k_not_a_port},
      {{"start", "--port", "-1"}, "invalid value `-1` for `--port <PORT>`" + k_not_a_port},
      {{"start", "--port", "+"}, "invalid value `+` for `--port <PORT>`" + k_not_a_port},
      {{"start", "--port", "0"}, "invalid value `0` for `--port <PORT>`" + k_not_a_port},
      {{"dashboard", "--port", "0"}, "invalid value `0` for `--port <PORT>`" + k_not_a_port},
      {{"autostart", "enable", "--port", "-0"},
       "invalid value `-0` for `--port <PORT>`" + k_not_a_port},
      {{"start", "--port"}, "a value is required for `--port <PORT>` but none was supplied"},
      {{"start", "--port="}, "a value is required for `--port <PORT>` but none was supplied"},
      {{"start", "--port", "1", "--port", "2"},
       "the argument `--port <PORT>` cannot be used more than once"},
      {{"status", "--json", "--json"}, "the argument `--json` cannot be used more than once"},
      {{"repos", "remove", "x", "-y", "--yes"},
       "the argument `--yes` cannot be used more than once"},
      {{"repos", "remove", "x", "-yy"}, "the argument `--yes` cannot be used more than once"},
      {{"repos", "remove", "x", "-y-y"}, "unexpected argument `-y-y`"},
      {{"repos", "remove", "x", "-yz"}, "unexpected argument `-yz`"},
      {{"repos", "remove", "x", "-y=1"}, "the flag `-y` takes no value"},
      {{"repos", "remove", "x", "-=1"}, "unexpected argument `-=1`"},
      {{"repos", "add", "--foo"}, "unexpected argument `--foo`"},
      {{"repos", "add", "--foo=1", "x"}, "unexpected argument `--foo=1`"},
      {{"repos", "--port", "1", "list"}, "unexpected argument `--port`"},
      {{"repos", "help", "help", "x"}, "unrecognised command `help`"},
      {{"start", "help", "help"}, "unexpected argument `help`"},
      {{"repos", "\x1b[2J"}, "unrecognised command `\\x1b[2J`"},
      {{"start", "--port", "\x1b[2J"},
       "invalid value `\\x1b[2J` for `--port <PORT>`" + k_not_a_port},
      {{"status", "--json=false"}, "the flag `--json` takes no value"},
      {{"status", "--json=true"}, "the flag `--json` takes no value"},
      {{"start", "--help"}, "unexpected argument `--help`"},
      {{"start", "-h"}, "unexpected argument `-h`"},
      {{"start", "-V"}, "unexpected argument `-V`"},
      {{"status", "--version"}, "unexpected argument `--version`"},
      {{"start", "help"}, "unexpected argument `help`"},
      {{"start", "stop"}, "unexpected argument `stop`"},
      {{"start", "--por", "1"}, "unexpected argument `--por`"},
      {{"dashboard", "stop", "--port", "8700"}, "unexpected argument `--port`"},
      {{"repos", "rem"}, "unrecognised command `rem`"},
      {{"repos", "List"}, "unrecognised command `List`"},
      {{"repos", "add"}, "the required argument `<PATH>` was not provided"},
      {{"repos", "remove", "--yes"}, "the required argument `<REPO_ID>` was not provided"},
      {{"repos", "remove", "a", "b"}, "unexpected argument `b`"},
      {{"start", "--", "x", "y"}, "unexpected argument `x`"},
      {{"repos", "--", "list"}, "unexpected argument `list`"},
      {{"repos", "help", "nothing"}, "unrecognised command `nothing`"},
      {{"setup", "ides", "configure"}, "the required argument `<ID>` was not provided"},
      {{"status", "x\xff"}, "argument `x\xEF\xBF\xBD` is not valid UTF-8"},
  };
  for (const RefusedCase& c : cases) {
    const auto parsed = parse_words(c.args);
    // Stops at the first row that parses, since reading error() from a result that holds a value
    // would be undefined.
    ASSERT_FALSE(parsed.has_value()) << joined(c.args);
    EXPECT_EQ(parsed.error().exit_code, 2) << joined(c.args);
    // Standard output stays empty on a refusal, so a caller that captures it, for instance to read
    // JSON, does not receive an error text there.
    EXPECT_EQ(parsed.error().out, "") << joined(c.args);
    const std::string& err = parsed.error().err;
    // Compares the text up to the first newline. If there is none, find returns npos and substr
    // returns the whole string, so a one-line message is still compared correctly.
    EXPECT_EQ(err.substr(0, err.find('\n')), "lumetra-mcp: " + c.message) << joined(c.args);
  }
}

// Pins the whole text, blank lines included. The hint puts "help" before the last word, "repos
// help remove", because a command without nested commands does not take the help word itself:
// "start help" is refused in the table above.
TEST(CommandTree, UsageErrorShowsTheUsageLineOfTheNodeConcerned) {
  const auto parsed = parse_words({"repos", "remove"});
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().err,
            "lumetra-mcp: the required argument `<REPO_ID>` was not provided\n\n"
            "Usage: lumetra-mcp repos remove [OPTIONS] <REPO_ID>\n\n"
            "For more information, try `lumetra-mcp repos help remove`.\n");
}

// Naming a group without a nested command is a usage error that answers with help. It uses the
// short form (false), code 2 and standard error, where the help word gives the long form, code 0
// and standard output.
TEST(CommandTree, RequiredNestedCommandMissingPrintsShortHelpOnStandardError) {
  for (const char* word : {"repos", "autostart", "setup"}) {
    const auto parsed = parse_words({word});
    ASSERT_FALSE(parsed.has_value()) << word;
    EXPECT_EQ(parsed.error().exit_code, 2) << word;
    EXPECT_EQ(parsed.error().out, "") << word;
    const NodeDef& node = *command_tree().child(word);
    // render_help is given the full path by the caller, so the program name has to be put in front
    // here, as in "lumetra-mcp repos".
    EXPECT_EQ(parsed.error().err, render_help(node, std::string("lumetra-mcp ") + word, false))
        << word;
  }
}

// The two word lists differ because "help" may stand between the words of the node, and because
// "ui" leads to the node named "dashboard".
struct HelpCase {
  std::vector<std::string> args;
  std::vector<std::string> node; // words of the node whose help is shown
};

// The help word works at each level of a group and takes the remaining words as a path from there,
// so "setup help ides configure" and "setup ides help configure" print the same text. Options
// already given to the group do not get in the way, as "dashboard --port 1 help" shows.
TEST(CommandTree, HelpWordPrintsTheLongHelpOfTheNamedNode) {
  const HelpCase cases[] = {
      {{"repos", "help"}, {"repos"}},
      {{"repos", "help", "remove"}, {"repos", "remove"}},
      {{"update", "help"}, {"update"}},
      {{"update", "help", "status"}, {"update", "status"}},
      {{"ui", "help", "serve"}, {"dashboard", "serve"}},
      {{"dashboard", "--port", "1", "help"}, {"dashboard"}},
      {{"setup", "help", "ides", "configure"}, {"setup", "ides", "configure"}},
      {{"setup", "ides", "help", "configure"}, {"setup", "ides", "configure"}},
      {{"setup", "skills", "help"}, {"setup", "skills"}},
      {{"autostart", "help"}, {"autostart"}},
  };
  for (const HelpCase& c : cases) {
    // Walks from the root again for each row and builds the displayed path beside it. For
    // {"dashboard", "serve"} the path becomes "lumetra-mcp dashboard serve", which is also what
    // "ui help serve" has to print.
    const NodeDef* node = &command_tree();
    std::string path = "lumetra-mcp";
    for (const std::string& word : c.node) {
      node = node->child(word);
      // Checked inside the loop because the next round calls child on this pointer.
      ASSERT_NE(node, nullptr) << word;
      path += " " + word;
    }
    const auto parsed = parse_words(c.args);
    ASSERT_FALSE(parsed.has_value()) << joined(c.args);
    // Help comes back on the error side of the result, because there is no command to run. The
    // exit code 0 is what tells it apart from a refusal.
    EXPECT_EQ(parsed.error().exit_code, 0) << joined(c.args);
    EXPECT_EQ(parsed.error().err, "") << joined(c.args);
    EXPECT_EQ(parsed.error().out, render_help(*node, path, true)) << joined(c.args);
  }
}

// The help word is not a child node in these groups (NameTestsMatchTheTree shows that is_name
// refuses it), so the expected text is written out here instead of being rendered from a node. The
// usage line keeps one "help" at the end: "setup help ides help" is shown as "setup ides help".
TEST(CommandTree, HelpOfTheHelpWordUnderEveryNodeThatListsIt) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"repos", "help", "help"}, "lumetra-mcp repos help"},
      {{"setup", "help", "ides", "help"}, "lumetra-mcp setup ides help"},
      {{"setup", "rules", "help", "help"}, "lumetra-mcp setup rules help"},
      {{"ui", "help", "help"}, "lumetra-mcp dashboard help"},
  };
  for (const auto& [args, usage] : cases) {
    const auto parsed = parse_words(args);
    ASSERT_FALSE(parsed.has_value()) << joined(args);
    EXPECT_EQ(parsed.error().exit_code, 0) << joined(args);
    EXPECT_EQ(parsed.error().out, "Show this help, or the help of the named nested command\n\n"
                                  "Usage: " +
                                      usage + " [COMMAND]...\n")
        << joined(args);
  }
}

// The usage line follows the point the parser had reached, not the words still to come. "--port"
// is read while the parser is at "repos", so the usage of "repos" is shown although "list" comes
// later and would have been valid.
TEST(CommandTree, UsageErrorNamesTheNodeThatRefusedTheArgument) {
  const auto parsed = parse_words({"repos", "--port", "1", "list"});
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().err, "lumetra-mcp: unexpected argument `--port`\n\n"
                                "Usage: lumetra-mcp repos <COMMAND>\n\n"
                                "For more information, try `lumetra-mcp repos help`.\n");
}

// Compares a small node in full and picks fragments from the larger ones. The hidden commands and
// flags looked for here still parse, as the first table shows; they are left out of the help only.
TEST(CommandTree, GeneratedHelpShowsAboutUsageAndVisibleArguments) {
  const auto remove = parse_words({"repos", "help", "remove"});
  ASSERT_FALSE(remove.has_value());
  EXPECT_EQ(remove.error().out,
            "Unregister a repository (prompts for confirmation unless --yes)\n\n"
            "Usage: lumetra-mcp repos remove [OPTIONS] <REPO_ID>\n\n"
            "Arguments:\n  <REPO_ID>\n\n"
            "Options:\n  -y, --yes\n");

  const auto update = parse_words({"update", "help"});
  ASSERT_FALSE(update.has_value());
  EXPECT_TRUE(update.error().out.starts_with(
      "Update Lumetra: the CLI binary and the engine it runs\n\nOne command because the split"));
  // Searches the whole text, so the about text of "update" must not contain the word "status"
  // either.
  EXPECT_EQ(update.error().out.find("status"), std::string::npos) << "hidden command listed";

  // Rendered straight from the node, because "serve" has no nested commands and so is not asked
  // for help by a word of its own.
  const auto serve = render_help(*command_tree().child("serve"), "lumetra-mcp serve", true);
  EXPECT_NE(serve.find("--stdio"), std::string::npos);
  EXPECT_EQ(serve.find("--http"), std::string::npos) << "hidden flag listed";
  EXPECT_EQ(serve.find("--sse"), std::string::npos) << "hidden flag listed";

  const auto dashboard = render_help(*command_tree().child("ui"), "lumetra-mcp dashboard", true);
  // The newline and the two spaces limit the search to a listed entry, so the word "serve" may
  // still occur inside a sentence.
  EXPECT_EQ(dashboard.find("\n  serve"), std::string::npos) << "hidden command listed";
}

// The long help of `node` and of every node below it, depth-first, hidden ones included.
void append_every_help(std::string& out, const NodeDef& node, const std::string& path) {
  // Each node adds a heading, its help and a blank line to the one shared string. The heading
  // marks hidden nodes, so hiding or revealing a command changes the golden file even though its
  // own help stays the same.
  out +=
      "## " + path + (node.hidden ? " (hidden)" : "") + "\n" + render_help(node, path, true) + "\n";
  // The order is that of the children in the tree, so moving a node changes the golden text. The
  // recursion ends at nodes without children.
  for (const NodeDef& child : node.children) {
    append_every_help(out, child, path + " " + std::string(child.word));
  }
}

// Every about and argument help text of the tree, in the order and form the parser shows them.
// With LUMETRA_UPDATE_GOLDEN=1 the golden file is rewritten from the output.
TEST(CommandTree, GeneratedHelpOfEveryNodeMatchesTheGoldenFile) {
  std::string actual;
  append_every_help(actual, command_tree(), "lumetra-mcp");
  const auto path = std::filesystem::path(LUMETRA_GOLDEN_DIR) / "generated_help.txt";
  const char* update = std::getenv("LUMETRA_UPDATE_GOLDEN");
  // The null test comes first, because building a std::string from a null pointer is undefined.
  // Only the exact value "1" rewrites the file; "true" or "0" leaves it as it is.
  if (update != nullptr && std::string(update) == "1") {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the read below opens the same file. Binary mode here and there keeps line ends from being
    // translated, which would make the bytes differ between platforms.
    std::ofstream(path, std::ios::binary) << actual;
  }
  std::ifstream file(path, std::ios::binary);
  std::stringstream expected;
  // If the file cannot be opened, nothing is inserted and the expected text stays empty, so a
  // missing golden file fails the comparison.
  expected << file.rdbuf();
  EXPECT_EQ(actual, expected.str());
}

// Pairs each group of the tree with its name test; an empty word list stands for the root. Every
// child word has to be accepted, while "help" and the second name "ui" have to be refused, since
// neither is the word of a node.
TEST(CommandTree, NameTestsMatchTheTree) {
  const std::pair<std::vector<std::string>, std::function<bool(std::string_view)>> groups[] = {
      {{}, &Command::is_name},
      {{"update"}, &UpdateAction::is_name},
      {{"repos"}, &ReposAction::is_name},
      {{"autostart"}, &AutostartAction::is_name},
      {{"dashboard"}, &DashboardAction::is_name},
      {{"setup"}, &SetupAction::is_name},
      {{"setup", "ides"}, &IdesAction::is_name},
      {{"setup", "rules"}, &RulesAction::is_name},
      {{"setup", "skills"}, &SkillsAction::is_name},
  };
  for (const auto& [words, is_name] : groups) {
    const NodeDef* node = &command_tree();
    for (const std::string& word : words) {
      node = node->child(word);
    }
    ASSERT_NE(node, nullptr);
    for (const NodeDef& child : node->children) {
      EXPECT_TRUE(is_name(child.word)) << child.word;
    }
    EXPECT_FALSE(is_name("help"));
    EXPECT_FALSE(is_name("ui"));
  }
  // A deliberate fixed number that has to be raised with each new top-level command. "ui" does not
  // add to it, because it shares the node of "dashboard".
  EXPECT_EQ(command_tree().children.size(), 16U);
}

// Each type's variants are selected by the position of their node in the tree: the counts
// must agree (the parse of every command above checks the order).
template <class Wrapper> std::size_t variants() {
  // decltype does not evaluate its operand, so the count is taken from the type of the member
  // without creating a Wrapper.
  return std::variant_size_v<decltype(Wrapper::value)>;
}

// With a node more than there are variants, a command would have no value to become; with a node
// fewer, a variant could not be reached from the command line.
TEST(CommandTree, EveryTypeHasOneVariantPerNestedCommand) {
  const std::pair<std::vector<std::string>, std::size_t> groups[] = {
      {{}, variants<Command>()},
      {{"update"}, variants<UpdateAction>()},
      {{"repos"}, variants<ReposAction>()},
      {{"autostart"}, variants<AutostartAction>()},
      {{"dashboard"}, variants<DashboardAction>()},
      {{"setup"}, variants<SetupAction>()},
      {{"setup", "ides"}, variants<IdesAction>()},
      {{"setup", "rules"}, variants<RulesAction>()},
      {{"setup", "skills"}, variants<SkillsAction>()},
  };
  for (const auto& [words, count] : groups) {
    const NodeDef* node = &command_tree();
    for (const std::string& word : words) {
      node = node->child(word);
      ASSERT_NE(node, nullptr) << word;
    }
    EXPECT_EQ(node->children.size(), count) << joined(words);
  }
}

// A port is decimal digits with at most one leading plus, and its value lies from 1 to 65535.
// Leading zeros do not count towards the size, so "0008080" is 8080. "99999999999" does not fit in
// 32 bits and must be refused, not wrapped round to some valid port. An empty optional, written
// {}, stands for a refusal.
TEST(CommandTree, PortValues) {
  const std::pair<std::string_view, std::optional<std::uint16_t>> cases[] = {
      {"0", {}},     {"65535", 65535}, {"+8080", 8080}, {"-0", {}},  {"0008080", 8080},
      {"65536", {}}, {"-1", {}},       {"+", {}},       {"", {}},    {" 80", {}},
      {"80 ", {}},   {"0x1F", {}},     {"++1", {}},     {"-+0", {}}, {"99999999999", {}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_port_value(text), expected) << text;
  }
}

} // namespace
} // namespace lumetra::launcher::cli
