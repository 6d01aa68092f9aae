/*
 * Starts a child in a process group or session of its own, then waits for it, signals it and reaps
 * it. The waits only look at the exit and leave the child unreaped; finish kills what remains of
 * its group or contained tree, and only then reaps it. A contained child is run under a keeper
 * process, which ends the tree when this side closes the job pipe. A Child that is dropped without
 * release goes through finish as well, so its program does not outlive it.
 */
#include "platform/process.hpp"

#include "platform/posix/process_start.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <tuple>
#include <utility>

#include <fmt/format.h>

extern char** environ;

namespace lumetra::platform {
namespace {

using Clock = std::chrono::steady_clock;
using posix::cannot_start;
using posix::ExecPlan;
using posix::Fd;
using posix::GroupMode;
using posix::make_pipe;
using posix::open_streams;
using posix::read_int;
using posix::reap;
using posix::Streams;

// A death by signal is given the shell's code of 128 plus the number: signal 9 becomes code 137
// with signal 9. This and status_from_info must agree, since finish replaces the status that
// poll_exit stored.
ExitStatus status_from_wait(int status) {
  if (WIFSIGNALED(status)) {
    return {128 + WTERMSIG(status), WTERMSIG(status)};
  }
  return {WEXITSTATUS(status), std::nullopt};
}

ExitStatus status_from_info(const siginfo_t& info) {
  // si_status holds an exit code or a signal number, and only si_code tells which.
  if (info.si_code == CLD_EXITED) {
    return {info.si_status, std::nullopt};
  }
  return {128 + info.si_status, info.si_status};
}

// A result of -1 is no failure of the start: the waits then look for the exit every 5 ms.
int open_pidfd(pid_t pid) {
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) {
    return -1;
  }
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return static_cast<int>(fd);
}

} // namespace

std::map<std::string, std::string> current_environment() {
  std::map<std::string, std::string> vars;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    // The split is at the first '=', so "A=b=c" gives A the value "b=c". Of two entries with the
    // same name, emplace keeps the first.
    if (eq != std::string_view::npos) {
      vars.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
  }
  return vars;
}

std::string ExitStatus::describe() const {
  if (signal) {
    return fmt::format("signal: {}", *signal);
  }
  return fmt::format("exit code: {}", code);
}

Result<Child> Child::spawn(const SpawnOptions& options) {
  Streams streams = LUMETRA_TRY(open_streams(options));
  auto [report_read, report_write] = LUMETRA_TRY(make_pipe());
  Fd job_read;
  Fd job_write;
  if (options.contain_tree) {
    std::tie(job_read, job_write) = LUMETRA_TRY(make_pipe());
  }
  // Should the keeper be killed alone, what it held comes to this process, which ends it when
  // it finishes the child (see `finish`).
  if (options.contain_tree && !posix::enter_containment()) {
    return fail(Error::from_errno(
        [&] { return fmt::format("cannot start {}", options.program.string()); }));
  }
  // Built before the fork, because the child of a process with threads may make only
  // async-signal-safe calls until it runs a program, and so must not allocate.
  const ExecPlan plan(options, streams);
  const GroupMode mode = options.new_session ? GroupMode::NewSession : GroupMode::NewGroup;
  const pid_t pid = posix::fork_child(options.contain_tree);
  if (pid < 0) {
    // Taken before leave_containment, since a call in between could change errno.
    const Error error =
        Error::from_errno([&] { return fmt::format("cannot start {}", options.program.string()); });
    if (options.contain_tree) {
      posix::leave_containment();
    }
    return fail(error);
  }
  if (pid == 0) {
    if (options.contain_tree) {
      plan.keep(mode, report_write.get(), job_read.get());
    }
    plan.exec(mode, report_write.get());
  }
  // While this process held a write end of its own, the read below could not reach the end of the
  // pipe, which is how a start without an error shows.
  report_write.reset();
  job_read.reset();
  for (Fd& fd : streams.child_side) {
    fd.reset();
  }
  if (!options.new_session) {
    // Also from this side, so that the group exists before anyone signals it.
    (void)::setpgid(pid, pid);
  }
  // A number in the pipe is the error of a failed start. No Child exists yet that would reap the
  // process, so it is done here.
  if (const auto error = read_int(report_read.get())) {
    if (options.contain_tree) {
      posix::forget_keeper(pid);
    }
    reap(pid);
    if (options.contain_tree) {
      posix::leave_containment();
    }
    return fail(cannot_start(options.program, *error));
  }
  Child child;
  child.m_pid = pid;
  child.m_pidfd = open_pidfd(pid);
  child.m_job = job_write.release();
  // Kept apart from m_job, which kill_group sets to -1 while finish still has to know that there
  // was a keeper.
  child.m_contained = child.m_job >= 0;
  child.m_finished = false;
  auto adopt = [](Fd& fd, const std::filesystem::path& name) {
    return fd.get() >= 0 ? File::adopt(fd.release(), name) : File();
  };
  child.m_input = adopt(streams.our_side[0], "child standard input");
  child.m_output = adopt(streams.our_side[1], "child standard output");
  child.m_error = adopt(streams.our_side[2], "child standard error");
  return child;
}

