// Starting a program that outlives this process, with a log writer beside it when its logs are
// bounded.
#include "platform/process.hpp"
#include "platform/self_start.hpp"

#include "platform/posix/process_start.hpp"

#include <unistd.h>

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
Result<Pid> start_detached(const SpawnOptions& options, std::optional<std::uint64_t> log_bound) {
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
  const pid_t middle = ::fork();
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
    const int value = grandchild < 0 ? -errno : grandchild;
    ssize_t ignored = ::write(pid_write.get(), &value, sizeof value);
    (void)ignored;
    ::_exit(0);
  }
  pid_write.reset();
  report_write.reset();
  for (Fd& fd : streams.child_side) {
    fd.reset();
  }
  const auto grandchild = read_int(pid_read.get());
  reap(middle);
  if (!grandchild || *grandchild <= 0) {
    return fail(cannot_start(options.program, grandchild ? -*grandchild : ECHILD));
  }
  if (const auto error = read_int(report_read.get())) {
    return fail(cannot_start(options.program, *error));
  }
  return *grandchild;
}

} // namespace

Result<Pid> spawn_detached(const SpawnOptions& options) {
  return start_detached(options, std::nullopt);
}

Result<Pid> spawn_detached_with_log_bound(const SpawnOptions& options, std::uint64_t max_bytes) {
  if (max_bytes == 0) {
    return fail("a log bound is at least one byte");
  }
  return start_detached(options, max_bytes);
}

} // namespace lumetra::platform
