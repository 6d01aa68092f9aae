// Starting a child: the descriptors and the plan the forked child carries out.
#include "platform/posix/process_start.hpp"

#include "common/number.hpp"
#include "common/product.hpp"
#include "platform/fs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ranges>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace lumetra::platform::posix {
namespace {

// A slot left at -1 means the child keeps its own descriptor. A `Descriptor` is only borrowed, so
// `child_side` stays empty and the caller must keep it open until the fork; the other kinds are
// owned by `streams`.
Status open_stream(const ChildStream& stream, std::size_t index, Streams& streams) {
  using Kind = ChildStream::Kind;
  switch (stream.kind) {
  case Kind::Inherit:
    return {};
  case Kind::Descriptor:
    streams.source[index] = stream.descriptor;
    return {};
  case Kind::Null: {
    const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      return fail(Error::from_errno("cannot open /dev/null"));
    }
    streams.child_side[index].reset(fd);
    break;
  }
  case Kind::AppendFile: {
    const int fd = ::open(stream.file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      return fail(
          Error::from_errno([&] { return fmt::format("cannot open {}", stream.file.string()); }));
    }
    streams.child_side[index].reset(fd);
    break;
  }
  case Kind::Pipe: {
    auto [read_end, write_end] = LUMETRA_TRY(make_pipe());
    const bool child_reads = index == 0;
    streams.child_side[index] = std::move(child_reads ? read_end : write_end);
    streams.our_side[index] = std::move(child_reads ? write_end : read_end);
    break;
  }
  }
  // A bare number, valid only while `child_side` owns it. Moving `streams` keeps it valid, since a
  // moved Fd hands over the same number.
  streams.source[index] = streams.child_side[index].get();
  return {};
}

} // namespace

void Fd::reset(int fd) {
  if (m_fd >= 0) {
    ::close(m_fd);
  }
  m_fd = fd;
}

Result<std::pair<Fd, Fd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return fail(Error::from_errno("cannot create a pipe"));
  }
  return std::pair{Fd(fds[0]), Fd(fds[1])};
}

Result<Streams> open_streams(const SpawnOptions& options) {
  Streams streams;
  LUMETRA_TRY(open_stream(options.input, 0, streams));
  LUMETRA_TRY(open_stream(options.output, 1, streams));
  LUMETRA_TRY(open_stream(options.error, 2, streams));
  return streams;
}

ExecPlan::ExecPlan(const SpawnOptions& options, const Streams& streams)
    : m_program(options.program.string()), m_cwd(options.cwd.string()), m_source(streams.source),
      m_die_with_parent(options.die_with_parent),
      m_controlling_terminal(options.controlling_terminal), m_parent(::getpid()),
      m_parent_group(::getpgrp()), m_max_fd(static_cast<int>(::sysconf(_SC_OPEN_MAX))) {
  m_args.push_back(m_program);
  m_args.insert(m_args.end(), options.args.begin(), options.args.end());
  // Pointers are taken only once `m_args` is complete: growing the vector would move the strings
  // and leave earlier pointers dangling.
  for (auto& arg : m_args) {
    m_argv.push_back(arg.data());
  }
  m_argv.push_back(nullptr);
  for (const auto& [name, value] : options.environment) {
    std::string entry = name;
    entry += '=';
    entry += value;
    m_env.push_back(std::move(entry));
  }
  for (auto& entry : m_env) {
    m_envp.push_back(entry.data());
  }
  m_envp.push_back(nullptr);
}