// The source is left finished and without descriptors, so its destructor neither kills nor reaps
// the child that has moved here.
Child::Child(Child&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)), m_pidfd(std::exchange(other.m_pidfd, -1)),
      m_job(std::exchange(other.m_job, -1)), m_contained(std::exchange(other.m_contained, false)),
      m_finished(std::exchange(other.m_finished, true)), m_status(other.m_status),
      m_input(std::move(other.m_input)), m_output(std::move(other.m_output)),
      m_error(std::move(other.m_error)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child held so far is killed and reaped first, so an assignment may block until it is
    // gone.
    end();
    m_pid = std::exchange(other.m_pid, -1);
    m_pidfd = std::exchange(other.m_pidfd, -1);
    m_job = std::exchange(other.m_job, -1);
    m_contained = std::exchange(other.m_contained, false);
    m_finished = std::exchange(other.m_finished, true);
    m_status = other.m_status;
    m_input = std::move(other.m_input);
    m_output = std::move(other.m_output);
    m_error = std::move(other.m_error);
  }
  return *this;
}

Child::~Child() {
  end();
}

void Child::end() noexcept {
  if (!m_finished) {
    (void)finish();
  }
  if (m_pidfd >= 0) {
    ::close(std::exchange(m_pidfd, -1));
  }
  if (m_job >= 0) {
    ::close(std::exchange(m_job, -1));
  }
}

void Child::release() noexcept {
  // The keeper of a contained tree ends it when the job's end closes: that end stays open
  // for the rest of this process (close-on-exec), so the tree ends with us, not now.
  m_job = -1;
  if (m_pidfd >= 0) {
    ::close(std::exchange(m_pidfd, -1));
  }
  m_pid = -1;
  // Marked as finished so that the destructor leaves the process running; with no status kept, a
  // later wait fails instead of blocking.
  m_finished = true;
  m_status.reset();
  (void)m_input.close();
  (void)m_output.close();
  (void)m_error.close();
}

Result<std::optional<ExitStatus>> Child::poll_exit() {
  if (m_status) {
    return m_status;
  }
  siginfo_t info{};
  // WNOWAIT leaves the child unreaped, so its id cannot pass to another process before finish has
  // killed the group.
  while (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) {
      return fail(Error::from_errno([&] { return fmt::format("cannot query process {}", m_pid); }));
    }
  }
  // With WNOHANG the call also succeeds when nothing has exited; si_pid is then 0, and the empty
  // result means still running.
  if (info.si_pid == 0) {
    return std::optional<ExitStatus>{};
  }
  m_status = status_from_info(info);
  return m_status;
}

Result<std::optional<ExitStatus>> Child::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // The look comes before the time check, so a timeout of zero still reports a child that has
    // already exited.
    auto status = LUMETRA_TRY(poll_exit());
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (status || left.count() <= 0) {
      return status;
    }
    // The result of the wait is not needed, as the next turn asks poll_exit again. The cap of a
    // minute keeps the value within an int: 90 seconds are waited as 60 and then 30.
    if (m_pidfd >= 0) {
      pollfd fd{m_pidfd, POLLIN, 0};
      (void)::poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000 * 60)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
}

