/*
 * Runs real child processes through the sidecar code, with small shell scripts in the place of the
 * program, and checks their arguments, environment, output and end. A test writes a stub, spawns
 * it, and then reads its events directly or hands them to a relay with a capturing sink. The
 * events must be read to their end before a test can rely on the child being over. The last tests
 * check how a failure is put into words.
 */
#include "lib/error_text.hpp"
#include "lib/relay.hpp"
#include "lib/sidecar.hpp"

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace lumetra::desktop_lib {
namespace {

using ::testing::ElementsAre;

// A folder named exactly "deps" directly above the program is skipped, while "deps2" is an
// ordinary folder. A bare name has no folder to look in and "/" names no file, so both give an
// error.
TEST(SidecarProgram, IsTheFileBesideTheProgram) {
  EXPECT_EQ(sidecar_program("/opt/lumetra/desktop").value(), "/opt/lumetra/lumetra-mcp");
  EXPECT_EQ(sidecar_program("/opt/lumetra/deps/desktop").value(), "/opt/lumetra/lumetra-mcp");
  EXPECT_EQ(sidecar_program("/deps/desktop").value(), "/lumetra-mcp");
  EXPECT_EQ(sidecar_program("/opt/deps2/desktop").value(), "/opt/deps2/lumetra-mcp");
  EXPECT_FALSE(sidecar_program("desktop").has_value());
  EXPECT_FALSE(sidecar_program("/").has_value());
}

class Sidecar : public test::TempDirTest {
protected:
  // Writes the script under the sidecar's file name and makes it executable, without which it
  // could not be spawned. A second call in the same test replaces the first script.
  std::filesystem::path stub(const std::string& body) {
    const auto path = m_temp.write("bin/lumetra-mcp", "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  struct Captured {
    std::vector<std::string> out;
    std::vector<std::string> err;
  };
  // The lambdas keep a reference, so the Captured object must outlive the relay call.
  static LineSink sink(Captured& captured) {
    return LineSink{[&captured](std::string_view l) { captured.out.emplace_back(l); },
                    [&captured](std::string_view l) { captured.err.emplace_back(l); }};
  }
  // Keeps its own copy of the events pointer, not a reference to the SpawnedSidecar.
  static NextEvent reader(const SpawnedSidecar& spawned) {
    return [events = spawned.events] { return events->next(); };
  }
};

TEST_F(Sidecar, DashboardOutputIsFramedAndRelayedToItsStreams) {
  test::ScopedEnv env;
  // Both variables are set in the parent, but the spawn gives only LUMETRA_PORT a new value: the
  // child must see 8585 instead of 1234 and still inherit the other one.
  env.set("LUMETRA_PORT", "1234");
  env.set("LUMETRA_MCP_VERSION", "inherited");
  // With IFS set to "|", "$*" joins the arguments by that sign, so the output shows where each one
  // begins and ends. The octal \351 is the byte E9, which is not valid UTF-8 by itself and comes
  // out as the replacement character.
  const auto program =
      stub("IFS='|'; echo \"args:$*\" >&2\n"
           "printf 'port:%s pin:%s\\n' \"$LUMETRA_PORT\" \"$LUMETRA_MCP_VERSION\" >&2\n"
           "printf 'a\\r\\nb\\n'\n"
           "printf 'caf\\351\\n'\n"
           "printf 'lone\\rcr\\r'\n"
           "printf 'no ending' >&2\n"
           "exit 3\n");
  const auto spawned = spawn_sidecar(
      {program, {"dashboard", "serve", "--port", "9000"}, {{"LUMETRA_PORT", "8585"}}});
  ASSERT_TRUE(spawned) << spawned.error().display();
  Captured captured;
  relay_dashboard_output(reader(*spawned), sink(captured));
  // Carriage returns end lines only while no line feed is buffered after them, so the
  // lone ones come last, when nothing follows.
  EXPECT_THAT(captured.out,
              ElementsAre("[dashboard] a\n", "[dashboard] b\n", "[dashboard] caf\xEF\xBF\xBD\n",
                          "[dashboard] lone\n", "[dashboard] cr\n"));
  EXPECT_THAT(captured.err,
              ElementsAre("[dashboard] args:dashboard|serve|--port|9000\n",
                          "[dashboard] port:8585 pin:inherited\n", "[dashboard] no ending\n"));
}

TEST_F(Sidecar, StartChildStderrIsRelayedUntilItsTermination) {
  const auto program = stub("echo '✔ running' ; echo '… Starting' >&2; exit 1\n");
  const auto spawned =
      spawn_sidecar({program, {"start"}, {{"LUMETRA_MCP_VERSION", "4.7.0-beta.1"}}});
  ASSERT_TRUE(spawned) << spawned.error().display();
  Captured captured;
  relay_service_output(reader(*spawned), sink(captured));
  EXPECT_TRUE(captured.out.empty());
  EXPECT_THAT(captured.err,
              ElementsAre("[service] … Starting\n",
                          "[service] start finished: ChildExit { code: Some(1), signal: None }\n"));
}

TEST_F(Sidecar, KillEndsTheChildAndSaysWhetherItWasRunning) {
  // The exec makes sleep take over the shell's process, so the kill hits it directly; a sleep left
  // behind by a killed shell could hold the output open.
  const auto program = stub("echo ready\nexec sleep 30\n");
  const auto spawned = spawn_sidecar({program, {}, {}});
  ASSERT_TRUE(spawned) << spawned.error().display();
  // Waiting for this line makes sure that the script is running before it is killed.
  const auto first = spawned->events->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, "ready\n");
  const platform::Pid pid = spawned->handle->pid();
  const auto killed = spawned->handle->kill();
  ASSERT_TRUE(killed.has_value());
  EXPECT_TRUE(*killed) << "the child was running";
  std::optional<ChildEvent> last;
  // Reads until the events are over, so that the termination is checked to be the last one.
  while (auto event = spawned->events->next()) {
    last = event;
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(last->kind, ChildEvent::Kind::Terminated);
  EXPECT_EQ(last->signal, 9);
  const auto again = spawned->handle->kill();
  ASSERT_TRUE(again.has_value()) << "a second kill of the ended child";
  EXPECT_FALSE(*again) << "the ended child was not stopped";
  EXPECT_GT(pid, 0);
}

TEST_F(Sidecar, AChildThatEndedByItselfWasNotStopped) {
  const auto spawned = spawn_sidecar({stub("exit 1\n"), {}, {}});
  ASSERT_TRUE(spawned) << spawned.error().display();
  // The events end only after the child has, so the kill below comes too late to stop anything.
  while (spawned->events->next()) {
  }
  const auto killed = spawned->handle->kill();
  ASSERT_TRUE(killed.has_value());
  EXPECT_FALSE(*killed);
}

TEST_F(Sidecar, AMissingProgramFailsToSpawn) {
  // No stub was written in this test, so the path names no file.
  const auto spawned = spawn_sidecar({m_temp.path() / "lumetra-mcp", {"start"}, {}});
  ASSERT_FALSE(spawned);
  EXPECT_THAT(spawned.error().display(), ::testing::HasSubstr("lumetra-mcp"));
  // The program's lines show the system's message with its code.
  EXPECT_THAT(error_text(spawned.error()),
              ::testing::EndsWith("No such file or directory (os error 2)"));
}

TEST(ErrorText, FollowsEachSystemMessageWithItsCode) {
  // The contexts read from the outermost inwards, the attached number does not appear, and the
  // code follows the system's own message. An error without a system code gets no such ending.
  const Error error = Error::os(std::error_code(EACCES, std::system_category()))
                          .context("cannot open x")
                          .attach(1)
                          .context("failed to spawn lumetra-mcp start");
  EXPECT_EQ(error_text(error),
            "failed to spawn lumetra-mcp start: cannot open x: Permission denied (os error 13)");
  EXPECT_EQ(error_text(Error("plain").context("outer")), "outer: plain");
}

} // namespace
} // namespace lumetra::desktop_lib