Result<LogWriterPlan> LogWriterPlan::take_over(const SpawnOptions& options, Streams& streams,
                                               std::uint64_t max_bytes) {
  LogWriterPlan plan;
  plan.m_max_fd = static_cast<int>(::sysconf(_SC_OPEN_MAX));
  const std::array<const ChildStream*, 3> kinds{&options.input, &options.output, &options.error};
  for (std::size_t i = 1; i < 3; ++i) {
    if (kinds[i]->kind != ChildStream::Kind::AppendFile) {
      continue;
    }
    // The file must leave `child_side` before the write end is moved in, or the assignment would
    // close it. The read end stays owned by `streams`, so the plan's number for it holds only
    // while `streams` lives.
    auto [read_end, write_end] = LUMETRA_TRY(make_pipe());
    plan.m_files[i] = std::move(streams.child_side[i]);
    streams.child_side[i] = std::move(write_end);
    streams.our_side[i] = std::move(read_end);
    streams.source[i] = streams.child_side[i].get();
    plan.m_streams[i] = {streams.our_side[i].get(), plan.m_files[i].get(), kinds[i]->file.string(),
                         kinds[i]->file.string() + ".1", max_bytes};
  }
  plan.find_arguments();
  return plan;
}

void LogWriterPlan::find_arguments() {
  // /proc/self/stat: the fields after the command name's closing parenthesis, from the
  // state (field 3) on; the argument area is fields 48 and 49.
  constexpr std::size_t k_arg_start_field = 48;
  const std::string stat = read_file("/proc/self/stat", 64 * 1024).value_or(std::string());
  // The last parenthesis counts, as the command name may contain spaces and parentheses itself: in
  // "7 (a) b) S 1" the fields start at "S".
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) {
    return;
  }
  std::vector<std::string_view> fields;
  for (const auto part : std::views::split(std::string_view(stat).substr(close + 1), ' ')) {
    if (!std::ranges::empty(part)) {
      fields.emplace_back(part.begin(), part.end());
    }
  }
  // `fields[0]` is field 3, so field 48 sits at index 45 and field 49 at 46; at least 47 entries
  // are needed.
  const std::size_t at = k_arg_start_field - 3;
  if (fields.size() <= at + 1) {
    return;
  }
  const auto start = number::parse_decimal<std::uintptr_t>(fields[at]);
  const auto end = number::parse_decimal<std::uintptr_t>(fields[at + 1]);
  // An empty or reversed area would make the size below zero or wrap around; returning leaves the
  // pointer null and the size 0.
  if (!start || !end || *end <= *start) {
    return;
  }
  m_arguments = reinterpret_cast<char*>(*start); // NOLINT(performance-no-int-to-ptr)
  m_arguments_size = *end - *start;
  m_title = std::string(product::k_program_name) + '\0' + "logs";
}

void ExecPlan::exec(GroupMode mode, int report) const {
  if (m_die_with_parent) {
    // A fork clears this setting, so the child has to ask for it itself.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
      fail_with(report, errno);
    }
    // The parent may have died before the request was in place.
    if (::getppid() != m_parent) {
      ::_exit(127);
    }
  }
  // The group comes first because it may use `m_source[0]` under its original number, which
  // `set_streams` can overwrite or close.
  set_group(mode, report);
  set_streams(report);
  run_program();
}

void ExecPlan::run_program() const {
  // Ignored signals and the blocked mask survive execve, so the program would otherwise start with
  // this process's settings.
  reset_signals();
  if (!m_cwd.empty() && ::chdir(m_cwd.c_str()) != 0) {
    fail_with(3, errno);
  }
  ::execve(m_program.c_str(), m_argv.data(), m_envp.data());
  // Reached only when execve failed. On success descriptor 3 closes by itself, and `read_int` at
  // the other end sees the end of the pipe.
  fail_with(3, errno);
}