// An exit wins over a wake, and a wake over the timeout: each turn starts with poll_exit, and it
// is asked once more before Woken or TimedOut is returned. The wake event is not read here, so
// this call does not reset it.
Result<WaitEnd> Child::wait_exit_or_wake(const WakeEvent& wake,
                                         std::optional<std::chrono::milliseconds> timeout) {
  const std::optional<Clock::time_point> deadline =
      timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
  while (true) {
    if (LUMETRA_TRY(poll_exit())) {
      return WaitEnd::Exited;
    }
    int wait_ms = -1;
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1000 * 60));
    }
    if (m_pidfd < 0) {
      // Without a pidfd the exit can only be looked at now and then.
      wait_ms = wait_ms < 0 ? 5 : std::min(wait_ms, 5);
    }
    std::array<pollfd, 2> fds{{{wake.m_fd, POLLIN, 0}, {m_pidfd, POLLIN, 0}}};
    // Without a pidfd the second entry is left out, and the shortened wait brings the loop back to
    // poll_exit.
    const nfds_t count = m_pidfd >= 0 ? 2 : 1;
    if (::poll(fds.data(), count, wait_ms) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(
          Error::from_errno([&] { return fmt::format("cannot wait for process {}", m_pid); }));
    }
    if ((fds[0].revents & POLLIN) != 0) {
      return LUMETRA_TRY(poll_exit()) ? WaitEnd::Exited : WaitEnd::Woken;
    }
    if (deadline && Clock::now() >= *deadline) {
      return LUMETRA_TRY(poll_exit()) ? WaitEnd::Exited : WaitEnd::TimedOut;
    }
  }
}

Status Child::request_stop() {
  // m_finished has to be tested first: a reaped id may belong to another group by now, and after
  // release m_pid is -1, so that -m_pid would name process 1. ESRCH means that the group is
  // already gone, which counts as success.
  if (m_finished || ::kill(-m_pid, SIGTERM) == 0 || errno == ESRCH) {
    return {};
  }
  return fail(
      Error::from_errno([&] { return fmt::format("cannot signal process group {}", m_pid); }));
}

Status Child::kill_group() {
  if (m_contained) {
    // The keeper kills the whole tree, itself last. Killing its group as well would end the
    // keeper before it got to what left the group, and that would run on.
    if (m_job >= 0) {
      ::close(std::exchange(m_job, -1));
    }
    return {};
  }
  if (m_finished || ::kill(-m_pid, SIGKILL) == 0 || errno == ESRCH) {
    return {};
  }
  return fail(
      Error::from_errno([&] { return fmt::format("cannot kill process group {}", m_pid); }));
}

Result<ExitStatus> Child::wait() {
  while (!m_finished) {
    // The minute is only the length of one round, not a limit. Once the child itself has exited,
    // finish kills what it left running.
    if (LUMETRA_TRY(wait_exit(std::chrono::minutes(1)))) {
      break;
    }
  }
  return finish();
}

Result<ExitStatus> Child::finish() {
  // A repeated call returns the stored status; after release there is none, hence the error.
  if (m_finished) {
    if (m_status) {
      return *m_status;
    }
    return fail("the child process was already reaped");
  }
  // The unreaped child keeps its id, and so the group's, reserved until this kill is done.
  const Status killed = kill_group();
  if (m_contained) {
    posix::forget_keeper(m_pid);
  }
  int status = 0;
  while (::waitpid(m_pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return fail(
          Error::from_errno([&] { return fmt::format("cannot wait for process {}", m_pid); }));
    }
  }
  posix::forget_child(m_pid);
  m_finished = true;
  // For a child without a keeper, an exit that came before the kill keeps its own status, while
  // one cut short by the kill reads as signal 9, code 137.
  m_status = status_from_wait(status);
  if (m_contained) {
    // A keeper killed alone could not end its tree: what it held was handed to this process.
    posix::leave_containment();
  }
  // A failed kill is reported only after the reaping, so no zombie is left behind, and a second
  // call still returns the status.
  if (!killed) {
    return std::unexpected(killed.error());
  }
  return *m_status;
}

} // namespace lumetra::platform
