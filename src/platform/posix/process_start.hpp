#pragma once
// Starting a child, for the POSIX process files only: the descriptors and the plan that the
// forked child carries out before it runs the program.

#include "platform/posix/os_error.hpp"
#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace lumetra::platform::posix {

enum class GroupMode { NewGroup, NewSession, Keep };

// An owned descriptor for the parent's side of the set-up; closes when it dies.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : m_fd(fd) {}
  Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.m_fd, -1));
    return *this;
  }
  ~Fd() { reset(); }
  void reset(int fd = -1) {
    if (m_fd >= 0) {
      ::close(m_fd);
    }
    m_fd = fd;
  }
  [[nodiscard]] int get() const { return m_fd; }
  [[nodiscard]] int release() { return std::exchange(m_fd, -1); }

private:
  int m_fd = -1;
};

inline Error os_error_now(std::string context) {
  const std::error_code code(errno, std::system_category());
  return Error::os(code).context(std::move(context));
}

inline Result<std::pair<Fd, Fd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return fail(os_error_now("cannot create a pipe"));
  }
  return std::pair{Fd(fds[0]), Fd(fds[1])};
}

// The descriptors the child's three streams come from; this process's ends of the pipes.
struct Streams {
  std::array<Fd, 3> child_side;
  std::array<Fd, 3> our_side;
  std::array<int, 3> source{-1, -1, -1}; // -1: inherit
};

inline Status open_stream(const ChildStream& stream, std::size_t index, Streams& streams) {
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
      return fail(posix::os_call_error("cannot open", "/dev/null"));
    }
    streams.child_side[index].reset(fd);
    break;
  }
  case Kind::AppendFile: {
    const int fd = ::open(stream.file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      return fail(posix::os_call_error("cannot open", stream.file));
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
  streams.source[index] = streams.child_side[index].get();
  return {};
}

inline Result<Streams> open_streams(const SpawnOptions& options) {
  Streams streams;
  LUMETRA_TRY(open_stream(options.input, 0, streams));
  LUMETRA_TRY(open_stream(options.output, 1, streams));
  LUMETRA_TRY(open_stream(options.error, 2, streams));
  return streams;
}

// Everything the child needs, built before fork: after fork in a process with other threads
// only async-signal-safe calls are allowed, so the child must not allocate.
class ExecPlan {
public:
  ExecPlan(const SpawnOptions& options, const Streams& streams)
      : m_program(options.program.string()), m_cwd(options.cwd.string()), m_source(streams.source),
        m_die_with_parent(options.die_with_parent),
        m_controlling_terminal(options.controlling_terminal), m_parent(::getpid()),
        m_parent_group(::getpgrp()), m_max_fd(static_cast<int>(::sysconf(_SC_OPEN_MAX))) {
    m_args.push_back(m_program);
    m_args.insert(m_args.end(), options.args.begin(), options.args.end());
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

  // In the child after fork. Reports errno on `report` (close-on-exec, so a successful exec
  // reports nothing) and exits with 127 when the program cannot be run.
  [[noreturn]] void exec(GroupMode mode, int report) const {
    if (m_die_with_parent) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        fail_with(report, errno);
      }
      // The parent may have died before the request was in place.
      if (::getppid() != m_parent) {
        ::_exit(127);
      }
    }
    set_group(mode, report);
    set_streams(report);
    run_program();
  }

  // In the keeper after fork (process_keeper.cpp): becomes the subreaper of the program's
  // tree, starts the program below itself in its own group, and ends the whole tree when the
  // program ends or `job` (the read end of a pipe whose write end only the starter holds)
  // closes. Exits as the program did.
  [[noreturn]] void keep(GroupMode mode, int report, int job) const;

private:
  // With the streams and the report pipe on 0 to 3 and nothing else open.
  [[noreturn]] void run_program() const {
    reset_signals();
    if (!m_cwd.empty() && ::chdir(m_cwd.c_str()) != 0) {
      fail_with(3, errno);
    }
    ::execve(m_program.c_str(), m_argv.data(), m_envp.data());
    fail_with(3, errno);
  }

  [[noreturn]] static void fail_with(int report, int error) {
    ssize_t ignored = ::write(report, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
  }

  void set_group(GroupMode mode, int report) const {
    if (mode == GroupMode::NewGroup && ::setpgid(0, 0) != 0) {
      fail_with(report, errno);
    }
    if (mode == GroupMode::NewSession) {
      if (::setsid() < 0) {
        fail_with(report, errno);
      }
      if (m_controlling_terminal && ::ioctl(m_source[0], TIOCSCTTY, 0) != 0) {
        fail_with(report, errno);
      }
    }
  }

  // Puts the sources on 0, 1 and 2, the report pipe on 3, `kept` (when given) on 4 and
  // closes everything above.
  void set_streams(int report, int kept = -1) const {
    // Lift every descriptor involved above the standard numbers first, so that no dup2
    // overwrites a source that a later one still needs.
    const int lifted_report = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
    if (lifted_report < 0) {
      fail_with(report, errno);
    }
    const int lifted_kept = kept >= 0 ? ::fcntl(kept, F_DUPFD_CLOEXEC, 3) : -1;
    if (kept >= 0 && lifted_kept < 0) {
      fail_with(lifted_report, errno);
    }
    std::array<int, 3> lifted{-1, -1, -1};
    for (std::size_t i = 0; i < 3; ++i) {
      if (m_source[i] < 0) {
        continue;
      }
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
    if (::dup2(lifted_report, 3) < 0 || ::fcntl(3, F_SETFD, FD_CLOEXEC) != 0) {
      fail_with(lifted_report, errno);
    }
    if (lifted_kept >= 0 && (::dup2(lifted_kept, 4) < 0 || ::fcntl(4, F_SETFD, FD_CLOEXEC) != 0)) {
      fail_with(3, errno);
    }
    close_from(lifted_kept >= 0 ? 5 : 4);
  }

  void close_from(int first) const {
    if (::close_range(static_cast<unsigned>(first), ~0U, 0) != 0) {
      for (int fd = first; fd < m_max_fd; ++fd) {
        ::close(fd);
      }
    }
  }

public:
  static void reset_signals() {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
      (void)::sigaction(sig, &default_action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  }

private:
  std::string m_program;
  std::string m_cwd;
  std::array<int, 3> m_source;
  bool m_die_with_parent;
  bool m_controlling_terminal;
  pid_t m_parent;
  pid_t m_parent_group; // taken before fork: the starter may move the child's group at once
  int m_max_fd;
  std::vector<std::string> m_args;
  std::vector<std::string> m_env;
  std::vector<char*> m_argv;
  std::vector<char*> m_envp;
};

// Reads exactly one int, or nothing when every write end closed first.
inline std::optional<int> read_int(int fd) {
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

inline void reap(pid_t pid, int* status = nullptr) {
  int ignored = 0;
  while (::waitpid(pid, status != nullptr ? status : &ignored, 0) < 0 && errno == EINTR) {
  }
}

inline Error cannot_start(const std::filesystem::path& program, int error) {
  return Error::os(std::error_code(error, std::system_category()))
      .context(fmt::format("cannot start {}", program.string()));
}

} // namespace lumetra::platform::posix
