#include "launcher/dispatch.hpp"
#include "launcher/prompt.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace lumetra::launcher {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

FilePtr input_of(const std::string& text) {
  FilePtr file(std::tmpfile());
  std::fwrite(text.data(), 1, text.size(), file.get());
  std::rewind(file.get());
  return file;
}

std::string contents(std::FILE* file) {
  std::rewind(file);
  std::string out;
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
    out.push_back(static_cast<char>(c));
  }
  return out;
}

TEST(ConfirmPrompt, EmptyAnswerAndEndOfInputMeanYes) {
  const std::pair<std::string, bool> cases[] = {
      {"\n", true},      {"", true},         {"y\n", true},   {"Y\n", true},   {"yes\n", true},
      {"YeS\n", true},   {"  yes \n", true}, {"y", true},     {"no\n", false}, {"n\n", false},
      {"yess\n", false}, {"ja\n", false},    {"\ny\n", true},
  };
  for (const auto& [typed, expected] : cases) {
    const FilePtr in = input_of(typed);
    const FilePtr out(std::tmpfile());
    const auto answer = confirm_prompt_default_yes("  Start it now? [Y/n] ", in.get(), out.get());
    ASSERT_TRUE(answer.has_value()) << typed;
    EXPECT_EQ(*answer, expected) << typed;
    EXPECT_EQ(contents(out.get()), "  Start it now? [Y/n] ") << typed;
  }
}

TEST(ConfirmPrompt, ReadsOneLineOnly) {
  const FilePtr in = input_of("no\nyes\n");
  const FilePtr out(std::tmpfile());
  EXPECT_EQ(confirm_prompt_default_yes("? ", in.get(), out.get()), false);
  EXPECT_EQ(confirm_prompt_default_yes("? ", in.get(), out.get()), true);
}

TEST(ConfirmPrompt, AReadErrorIsAnError) {
  const FilePtr in(std::fopen("/dev/null", "w"));
  ASSERT_NE(in, nullptr);
  const FilePtr out(std::tmpfile());
  const auto answer = confirm_prompt_default_yes("? ", in.get(), out.get());
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(
      answer.error().display().starts_with("failed to read the answer from standard input: "))
      << answer.error().display();
}

TEST(PortArgs, NamesThePortOnlyWhenGiven) {
  EXPECT_EQ(port_args(std::nullopt), std::vector<std::string>{});
  EXPECT_EQ(port_args(0), (std::vector<std::string>{"--port", "0"}));
  EXPECT_EQ(port_args(8700), (std::vector<std::string>{"--port", "8700"}));
}

} // namespace
} // namespace lumetra::launcher
