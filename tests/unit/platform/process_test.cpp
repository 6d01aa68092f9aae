// The process layer with real processes: groups, exit statuses, inherited state, detached
// starts, the capture of a run, process ids and the shutdown signal thread.
#include "platform/process.hpp"

#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/result_matchers.hpp"
#include "support/temp_dir.hpp"
#include "support/terminal_session.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace lumetra::platform {
inline void PrintTo(const ExitStatus& status, std::ostream* os) {
  *os << status.describe();
}
} // namespace lumetra::platform

namespace lumetra::test {
namespace {

using namespace std::chrono_literals;
using platform::Child;
using platform::ChildStream;
using platform::ExitStatus;
using platform::SpawnOptions;
using ::testing::HasSubstr;

SpawnOptions sh(const std::string& script) {
  return SpawnOptions{.program = "/bin/sh",
                      .args = {"-c", script},
                      .environment = platform::current_environment(),
                      .output = ChildStream::pipe()};
}

SpawnOptions probe(std::vector<std::string> args) {
  return SpawnOptions{.program = helper_binary("process_probe"),
                      .args = std::move(args),
                      .environment = platform::current_environment(),
                      .output = ChildStream::pipe()};
}

Child spawn(const SpawnOptions& options) {
  auto child = Child::spawn(options);
  EXPECT_TRUE(child.has_value()) << child.error().display();
  return std::move(*child);
}

// Reads the child's standard output to its end.
std::string read_all(platform::File& file) {
  std::string text;
  char buffer[4096];
  while (true) {
    auto n = file.read_some(buffer);
    if (!n || *n == 0) {
      return text;
    }
    text.append(buffer, *n);
  }
}

// One line of the child's output, read a byte at a time so nothing after it is consumed.
std::string read_line(platform::File& file) {
  std::string line;
  char c = 0;
  while (true) {
    auto n = file.read_some(std::span<char>(&c, 1));
    if (!n || *n == 0 || c == '\n') {
      return line;
    }
    line += c;
  }
}

std::map<std::string, std::string> parse_report(const std::string& text) {
  std::map<std::string, std::string> fields;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (const auto colon = line.find(": "); colon != std::string::npos) {
      fields[line.substr(0, colon)] = line.substr(colon + 2);
    }
  }
  return fields;
}

// Gone, or a zombie that nothing has reaped yet: either way no longer running.
bool has_ended(platform::Pid pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) {
    return true;
  }
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// The start time of process `pid` (field 22 of /proc/<pid>/stat); none once it has ended
// (a zombie has ended).
std::optional<std::string> start_time_of(platform::Pid pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text) || has_ended(pid)) {
    return std::nullopt;
  }
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  return field;
}

