#include "platform/process.hpp"

#include "platform/posix/os_error.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

extern char** environ;

namespace lumetra::platform {
namespace {

using Clock = std::chrono::steady_clock;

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

Error os_error_now(std::string context) {
  const std::error_code code(errno, std::system_category());
  return Error::os(code).context(std::move(context));
}

Result<std::pair<Fd, Fd>> make_pipe() {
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

Result<Streams> open_streams(const SpawnOptions& options) {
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
        m_max_fd(static_cast<int>(::sysconf(_SC_OPEN_MAX))) {
    m_args.push_back(m_program);
    m_args.insert(m_args.end(), options.args.begin(), options.args.end());
    for (auto& arg : m_args) {
      m_argv.push_back(arg.data());
    }
    m_argv.push_back(nullptr);
    for (const auto& [name, value] : options.environment) {
      m_env.push_back(name + "=" + value);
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
    reset_signals();
    if (!m_cwd.empty() && ::chdir(m_cwd.c_str()) != 0) {
      fail_with(3, errno);
    }
    ::execve(m_program.c_str(), m_argv.data(), m_envp.data());
    fail_with(3, errno);
  }

private:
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

  // Puts the sources on 0, 1 and 2, the report pipe on 3 and closes everything above.
  void set_streams(int report) const {
    // Lift every descriptor involved above the standard numbers first, so that no dup2
    // overwrites a source that a later one still needs.
    const int lifted_report = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
    if (lifted_report < 0) {
      fail_with(report, errno);
    }
    std::array<int, 3> lifted{-1, -1, -1};
    for (std::size_t i = 0; i < 3; ++i) {
      if (m_source[i] >= 0 && (lifted[i] = ::fcntl(m_source[i], F_DUPFD, 3)) < 0) {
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
    if (::close_range(4, ~0U, 0) != 0) {
      for (int fd = 4; fd < m_max_fd; ++fd) {
        ::close(fd);
      }
    }
  }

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

  std::string m_program;
  std::string m_cwd;
  std::array<int, 3> m_source;
  bool m_die_with_parent;
  bool m_controlling_terminal;
  pid_t m_parent;
  int m_max_fd;
  std::vector<std::string> m_args;
  std::vector<std::string> m_env;
  std::vector<char*> m_argv;
  std::vector<char*> m_envp;
};

// Reads exactly one int, or nothing when every write end closed first.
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

void reap(pid_t pid, int* status = nullptr) {
  int ignored = 0;
  while (::waitpid(pid, status != nullptr ? status : &ignored, 0) < 0 && errno == EINTR) {
  }
}

Error cannot_start(const std::filesystem::path& program, int error) {
  return Error::os(std::error_code(error, std::system_category()))
      .context(fmt::format("cannot start {}", program.string()));
}

ExitStatus status_from_wait(int status) {
  if (WIFSIGNALED(status)) {
    return {128 + WTERMSIG(status), WTERMSIG(status)};
  }
  return {WEXITSTATUS(status), std::nullopt};
}

ExitStatus status_from_info(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) {
    return {info.si_status, std::nullopt};
  }
  return {128 + info.si_status, info.si_status};
}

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
  const ExecPlan plan(options, streams);
  const pid_t pid = ::fork();
  if (pid < 0) {
    return fail(os_error_now(fmt::format("cannot start {}", options.program.string())));
  }
  if (pid == 0) {
    plan.exec(options.new_session ? GroupMode::NewSession : GroupMode::NewGroup,
              report_write.get());
  }
  report_write.reset();
  for (Fd& fd : streams.child_side) {
    fd.reset();
  }
  if (!options.new_session) {
    // Also from this side, so that the group exists before anyone signals it.
    (void)::setpgid(pid, pid);
  }
  if (const auto error = read_int(report_read.get())) {
    reap(pid);
    return fail(cannot_start(options.program, *error));
  }
  Child child;
  child.m_pid = pid;
  child.m_pidfd = open_pidfd(pid);
  child.m_finished = false;
  auto adopt = [](Fd& fd, const std::filesystem::path& name) {
    return fd.get() >= 0 ? File::adopt(fd.release(), name) : File();
  };
  child.m_input = adopt(streams.our_side[0], "child standard input");
  child.m_output = adopt(streams.our_side[1], "child standard output");
  child.m_error = adopt(streams.our_side[2], "child standard error");
  return child;
}

Child::Child(Child&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)), m_pidfd(std::exchange(other.m_pidfd, -1)),
      m_finished(std::exchange(other.m_finished, true)), m_status(other.m_status),
      m_input(std::move(other.m_input)), m_output(std::move(other.m_output)),
      m_error(std::move(other.m_error)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    m_pid = std::exchange(other.m_pid, -1);
    m_pidfd = std::exchange(other.m_pidfd, -1);
    m_finished = std::exchange(other.m_finished, true);
    m_status = other.m_status;
    m_input = std::move(other.m_input);
    m_output = std::move(other.m_output);
    m_error = std::move(other.m_error);
  }
  return *this;
}

Child::~Child() {
  release();
}

void Child::release() noexcept {
  if (!m_finished) {
    (void)finish();
  }
  if (m_pidfd >= 0) {
    ::close(std::exchange(m_pidfd, -1));
  }
}

Result<std::optional<ExitStatus>> Child::poll_exit() {
  if (m_status) {
    return m_status;
  }
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) {
      return fail(os_error_now(fmt::format("cannot query process {}", m_pid)));
    }
  }
  if (info.si_pid == 0) {
    return std::optional<ExitStatus>{};
  }
  m_status = status_from_info(info);
  return m_status;
}

Result<std::optional<ExitStatus>> Child::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    auto status = LUMETRA_TRY(poll_exit());
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (status || left.count() <= 0) {
      return status;
    }
    if (m_pidfd >= 0) {
      pollfd fd{m_pidfd, POLLIN, 0};
      (void)::poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000 * 60)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
}

Status Child::request_stop() {
  if (m_finished || ::kill(-m_pid, SIGTERM) == 0 || errno == ESRCH) {
    return {};
  }
  return fail(os_error_now(fmt::format("cannot signal process group {}", m_pid)));
}

Status Child::kill_group() {
  if (m_finished || ::kill(-m_pid, SIGKILL) == 0 || errno == ESRCH) {
    return {};
  }
  return fail(os_error_now(fmt::format("cannot kill process group {}", m_pid)));
}

Result<ExitStatus> Child::wait() {
  while (!m_finished) {
    if (LUMETRA_TRY(wait_exit(std::chrono::minutes(1)))) {
      break;
    }
  }
  return finish();
}

Result<ExitStatus> Child::finish() {
  if (m_finished) {
    if (m_status) {
      return *m_status;
    }
    return fail("the child process was already reaped");
  }
  // The unreaped child keeps its id, and so the group's, reserved until this kill is done.
  const Status killed = kill_group();
  int status = 0;
  while (::waitpid(m_pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return fail(os_error_now(fmt::format("cannot wait for process {}", m_pid)));
    }
  }
  m_finished = true;
  m_status = status_from_wait(status);
  if (!killed) {
    return std::unexpected(killed.error());
  }
  return *m_status;
}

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
    return fail(os_error_now(fmt::format("cannot start {}", options.program.string())));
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
