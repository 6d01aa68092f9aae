// Starting a program that outlives this process.
#include "platform/process.hpp"

#include "platform/posix/process_start.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace lumetra::platform {

using posix::cannot_start;
using posix::ExecPlan;
using posix::Fd;
using posix::GroupMode;
using posix::make_pipe;
using posix::open_streams;
using posix::read_int;
using posix::reap;
using posix::Streams;

Result<Pid> spawn_detached(const SpawnOptions& options) {
  for (const ChildStream* stream : {&options.input, &options.output, &options.error}) {
    if (stream->kind == ChildStream::Kind::Pipe) {
      return fail("a detached process cannot have pipes to its starter");
    }
  }
  SpawnOptions plain = options;
  plain.die_with_parent = false;
  plain.controlling_terminal = false;
  Streams streams = LUMETRA_TRY(open_streams(plain));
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
    const pid_t grandchild = ::fork();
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

} // namespace lumetra::platform
