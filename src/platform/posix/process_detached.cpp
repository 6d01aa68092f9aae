// Starting a program that outlives this process, with a log writer beside it when its logs are
// bounded.
#include "platform/process.hpp"
#include "platform/self_start.hpp"

#include "platform/posix/process_start.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

namespace lumetra::platform {

using posix::cannot_start;
using posix::ExecPlan;
using posix::Fd;
using posix::GroupMode;
using posix::LogWriterPlan;
using posix::make_pipe;
using posix::open_streams;
using posix::read_int;
using posix::reap;
using posix::Streams;

namespace {

// Starts the program detached; with `log_bound` its appended output and error pass through a
// log writer that keeps each file within that many bytes.
Result<DetachedProcess> start_detached(const SpawnOptions& options,
                                       std::optional<std::uint64_t> log_bound) {
  for (const ChildStream* stream : {&options.input, &options.output, &options.error}) {
    if (stream->kind == ChildStream::Kind::Pipe) {
      return fail("a detached process cannot have pipes to its starter");
    }
  }
  SpawnOptions plain = options;
  plain.die_with_parent = false;
  plain.controlling_terminal = false;
  Streams streams = LUMETRA_TRY(open_streams(plain));
  std::optional<LogWriterPlan> writer;
  if (log_bound) {
    writer = LUMETRA_TRY(LogWriterPlan::take_over(plain, streams, *log_bound));
  }
  auto [pid_read, pid_write] = LUMETRA_TRY(make_pipe());
  auto [report_read, report_write] = LUMETRA_TRY(make_pipe());
  const ExecPlan plan(plain, streams);
  const pid_t middle = posix::fork_child();
  if (middle < 0) {
    return fail(Error::from_errno(
        [&] { return fmt::format("cannot start {}", options.program.string()); }));
  }
  if (middle == 0) {
    // A session of its own; the grandchild is then no session leader and can never get a
    // controlling terminal, and it is reparented as soon as this middle process exits.
    (void)::setsid();
    // The log writer first, beside the program: it holds the read ends of the program's
    // logged streams, which nothing else keeps, and is reparented as the program is.
    const pid_t log_writer = writer ? ::fork() : 1;
    if (log_writer == 0) {
      writer->run();
    }
    const pid_t grandchild = log_writer < 0 ? -1 : ::fork();
    if (grandchild == 0) {
      plan.exec(GroupMode::NewGroup, report_write.get());
    }
    const std::array<int, 2> values{grandchild < 0 ? -errno : grandchild,
                                    writer && log_writer > 0 ? log_writer : 0};
    ssize_t ignored = ::write(pid_write.get(), values.data(), sizeof values);
    (void)ignored;
    ::_exit(0);
  }
  pid_write.reset();
  report_write.reset();
  for (Fd& fd : streams.child_side) {
    fd.reset();
  }
  const auto grandchild = read_int(pid_read.get());
  const auto log_writer = read_int(pid_read.get());
  reap(middle);
  if (!grandchild || *grandchild <= 0) {
    return fail(cannot_start(options.program, grandchild ? -*grandchild : ECHILD));
  }
  if (const auto error = read_int(report_read.get())) {
    return fail(cannot_start(options.program, *error));
  }
  return DetachedProcess{.pid = *grandchild, .log_writer = log_writer.value_or(0)};
}

} // namespace

Result<Pid> spawn_detached(const SpawnOptions& options) {
  return LUMETRA_TRY(start_detached(options, std::nullopt)).pid;
}

Result<DetachedProcess> spawn_detached_with_log_bound(const SpawnOptions& options,
                                                      std::uint64_t max_bytes) {
  if (max_bytes == 0) {
    return fail("a log bound is at least one byte");
  }
  return start_detached(options, max_bytes);
}

} // namespace lumetra::platform
