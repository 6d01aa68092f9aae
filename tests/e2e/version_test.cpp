/*
 * Checks that both spellings of the version flag print the same single line, leave the error
 * output empty and exit with 0.
 */
#include "support/process.hpp"

#include <gtest/gtest.h>

namespace lumetra::test {
namespace {

TEST(Version, PrintsProgramNameAndVersion) {
  for (const char* flag : {"--version", "-V"}) {
    const RunResult result = run_lumetra({.args = {flag}});
    EXPECT_EQ(result.exit_code, 0) << flag;
    EXPECT_EQ(result.out, "lumetra-mcp 4.7.0\n") << flag;
    EXPECT_EQ(result.err, "") << flag;
  }
}

} // namespace
} // namespace lumetra::test