// Whether the process that is `pid` now ends within `timeout`. Its id can be taken by a new
// process meanwhile on a busy machine, so it is known by its start time too.
bool ends_within(platform::Pid pid, std::chrono::milliseconds timeout) {
  const auto started = start_time_of(pid);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (started && start_time_of(pid) == started) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Waits until process `pid` runs the program `name`.
bool becomes(platform::Pid pid, const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (platform::process_program_name(pid) != name) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(ProcessExit, CodesAndDeathsBySignal) {
  struct Case {
    std::string script;
    ExitStatus expected;
    std::string text;
  };
  const Case cases[] = {
      {"exit 0", {0, std::nullopt}, "exit code: 0"},
      {"exit 3", {3, std::nullopt}, "exit code: 3"},
      {"exit 255", {255, std::nullopt}, "exit code: 255"},
      {"kill -TERM $$", {143, SIGTERM}, "signal: 15"},
      {"kill -KILL $$", {137, SIGKILL}, "signal: 9"},
  };
  // A contained child is its keeper, which ends as the program did.
  for (const bool contained : {false, true}) {
    for (const Case& c : cases) {
      SpawnOptions options = sh(c.script);
      options.contain_tree = contained;
      Child child = spawn(options);
      const auto status = child.wait();
      ASSERT_TRUE(status.has_value()) << c.script;
      EXPECT_EQ(*status, c.expected) << c.script << (contained ? " (contained)" : "");
      EXPECT_EQ(status->describe(), c.text);
    }
  }
}

TEST(ProcessExit, IsSeenWithoutReaping) {
  Child child = spawn(sh("exit 5"));
  const auto status = child.wait_exit(10s);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(status->has_value());
  EXPECT_EQ((*status)->code, 5);
  // Not reaped: the id stays taken until `finish`.
  EXPECT_TRUE(platform::process_exists(child.pid()));
  EXPECT_THAT(child.poll_exit(), has_value(std::optional<ExitStatus>(ExitStatus{5, {}})));
  EXPECT_THAT(child.finish(), has_value(ExitStatus{5, {}}));
  EXPECT_TRUE(child.finished());
}

TEST(ProcessExit, RunningChildPollsAsNone) {
  Child child = spawn(sh("sleep 30"));
  EXPECT_THAT(child.poll_exit(), has_value(std::optional<ExitStatus>{}));
  EXPECT_THAT(child.wait_exit(50ms), has_value(std::optional<ExitStatus>{}));
  EXPECT_THAT(child.finish(), has_value(ExitStatus{137, SIGKILL}));
}

// The wait that an idle supervisor blocks in: it ends on the child's exit or on a raise from
// another thread, whichever comes first, and by its time limit otherwise.
TEST(ProcessExit, WaitEndsOnTheExitOrAWakeFromAnotherThread) {
  auto made = platform::WakeEvent::create();
  ASSERT_TRUE(made.has_value()) << made.error().display();
  const platform::WakeEvent& wake = *made;
  using platform::WaitEnd;

  Child sleeper = spawn(sh("sleep 30"));
  EXPECT_THAT(sleeper.wait_exit_or_wake(wake, 30ms), has_value(WaitEnd::TimedOut));
  const auto start = std::chrono::steady_clock::now();
  std::jthread raiser([&] {
    std::this_thread::sleep_for(50ms);
    wake.raise();
  });
  EXPECT_THAT(sleeper.wait_exit_or_wake(wake, std::nullopt), has_value(WaitEnd::Woken));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  raiser.join();
  // It stays raised until lowered; raising twice is one raise.
  wake.raise();
  EXPECT_THAT(sleeper.wait_exit_or_wake(wake, 0ms), has_value(WaitEnd::Woken));
  wake.lower();
  EXPECT_THAT(sleeper.wait_exit_or_wake(wake, 10ms), has_value(WaitEnd::TimedOut));

  Child quick = spawn(sh("sleep 0.05; exit 4"));
  EXPECT_THAT(quick.wait_exit_or_wake(wake, std::nullopt), has_value(WaitEnd::Exited));
  EXPECT_THAT(quick.poll_exit(), has_value(std::optional<ExitStatus>(ExitStatus{4, {}})));
  // An exit wins over a raised event.
  wake.raise();
  EXPECT_THAT(quick.wait_exit_or_wake(wake, std::nullopt), has_value(WaitEnd::Exited));
}

TEST(ProcessSpawn, ProgramThatCannotStartIsAnError) {
  auto child = Child::spawn(SpawnOptions{.program = "/nonexistent/program"});
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().display(),
            "cannot start /nonexistent/program: No such file or directory");

  SpawnOptions bad_cwd = sh("true");
  bad_cwd.cwd = "/nonexistent/folder";
  auto in_missing_folder = Child::spawn(bad_cwd);
  ASSERT_FALSE(in_missing_folder.has_value());
  EXPECT_THAT(in_missing_folder.error().display(), HasSubstr("cannot start /bin/sh"));
}

TEST(ProcessSpawn, ArgumentsAndEnvironmentAreExactlyThoseGiven) {
  SpawnOptions options = sh("printf '[%s]' \"$@\"; printf '{%s}{%s}' \"$ONLY\" \"${HOME-unset}\"");
  options.args.insert(options.args.end(), {"sh", "a b", "", "*", "$HOME"});
  options.environment = {{"ONLY", "x y"}};
  Child child = spawn(options);
  EXPECT_EQ(read_all(child.output()), "[a b][][*][$HOME]{x y}{unset}");
  EXPECT_THAT(child.wait(), has_value(ExitStatus{0, {}}));
}

TEST(ProcessSpawn, StreamsFromPipesNullAndToAppendedFiles) {
  const TempDir dir("streams");
  const auto log = dir.write("out.log", "earlier\n");
  SpawnOptions options = sh("cat; echo done; echo oops >&2");
  options.input = ChildStream::pipe();
  options.output = ChildStream::append_to(log);
  options.error = ChildStream::append_to(dir.path() / "err.log");
  Child child = spawn(options);
  ASSERT_TRUE(child.input().write_all("typed\n").has_value());
  ASSERT_TRUE(child.input().close().has_value());
  EXPECT_THAT(child.wait(), has_value(ExitStatus{0, {}}));
  EXPECT_EQ(read_text(log), "earlier\ntyped\ndone\n");
  EXPECT_EQ(read_text(dir.path() / "err.log"), "oops\n");

  SpawnOptions from_null = sh("cat; echo end");
  from_null.input = ChildStream::null();
  Child quiet = spawn(from_null);
  EXPECT_EQ(read_all(quiet.output()), "end\n");
  EXPECT_THAT(quiet.wait(), has_value(ExitStatus{0, {}}));
}

TEST(ProcessSpawn, ChildStartsCleanOfOurDescriptorsAndSignalState) {
  // A descriptor without close-on-exec, a blocked and an ignored signal in this thread.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigset_t saved;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &saved), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &previous), 0);

  for (const bool contained : {false, true}) {
    SCOPED_TRACE(contained ? "contained" : "plain");
    SpawnOptions options = probe({"report"});
    options.contain_tree = contained;
    Child child = spawn(options);
    const auto report = parse_report(read_all(child.output()));
    EXPECT_THAT(child.wait(), has_value(ExitStatus{0, {}}));
    EXPECT_EQ(report.at("fds"), "0 1 2");
    EXPECT_EQ(report.at("blocked"), "0000000000000000");
    EXPECT_EQ(report.at("ignored"), "0000000000000000");
    // Its own process group (the keeper's, with it), in our session.
    EXPECT_EQ(report.at("pgid"), std::to_string(child.pid()));
    EXPECT_EQ(report.at("sid"), std::to_string(::getsid(0)));
  }

  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ::sigaction(SIGUSR2, &previous, nullptr);
  ::close(leaked);
}

TEST(ProcessGroup, HardStopEndsTheWholeGroup) {
  Child child = spawn(sh("sleep 60 & echo $!; wait"));
  const int grandchild = std::stoi(read_line(child.output()));
  EXPECT_FALSE(has_ended(grandchild));
  ASSERT_TRUE(child.kill_group().has_value());
  EXPECT_THAT(child.finish(), has_value(ExitStatus{137, SIGKILL}));
  EXPECT_TRUE(ends_within(grandchild, 5s));
}

TEST(ProcessGroup, PoliteStopReachesTheGroupAndTheChildChoosesItsExit) {
  Child child = spawn(sh("trap 'exit 7' TERM; sleep 60 & echo $!; wait"));
  const int grandchild = std::stoi(read_line(child.output()));
  // Until its exec the forked shell still runs the trap and would swallow the request.
  ASSERT_TRUE(becomes(grandchild, "sleep"));
  ASSERT_TRUE(child.request_stop().has_value());
  const auto status = child.wait_exit(10s);
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_EQ((*status)->code, 7);
  EXPECT_TRUE(ends_within(grandchild, 5s));
  EXPECT_THAT(child.finish(), has_value(ExitStatus{7, {}}));
}

TEST(ProcessGroup, DroppingTheChildEndsWhatIsLeftOfItsGroup) {
  int grandchild = 0;
  {
    Child child = spawn(sh("sleep 60 & echo $!; exit 0"));
    grandchild = std::stoi(read_line(child.output()));
    ASSERT_TRUE(child.wait_exit(10s).has_value());
  }
  EXPECT_TRUE(ends_within(grandchild, 5s));
}

TEST(ProcessGroup, AReleasedChildAndItsGroupRunOn) {
  Child child = spawn(sh("sleep 60 & echo $!; exec sleep 60"));
  const platform::Pid pid = child.pid();
  const int grandchild = std::stoi(read_line(child.output()));
  child.release();
  EXPECT_TRUE(child.finished());
  { Child dropped = std::move(child); }
  // A drop would have killed the group and reaped the child before it returned.
  EXPECT_FALSE(has_ended(pid));
  EXPECT_FALSE(has_ended(grandchild));
  for (const platform::Pid left : {pid, grandchild}) {
    const auto held = platform::ProcessHandle::open(left);
    ASSERT_TRUE(held.has_value());
    EXPECT_TRUE(held->kill().has_value());
    EXPECT_TRUE(held->wait_for_end(5s));
  }
}

TEST(ProcessGroup, ChildDiesWithItsParent) {
  SpawnOptions options = probe({"spawn", "/bin/sleep", "60"});
  Child middle = spawn(options);
  const std::string line = read_line(middle.output());
  ASSERT_THAT(line, ::testing::StartsWith("child: "));
  const int grandchild = std::stoi(line.substr(7));
  EXPECT_FALSE(has_ended(grandchild));
  // Only the middle process dies: the grandchild leads a group of its own.
  ASSERT_TRUE(middle.kill_group().has_value());
  (void)middle.finish();
  EXPECT_TRUE(ends_within(grandchild, 5s));
}

// What a contained program leaves behind, in its group or escaped from it into a session of
// its own, ends with it; the keeper holds none of its streams open.
TEST(ProcessContainment, TheProgramsWholeTreeEndsWithIt) {
  SpawnOptions options = sh("sleep 60 & echo $!; setsid sleep 60 & echo $!; exit 3");
  options.contain_tree = true;
  Child child = spawn(options);
  const std::string out = read_all(child.output());
  std::istringstream pids(out);
  int in_group = 0;
  int own_session = 0;
  pids >> in_group >> own_session;
  ASSERT_GT(own_session, 0) << out;
  EXPECT_THAT(child.wait(), has_value(ExitStatus{3, {}}));
  EXPECT_TRUE(ends_within(in_group, 5s));
  EXPECT_TRUE(ends_within(own_session, 5s));

  // The hard stop of a program that still runs ends its escaped children too.
  SpawnOptions waiting = sh("setsid sleep 60 & echo $!; wait");
  waiting.contain_tree = true;
  Child running = spawn(waiting);
  const int escaped = std::stoi(read_line(running.output()));
  // Once it runs sleep, setsid has taken it out of the group.
  ASSERT_TRUE(becomes(escaped, "sleep"));
  ASSERT_TRUE(running.kill_group().has_value());
  EXPECT_THAT(running.finish(), has_value(ExitStatus{137, SIGKILL}));
  EXPECT_TRUE(ends_within(escaped, 5s));
}

// A program with hundreds of children, as a server with its workers: every one of them ends,
// whether the program ends first (they are handed to the keeper) or is stopped by force.
TEST(ProcessContainment, HundredsOfChildrenAllEndWithTheProgram) {
  constexpr int k_children = 300;
  for (const bool program_exits : {true, false}) {
    SCOPED_TRACE(program_exits ? "the program exits" : "the program is killed");
    SpawnOptions options =
        sh(fmt::format("i=0; while [ $i -lt {} ]; do sleep 60 & echo $!; i=$((i + 1)); done; "
                       "echo ready; {}",
                       k_children, program_exits ? "exit 3" : "wait"));
    options.contain_tree = true;
    Child child = spawn(options);
    std::vector<std::pair<platform::Pid, std::string>> children;
    for (std::string line = read_line(child.output()); line != "ready" && !line.empty();
         line = read_line(child.output())) {
      const platform::Pid pid = std::stoi(line);
      children.emplace_back(pid, start_time_of(pid).value_or(""));
    }
    ASSERT_EQ(children.size(), static_cast<std::size_t>(k_children));
    if (program_exits) {
      EXPECT_THAT(child.wait(), has_value(ExitStatus{3, {}}));
    } else {
      ASSERT_TRUE(child.kill_group().has_value());
      EXPECT_THAT(child.finish(), has_value(ExitStatus{137, SIGKILL}));
    }
    const auto still_running = [&] {
      return std::ranges::count_if(
          children, [](const auto& entry) { return start_time_of(entry.first) == entry.second; });
    };
    EXPECT_TRUE(eventually([&] { return still_running() == 0; }, 60s))
        << still_running() << " of " << k_children << " still run";
  }
}

// A SIGKILL of the keeper alone: what it held comes to the starter, which ends it as it
// finishes the child, and is no subreaper once no contained child runs.
TEST(ProcessContainment, WhatAKilledKeeperHeldEndsWithTheChild) {
  SpawnOptions options = sh("setsid sleep 60 & echo $!; wait");
  options.contain_tree = true;
  Child child = spawn(options);
  const int escaped = std::stoi(read_line(child.output()));
  ASSERT_TRUE(becomes(escaped, "sleep"));
  const auto keeper = platform::ProcessHandle::open(child.pid());
  ASSERT_TRUE(keeper.has_value());
  ASSERT_TRUE(keeper->kill().has_value());
  EXPECT_THAT(child.wait(), has_value(ExitStatus{137, SIGKILL}));
  EXPECT_TRUE(ends_within(escaped, 5s));
  int subreaper = -1;
  ASSERT_EQ(::prctl(PR_GET_CHILD_SUBREAPER, &subreaper), 0);
  EXPECT_EQ(subreaper, 0);
}

TEST(ProcessDetached, OutlivesItsStarterInASessionOfItsOwn) {
  const TempDir dir("detached");
  const auto out = dir.write("out.log", "kept\n");
  SpawnOptions options = probe({"report"});
  options.input = ChildStream::null();
  options.output = ChildStream::append_to(out);
  options.error = ChildStream::append_to(dir.path() / "err.log");
  const auto pid = platform::spawn_detached(options);
  ASSERT_TRUE(pid.has_value()) << pid.error().display();
  ASSERT_TRUE(ends_within(*pid, 10s));
  const std::string text = read_text(out);
  ASSERT_TRUE(text.starts_with("kept\n")) << text;
  const auto report = parse_report(text.substr(5));
  EXPECT_EQ(report.at("pid"), std::to_string(*pid));
  EXPECT_NE(report.at("ppid"), std::to_string(::getpid()));
  EXPECT_EQ(report.at("pgid"), std::to_string(*pid));
  EXPECT_NE(report.at("sid"), std::to_string(::getsid(0)));
  EXPECT_EQ(report.at("fds"), "0 1 2");

  auto missing = platform::spawn_detached(SpawnOptions{.program = "/nonexistent/program"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(),
            "cannot start /nonexistent/program: No such file or directory");
  SpawnOptions piped = probe({"report"});
  EXPECT_FALSE(platform::spawn_detached(piped).has_value());
}

TEST(ProcessCapture, TrimmedStreamsAndExitCode) {
  const auto run = platform::run_and_capture(
      "/bin/sh", {"-c", "printf '  out\\n\\n'; printf '\\t err  \\n' >&2; exit 4"});
  ASSERT_TRUE(run.has_value()) << run.error().display();
  EXPECT_EQ(run->status, (ExitStatus{4, {}}));
  EXPECT_EQ(run->out, "out");
  EXPECT_EQ(run->err, "err");

  const auto missing = platform::run_and_capture("/nonexistent/tool", {"/query"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "cannot start /nonexistent/tool: No such file or directory");
}

TEST(ProcessIds, RangeRejectsWhatCouldAddressAGroupOrEveryone) {
  const auto largest = static_cast<std::int64_t>(platform::largest_pid());
  struct Case {
    std::int64_t value;
    bool in_range;
  };
  const Case cases[] = {{0, false},         {-1, false},        {-5, false},
                        {1, true},          {largest, true},    {largest + 1, false},
                        {1LL << 31, false}, {1LL << 32, false}, {::getpid(), true}};
  for (const Case& c : cases) {
    EXPECT_EQ(platform::is_pid_in_range(c.value), c.in_range) << c.value;
  }
  EXPECT_FALSE(platform::process_exists(0));
  EXPECT_FALSE(platform::process_exists(-1));
  EXPECT_FALSE(platform::ProcessHandle::open(0).has_value());
  EXPECT_FALSE(platform::ProcessHandle::open(-1).has_value());
}

TEST(ProcessIds, ProgramIdentityByFileName) {
  EXPECT_EQ(platform::process_program_name(::getpid()), "platform_tests");
  EXPECT_TRUE(platform::is_instance_of_this_program(::getpid()));
  Child sleeper = spawn(sh("exec sleep 30"));
  EXPECT_TRUE(becomes(sleeper.pid(), "sleep"));
  EXPECT_FALSE(platform::is_instance_of_this_program(sleeper.pid()));
  EXPECT_TRUE(platform::process_exists(sleeper.pid()));
}

// A held process: its command line and program while it runs, its end seen and signalled
// through the handle, which keeps naming it after it was reaped.
TEST(ProcessIds, AHeldProcessIsTheOneThatWasChecked) {
  Child sleeper = spawn(sh("exec sleep 30"));
  ASSERT_TRUE(becomes(sleeper.pid(), "sleep"));
  const auto held = platform::ProcessHandle::open(sleeper.pid());
  ASSERT_TRUE(held.has_value());
  // The program's name changes at the exec a moment before its new command line can be read.
  const std::vector<std::string> arguments{"30"};
  EXPECT_TRUE(test::eventually([&] { return held->arguments() == arguments; }, 5s))
      << "arguments: " << (held->arguments() ? held->arguments()->size() : 0U);
  EXPECT_FALSE(held->runs_this_program());
  EXPECT_EQ(held->owner(), platform::current_user_id());
  EXPECT_EQ(held->executable(), std::filesystem::canonical("/bin/sleep"));
  EXPECT_TRUE(held->running());
  EXPECT_FALSE(held->wait_for_end(50ms));
  ASSERT_TRUE(held->kill().has_value());
  EXPECT_TRUE(held->wait_for_end(5s));
  EXPECT_FALSE(held->running());
  EXPECT_THAT(sleeper.finish(), has_value(ExitStatus{137, SIGKILL}));
  EXPECT_EQ(held->arguments(), std::nullopt);
  EXPECT_EQ(held->owner(), std::nullopt);
  EXPECT_EQ(held->executable(), std::nullopt);
  EXPECT_TRUE(held->kill().has_value()) << "an ended process is no error";
  const auto self = platform::ProcessHandle::open(::getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_TRUE(self->runs_this_program());
  EXPECT_EQ(self->owner(), ::getuid());
  EXPECT_EQ(self->executable(), std::filesystem::read_symlink("/proc/self/exe"));
}

// The variables a held process was started with: a name is found only whole, and not once the
// process has ended.
TEST(ProcessIds, AHeldProcessTellsTheVariablesItWasStartedWith) {
  SpawnOptions options = sh("exec sleep 30");
  options.environment["LUMETRA_MARK"] = "set";
  options.environment["LUMETRA_EMPTY"] = "";
  options.environment.erase("LUMETRA_MAR");
  Child sleeper = spawn(options);
  ASSERT_TRUE(becomes(sleeper.pid(), "sleep"));
  const auto held = platform::ProcessHandle::open(sleeper.pid());
  ASSERT_TRUE(held.has_value());
  // The kernel names the new program a moment before it lays out that program's environment.
  EXPECT_TRUE(test::eventually([&] { return held->sets_variable("LUMETRA_MARK"); }, 30s));
  EXPECT_TRUE(held->sets_variable("LUMETRA_EMPTY"));
  for (const char* name : {"LUMETRA_MAR", "LUMETRA_MARKS", "UMETRA_MARK", "set"}) {
    EXPECT_FALSE(held->sets_variable(name)) << name;
  }
  ASSERT_TRUE(held->kill().has_value());
  EXPECT_TRUE(held->wait_for_end(5s));
  EXPECT_FALSE(held->sets_variable("LUMETRA_MARK"));
}

TEST(ProcessIds, TheProcessListeningOnAPort) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::uint16_t port = ntohs(address.sin_port);
  EXPECT_EQ(platform::process_listening_on(port), std::nullopt) << "bound, not listening";
  ASSERT_EQ(::listen(listener, 1), 0);
  EXPECT_EQ(platform::process_listening_on(port), ::getpid());
  ::close(listener);
  EXPECT_EQ(platform::process_listening_on(port), std::nullopt);
}

TEST(ProcessSignals, EachShutdownSignalReachesTheCallback) {
  Child child = spawn(probe({"signals"}));
  EXPECT_EQ(read_line(child.output()), "second: a shutdown signal handler is already installed");
  ASSERT_EQ(read_line(child.output()), "ready");
  const std::string pid = std::to_string(child.pid());
  const std::pair<std::string, std::string> signals[] = {
      {"INT", "interrupt"}, {"TERM", "terminate"}, {"HUP", "hang up"}, {"QUIT", "quit"}};
  for (const auto& [name, line] : signals) {
    const auto sent = platform::run_and_capture("/bin/kill", {"-s", name, pid});
    ASSERT_TRUE(sent.has_value() && sent->status.success()) << name;
    EXPECT_EQ(read_line(child.output()), line);
  }
  EXPECT_THAT(child.wait(), has_value(ExitStatus{0, {}}));
}

// A Ctrl-Z and a stop from outside at once (the service stops the group of a contained child
// just as the terminal's Ctrl-Z reaches that child): the continue that follows continues the
// process, wherever the stop caught its handling of the Ctrl-Z. Many rounds, so that the stop
// lands in each part of that handling.
TEST(ProcessSignals, AContinueAfterAStopRequestAndAStopIsNeverLost) {
  Child child = spawn(probe({"signals"}));
  (void)read_line(child.output());
  ASSERT_EQ(read_line(child.output()), "ready");
  const int pid = child.pid();
  const auto stopped = [pid] { return process_state(pid) == 'T'; };
  // The request alone stops it (its group has a parent in this session), and a continue
  // continues it.
  ASSERT_EQ(::kill(pid, SIGTSTP), 0);
  ASSERT_TRUE(eventually(stopped, k_event_wait));
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  ASSERT_TRUE(eventually([&] { return !stopped(); }, k_event_wait));
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    ASSERT_EQ(::kill(pid, SIGTSTP), 0);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    ASSERT_TRUE(eventually(stopped, k_event_wait));
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    // Continued at once, and still running a moment later: a stop that the continue
    // overtook does not take hold after it.
    ASSERT_TRUE(eventually([&] { return !stopped(); }, k_event_wait));
    ASSERT_TRUE(holds_throughout([&] { return !stopped(); }, 5ms));
  }
  ASSERT_EQ(::kill(pid, SIGQUIT), 0);
  EXPECT_EQ(read_line(child.output()), "quit");
  EXPECT_THAT(child.wait(), has_value(ExitStatus{0, {}}));
}

} // namespace
} // namespace lumetra::test
