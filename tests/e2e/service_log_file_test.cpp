// A service log that is not a regular file: `start` refuses it at once, naming it, and holds
// no lock that a later start would wait for.
#include "e2e/service_control_fixture.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SpecialLogTest : public ServiceControlTest {};

TEST_F(SpecialLogTest, AFifoLogIsRefusedAtOnce) {
  fs::create_directories(burrito());
  fs::create_directories(install() / "logs");
  const fs::path log = install() / "logs/stdout.log";
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  // The second start would wait for a lock the first still held.
  for (int round = 0; round < 2; ++round) {
    RunOptions start = options({"start"});
    start.timeout = 30s;
    const RunResult started = run(start);
    EXPECT_FALSE(started.timed_out) << round;
    EXPECT_EQ(started.exit_code, 1) << round;
    EXPECT_EQ(started.err, fmt::format("lumetra-mcp: failed to open {}: it is not a regular file\n",
                                       log.string()))
        << round;
    EXPECT_TRUE(supervisors_of(install()).empty()) << round;
  }
}

} // namespace
} // namespace lumetra::test
