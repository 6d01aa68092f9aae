/*
 * Pins down how the launcher judges a mistyped command word and a list of runtime flags. Edit
 * distance is checked first, then the suggestions, whose expected words are close by that measure.
 * The list of known commands is compared in order, because on a tie the earlier word wins. The
 * remaining tests sort arguments into known commands, unknown bare words and flags, and compare
 * the message for the first faulty flag.
 */
#include "launcher/cli_suggest.hpp"

#include <gtest/gtest.h>

namespace lumetra::launcher::cli {
namespace {

TEST(EditDistance, CountsCodePoints) {
  EXPECT_EQ(edit_distance("", ""), 0U);
  EXPECT_EQ(edit_distance("start", ""), 5U);
  // Swapped letters cost two, since each of the two places counts as a substitution.
  EXPECT_EQ(edit_distance("strat", "start"), 2U);
  EXPECT_EQ(edit_distance("kitten", "sitting"), 3U);
  EXPECT_EQ(edit_distance("stäp", "stop"), 1U) << "a two-byte letter is one substitution";
  EXPECT_EQ(edit_distance("s\xfftop", "stop"), 1U) << "a stray byte is one insertion";
}

TEST(ClosestCommand, SuggestsWithinTheLimitAndKeepsTheEarlierOnTies) {
  // Distance two is accepted for "strat" but not for the shorter "stt", which is also two away
  // from "start". "rstart" is one away from both "start" and "restart", and "stup" from both
  // "stop" and "setup"; the word listed earlier is expected.
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"strat", "start"},   {"stt", std::nullopt}, {"restat", "restart"},
      {"statsu", "status"}, {"stup", "stop"},      {"rstart", "start"},
      {"stats", "status"},  {"Start", "start"},    {"START", std::nullopt},
      {"", std::nullopt},   {"u", "ui"},           {"instal", "install"},
      {"updte", "update"},  {"repo", "repos"},     {"xyzzy", std::nullopt},
  };
  for (const auto& [word, expected] : cases) {
    EXPECT_EQ(closest_command(word), expected) << word;
  }
}

TEST(KnownCommands, AreTheTreeWordsWithTheAliasAfterItsCommand) {
  const std::vector<std::string_view> expected = {
      "version", "update",    "install-base", "start", "stop",      "restart",
      "status",  "serve",     "upgrade",      "repos", "autostart", "enable",
      "disable", "dashboard", "ui",           "setup", "install"};
  EXPECT_EQ(known_commands(), expected);
}

TEST(Classification, KnownCommandsAndBareWords) {
  using Args = std::vector<std::string>;
  EXPECT_FALSE(is_known_command(Args{}));
  EXPECT_TRUE(is_known_command(Args{"ui"}));
  EXPECT_TRUE(is_known_command(Args{"install-base", "x"}));
  EXPECT_FALSE(is_known_command(Args{"Start"}));
  EXPECT_FALSE(is_unknown_bare_word(Args{}));
  // An empty argument counts as an unknown word, although no suggestion exists for it; a leading
  // dash keeps an argument out of this group.
  EXPECT_TRUE(is_unknown_bare_word(Args{""}));
  EXPECT_TRUE(is_unknown_bare_word(Args{"strat"}));
  EXPECT_FALSE(is_unknown_bare_word(Args{"start"}));
  EXPECT_FALSE(is_unknown_bare_word(Args{"-x"}));
}

struct FlagCase {
  std::vector<std::string> args;
  // None means that the flags are accepted; otherwise the message must match in full.
  std::optional<std::string> fault;
};

TEST(RuntimeFlags, AcceptsTheKnownFlagsAndNamesTheFirstFault) {
  // A port may carry a plus sign but no blank, and 0 and 70000 are out of range. A value that
  // starts with a dash counts as missing, so the message for "-1" has no "got" part. The invalid
  // byte \xff appears in the message as the replacement character, EF BF BD in UTF-8.
  const FlagCase cases[] = {
      {{"--http"}, std::nullopt},
      {{"--sse", "--port", "8585"}, std::nullopt},
      {{"-p", "+8080"}, std::nullopt},
      {{"-p", "8080", "http"}, std::nullopt},
      {{"--http", "sse"}, std::nullopt},
      {{"--transport", ""}, std::nullopt},
      {{"--transport", "stdio", "--http"}, std::nullopt},
      {{"--port", "70000"}, "`--port` needs a port number, got `70000`"},
      {{"-p", ""}, "`-p` needs a port number, got ``"},
      {{"-p", "+"}, "`-p` needs a port number, got `+`"},
      {{"--http", "-p", "0"}, "`-p` needs a port number, got `0`"},
      {{"-p", " 80"}, "`-p` needs a port number, got ` 80`"},
      {{"--port", "-1"}, "`--port` needs a port number"},
      {{"--port"}, "`--port` needs a port number"},
      {{"--transport"}, "`--transport` needs a transport name"},
      {{"--transport", "--http"}, "`--transport` needs a transport name"},
      {{"--port=8080"}, "unknown option `--port=8080`"},
      {{"-p8080"}, "unknown option `-p8080`"},
      {{"-v"}, "unknown option `-v`"},
      {{"--Version"}, "unknown option `--Version`"},
      {{"--http", "--bogus", "--nope"}, "unknown option `--bogus`"},
      {{"--http", "serve"}, "unknown option `serve`"},
      {{"--http", "a\xff"}, "argument `a\xEF\xBF\xBD` is not valid UTF-8"},
      {{"--transport", "\xff"}, "argument `\xEF\xBF\xBD` is not valid UTF-8"},
  };
  for (const FlagCase& c : cases) {
    EXPECT_EQ(validate_runtime_flags(c.args), c.fault) << (c.args.empty() ? "" : c.args.front());
  }
}

} // namespace
} // namespace lumetra::launcher::cli
