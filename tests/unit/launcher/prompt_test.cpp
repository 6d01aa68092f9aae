/*
 * Feeds confirm_prompt_default_yes prepared streams and checks that one line becomes a yes, a no
 * or an error; port_args gets a short check of its own. The typed text goes into a temporary file,
 * and the prompt gets that stream plus a Console whose callback records or refuses what is
 * written. Where the prompt is called twice on one stream, the second call depends on the read
 * position the first one left.
 */
#include "launcher/dispatch.hpp"
#include "launcher/prompt.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace lumetra::launcher {
namespace {

// unique_ptr skips its deleter for a null pointer, so a failed open never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

FilePtr input_of(const std::string& text) {
  FilePtr file(std::tmpfile());
  std::fwrite(text.data(), 1, text.size(), file.get());
  // Writing leaves the position at the end, where the prompt would see end of input and take it as
  // yes.
  std::rewind(file.get());
  return file;
}

// A console that keeps what is written to standard output.
struct CapturedConsole {
  std::string out;
  // The callback holds this, so a copied or moved CapturedConsole would still write to the first
  // one's string.
  Console console{[this](platform::StdStream stream, std::string_view text) {
    if (stream == platform::StdStream::Output) {
      out.append(text);
    }
    return std::error_code();
  }};
};

TEST(ConfirmPrompt, EmptyAnswerAndEndOfInputMeanYes) {
  const std::pair<std::string, bool> cases[] = {
      {"\n", true},      {"", true},         {"y\n", true},   {"Y\n", true},   {"yes\n", true},
      {"YeS\n", true},   {"  yes \n", true}, {"y", true},     {"no\n", false}, {"n\n", false},
      {"yess\n", false}, {"ja\n", false},    {"\ny\n", true},
  };
  for (const auto& [typed, expected] : cases) {
    const FilePtr in = input_of(typed);
    CapturedConsole out;
    const auto answer = confirm_prompt_default_yes("  Start it now? [Y/n] ", out.console, in.get());
    ASSERT_TRUE(answer.has_value()) << typed;
    EXPECT_EQ(*answer, expected) << typed;
    EXPECT_EQ(out.out, "  Start it now? [Y/n] ") << typed;
  }
}

TEST(ConfirmPrompt, ReadsOneLineOnly) {
  const FilePtr in = input_of("no\nyes\n");
  CapturedConsole out;
  EXPECT_EQ(confirm_prompt_default_yes("? ", out.console, in.get()), false);
  EXPECT_EQ(confirm_prompt_default_yes("? ", out.console, in.get()), true);
}

TEST(ConfirmPrompt, AReadErrorIsAnError) {
  // A stream opened for writing makes the read fail, which must stay distinct from end of input,
  // since that counts as yes.
  const FilePtr in(std::fopen("/dev/null", "w"));
  ASSERT_NE(in, nullptr);
  CapturedConsole out;
  const auto answer = confirm_prompt_default_yes("? ", out.console, in.get());
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(
      answer.error().display().starts_with("failed to read the answer from standard input: "))
      << answer.error().display();
}

TEST(ConfirmPrompt, ALostPromptStillReadsTheAnswerAndLosesNoOutput) {
  const FilePtr in = input_of("no\n");
  Console closed([](platform::StdStream, std::string_view) {
    return std::make_error_code(std::errc::bad_file_descriptor);
  });
  EXPECT_EQ(confirm_prompt_default_yes("? ", closed, in.get()), false);
  EXPECT_FALSE(closed.output_failed());
}

// A prompt reads at most a small line: a long one, or input that never ends a line, is refused
// as soon as it passes the bound, without reading on.
TEST(ConfirmPrompt, RefusesAnAnswerPastTheBound) {
  FilePtr zero(std::fopen("/dev/zero", "r"));
  ASSERT_NE(zero, nullptr);
  const FilePtr long_line = input_of(std::string(1024 * 1024, 'y') + "\n");
  // 1025 spaces would trim to a blank, which means yes, so the bound has to count raw bytes.
  const FilePtr just_over = input_of(std::string(k_max_answer_bytes + 1, ' ') + "\n");
  for (std::FILE* in : {zero.get(), long_line.get(), just_over.get()}) {
    CapturedConsole out;
    const auto answer = confirm_prompt_default_yes("? ", out.console, in);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().display(), "the answer is longer than 1024 bytes; refused");
    EXPECT_LE(std::ftell(in), static_cast<long>(k_max_answer_bytes) + 1);
  }
  // The newline is outside the bound: 1024 letters pass and, being neither y nor yes, mean no.
  const FilePtr at_bound = input_of(std::string(k_max_answer_bytes, 'n') + "\n");
  CapturedConsole out;
  EXPECT_EQ(confirm_prompt_default_yes("? ", out.console, at_bound.get()), false);
}

TEST(PortArgs, NamesThePortOnlyWhenGiven) {
  // Port 0 is a given value, not a missing one.
  EXPECT_EQ(port_args(std::nullopt), std::vector<std::string>{});
  EXPECT_EQ(port_args(0), (std::vector<std::string>{"--port", "0"}));
  EXPECT_EQ(port_args(8700), (std::vector<std::string>{"--port", "8700"}));
}

} // namespace
} // namespace lumetra::launcher