// Sends the raw errno for `read_int` to pick up. `_exit` skips exit handlers and the flushing of
// stdio buffers copied from the parent.
void ExecPlan::fail_with(int report, int error) {
  ssize_t ignored = ::write(report, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

void ExecPlan::set_group(GroupMode mode, int report) const {
  if (mode == GroupMode::NewGroup && ::setpgid(0, 0) != 0) {
    fail_with(report, errno);
  }
  if (mode == GroupMode::NewSession) {
    if (::setsid() < 0) {
      fail_with(report, errno);
    }
    // Only a session leader can take a controlling terminal, hence after setsid. It is taken from
    // the child's input, so that must be given: with -1 the call fails with EBADF.
    if (m_controlling_terminal && ::ioctl(m_source[0], TIOCSCTTY, 0) != 0) {
      fail_with(report, errno);
    }
  }
}

void ExecPlan::set_streams(int report, int kept) const {
  // Lift every descriptor involved above the standard numbers first, so that no dup2
  // overwrites a source that a later one still needs.
  const int lifted_report = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
  if (lifted_report < 0) {
    fail_with(report, errno);
  }
  // Lifted after the report, so it gets a higher number, at least 4, and the later dup2 onto 3
  // cannot overwrite it.
  const int lifted_kept = kept >= 0 ? ::fcntl(kept, F_DUPFD_CLOEXEC, 3) : -1;
  if (kept >= 0 && lifted_kept < 0) {
    fail_with(lifted_report, errno);
  }
  std::array<int, 3> lifted{-1, -1, -1};
  for (std::size_t i = 0; i < 3; ++i) {
    if (m_source[i] < 0) {
      continue;
    }
    // With sources {-1, 2, 1}, a direct dup2 of 2 onto 1 would destroy the source for 2; the
    // copies avoid that.
    lifted[i] = ::fcntl(m_source[i], F_DUPFD, 3);
    if (lifted[i] < 0) {
      fail_with(lifted_report, errno);
    }
  }
  for (std::size_t i = 0; i < 3; ++i) {
    if (lifted[i] >= 0 && ::dup2(lifted[i], static_cast<int>(i)) < 0) {
      fail_with(lifted_report, errno);
    }
  }
  // dup2 clears close-on-exec on the new descriptor, so it is set again; without it a successful
  // exec would never end the report pipe.
  if (::dup2(lifted_report, 3) < 0 || ::fcntl(3, F_SETFD, FD_CLOEXEC) != 0) {
    fail_with(lifted_report, errno);
  }
  if (lifted_kept >= 0 && (::dup2(lifted_kept, 4) < 0 || ::fcntl(4, F_SETFD, FD_CLOEXEC) != 0)) {
    fail_with(3, errno);
  }
  // This also drops the lifted copies and the parent's pipe ends inherited by the fork. A child
  // holding the write end of its own input would never see that input end.
  close_from(lifted_kept >= 0 ? 5 : 4);
}

void ExecPlan::close_from(int first) const {
  // Where the kernel refuses close_range, each number below the limit read before the fork is
  // closed in turn.
  if (::close_range(static_cast<unsigned>(first), ~0U, 0) != 0) {
    for (int fd = first; fd < m_max_fd; ++fd) {
      ::close(fd);
    }
  }
}

void ExecPlan::reset_signals() {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    (void)::sigaction(sig, &default_action, nullptr);
  }
  // Unblocked only after the dispositions are reset, so a signal held back until now meets the
  // default action and not a handler copied from the parent.
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The caller must have closed its own copy of the write end, or this waits forever. A read error
// or a partial value also gives nothing.
std::optional<int> read_int(int fd) {
  int value = 0;
  std::size_t got = 0;
  while (got < sizeof value) {
    const ssize_t n = ::read(fd, reinterpret_cast<char*>(&value) + got, sizeof value - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got != sizeof value) {
    return std::nullopt;
  }
  return value;
}

void reap(pid_t pid, int* status) {
  int ignored = 0;
  // A signal handler may interrupt the wait, so EINTR starts it again; any other failure ends the
  // loop, and the child is forgotten all the same.
  while (::waitpid(pid, status != nullptr ? status : &ignored, 0) < 0 && errno == EINTR) {
  }
  forget_child(pid);
}

Error cannot_start(const std::filesystem::path& program, int error) {
  return Error::os(std::error_code(error, std::system_category()))
      .context(fmt::format("cannot start {}", program.string()));
}

} // namespace lumetra::platform::posix
