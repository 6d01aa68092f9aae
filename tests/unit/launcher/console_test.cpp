/*
 * Checks how a failing writer affects Console: losing main output turns exit code 0 into 1, while
 * losing an error line or a prompt does not. Each test builds a Console over a lambda instead of
 * the real streams, writes through it and asks for exit_code last, since the answer depends on the
 * writes before it.
 */
#include "launcher/console.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace lumetra::launcher {
namespace {

using platform::StdStream;

struct Failing {
  bool out = false;
  bool err = false;
  bool throws = false;
};

// The flags are captured by value, because the writer is called after this function has returned.
// A throw takes precedence over both stream flags.
Console console_that(Failing failing) {
  return Console([failing](StdStream stream, std::string_view) -> std::error_code {
    if (failing.throws) {
      throw std::runtime_error("writer broke");
    }
    const bool fails = stream == StdStream::Output ? failing.out : failing.err;
    return fails ? std::make_error_code(std::errc::no_space_on_device) : std::error_code();
  });
}

// The result starts from the code passed in: a lost write makes 1 out of 0, but 2 stays 2 and 7
// stays 7.
TEST(Console, OnlyLostMainOutputTurnsSuccessIntoExitCode1) {
  struct Case {
    const char* name;
    Failing failing;
    void (*write)(Console&);
    int code_in;
    int code_out;
  };
  const auto out = [](Console& c) { c.out("document\n"); };
  const auto err = [](Console& c) { c.err("lumetra-mcp: notice\n"); };
  const auto prompt = [](Console& c) { c.prompt("? "); };
  const auto empty_out = [](Console& c) { c.out(""); };
  const Case cases[] = {
      {"written output", {}, out, 0, 0},
      {"lost output", {.out = true}, out, 0, 1},
      {"lost output keeps a failure code", {.out = true}, out, 2, 2},
      {"lost output keeps a passed-on code", {.out = true}, out, 7, 7},
      {"lost error line is dropped", {.err = true}, err, 0, 0},
      {"lost prompt is ignored", {.out = true}, prompt, 0, 0},
      {"nothing to write never fails", {.out = true}, empty_out, 0, 0},
      {"a throwing writer is a lost write", {.throws = true}, out, 0, 1},
      {"a throwing writer on errors is dropped", {.throws = true}, err, 0, 0},
  };
  for (const Case& c : cases) {
    Console console = console_that(c.failing);
    c.write(console);
    EXPECT_EQ(console.exit_code(c.code_in), c.code_out) << c.name;
  }
}

// The first lost write of main output is said on standard error, once, with its reason.
TEST(Console, SaysOnceOnStandardErrorThatOutputWasLost) {
  std::string err;
  // The notice passes through this same writer, on the error stream, so err collects it. The
  // second lost line and the lost prompt add nothing to it.
  Console console([&err](StdStream stream, std::string_view text) -> std::error_code {
    if (stream == StdStream::Output) {
      return std::make_error_code(std::errc::no_space_on_device);
    }
    err.append(text);
    return {};
  });
  console.out("one\n");
  console.out("two\n");
  console.prompt("? ");
  EXPECT_EQ(err, "lumetra-mcp: failed to write the output: No space left on device\n");
  EXPECT_EQ(console.exit_code(0), 1);
}

} // namespace
} // namespace lumetra::launcher
