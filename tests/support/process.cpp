#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace lumetra::test {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> child_environment(const RunOptions& options) {
  std::map<std::string, std::string> vars;
  if (options.inherit_env) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      const auto eq = entry.find('=');
      if (eq == std::string::npos) {
        continue;
      }
      std::string name = entry.substr(0, eq);
      if (name.starts_with("LUMETRA_") || name == "NO_COLOR") {
        continue;
      }
      vars[name] = entry.substr(eq + 1);
    }
  }
  for (const auto& name : options.unset) {
    vars.erase(name);
  }
  for (const auto& [name, value] : options.env) {
    vars[name] = value;
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) {
    out.push_back(name + "=" + value);
  }
  return out;
}

// Everything the child needs, built before fork: after fork in a process with other
// threads only async-signal-safe calls are allowed, so the child must not allocate.
class ExecPlan {
public:
  ExecPlan(const std::filesystem::path& program, const RunOptions& options)
      : m_program(program), m_cwd(options.cwd), m_env(child_environment(options)) {
    m_args.push_back(program.string());
    m_args.insert(m_args.end(), options.args.begin(), options.args.end());
    for (auto& arg : m_args) {
      m_argv.push_back(arg.data());
    }
    m_argv.push_back(nullptr);
    for (auto& entry : m_env) {
      m_envp.push_back(entry.data());
    }
    m_envp.push_back(nullptr);
  }

  // In the child after fork: set the streams, close every other descriptor, reset signals,
  // and exec. Never returns; exit code 127 when the program cannot be started.
  [[noreturn]] void exec(int in_fd, int out_fd, int err_fd) const {
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::close_range(3, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) {
      ::signal(sig, SIG_DFL);
    }
    if (!m_cwd.empty() && ::chdir(m_cwd.c_str()) != 0) {
      ::_exit(127);
    }
    ::execve(m_program.c_str(), m_argv.data(), m_envp.data());
    ::_exit(127);
  }

private:
  std::filesystem::path m_program;
  std::filesystem::path m_cwd;
  std::vector<std::string> m_args;
  std::vector<std::string> m_env;
  std::vector<char*> m_argv;
  std::vector<char*> m_envp;
};

pid_t fork_or_throw() {
  const pid_t pid = ::fork();
  if (pid < 0) {
    throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  }
  return pid;
}

void make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  }
}

void set_status(RunResult& result, int status) {
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
}

void wait_child(int pid, RunResult& result, Clock::time_point deadline) {
  while (true) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      set_status(result, status);
      return;
    }
    if (got < 0 && errno != EINTR) {
      return;
    }
    if (Clock::now() >= deadline && !result.timed_out) {
      ::kill(pid, SIGKILL);
      result.timed_out = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Reads what is there into `sink`; false once the descriptor reports its end (a pseudo-
// terminal reports EIO when the last slave descriptor closes).
bool drain(int fd, std::string& sink) {
  char buf[65536];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    sink.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

// Feeds `input` to `in_fd` and collects `out_fd` and `err_fd` until both end or the deadline
// passes. With `terminal`, in_fd and out_fd are the same pseudo-terminal master, and the end
// of input is typed as ^D instead of closing the descriptor.
void pump(int pid, int in_fd, const std::string& input, int out_fd, int err_fd, RunResult& result,
          std::chrono::milliseconds timeout, bool terminal) {
  const auto deadline = Clock::now() + timeout;
  // Non-blocking, so that a write never waits for a child that waits for us to read.
  ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) | O_NONBLOCK);
  // On a terminal, end of input is typed: ^D ends a pending partial line, and a ^D at the
  // start of a line ends input.
  std::string pending = input;
  if (terminal) {
    const bool partial = !input.empty() && input.back() != '\n';
    pending.append(partial ? 2 : 1, '\x04');
  }
  std::size_t written = 0;
  bool input_done = false;
  bool out_open = true;
  bool err_open = true;
  while ((out_open || err_open) && Clock::now() < deadline) {
    pollfd fds[3] = {{out_open ? out_fd : -1, POLLIN, 0},
                     {err_open ? err_fd : -1, POLLIN, 0},
                     {input_done ? -1 : in_fd, POLLOUT, 0}};
    ::poll(fds, 3, 50);
    if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      out_open = drain(out_fd, result.out);
    }
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      err_open = drain(err_fd, result.err);
    }
    if (!input_done && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      if (written < pending.size()) {
        const ssize_t n = ::write(in_fd, pending.data() + written, pending.size() - written);
        if (n > 0) {
          written += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
          written = pending.size(); // the child closed its input
        }
      }
      if (written == pending.size()) {
        input_done = true;
        if (!terminal) {
          ::close(in_fd);
        }
      }
    }
  }
  if (out_open || err_open) {
    // The deadline passed. Kill a child that still runs before closing its streams: closing
    // a terminal would hang it up, and the test should see the kill, not the hangup.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == 0) {
      ::kill(pid, SIGKILL);
      result.timed_out = true;
    }
  }
  if (!terminal && !input_done) {
    ::close(in_fd);
  }
  ::close(out_fd);
  ::close(err_fd);
  wait_child(pid, result, deadline);
}

} // namespace

std::filesystem::path lumetra_binary() { return LUMETRA_MCP_BINARY; }

std::filesystem::path helper_binary(const std::string& name) {
  return std::filesystem::path(LUMETRA_TEST_HELPER_DIR) / name;
}

RunResult run_process(const std::filesystem::path& program, const RunOptions& options) {
  int in[2], out[2], err[2];
  make_pipe(in);
  make_pipe(out);
  make_pipe(err);
  const ExecPlan plan(program, options);
  const pid_t pid = fork_or_throw();
  if (pid == 0) {
    plan.exec(in[0], out[1], err[1]);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::signal(SIGPIPE, SIG_IGN);
  RunResult result;
  pump(pid, in[1], options.input.value_or(""), out[0], err[0], result, options.timeout, false);
  return result;
}

RunResult run_lumetra(const RunOptions& options) { return run_process(lumetra_binary(), options); }

RunResult run_in_pty(const std::filesystem::path& program, const RunOptions& options) {
  int master = -1;
  int slave = -1;
  termios attrs{};
  ::cfmakeraw(&attrs);
  attrs.c_lflag |= ICANON | ISIG; // line input with ^D as end of input, no echo
  attrs.c_iflag |= ICRNL;
  attrs.c_cc[VEOF] = 4;
  attrs.c_cc[VMIN] = 1;
  winsize size{40, 120, 0, 0};
  if (::openpty(&master, &slave, nullptr, &attrs, &size) != 0) {
    throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  int err[2];
  make_pipe(err);
  const ExecPlan plan(program, options);
  const pid_t pid = fork_or_throw();
  if (pid == 0) {
    // A session of its own with the terminal as the controlling one, as in a real login.
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    plan.exec(slave, slave, err[1]);
  }
  ::close(slave);
  ::close(err[1]);
  RunResult result;
  pump(pid, master, options.input.value_or(""), master, err[0], result, options.timeout, true);
  return result;
}

BackgroundProcess::BackgroundProcess(const std::filesystem::path& program, const RunOptions& options) {
  int out[2];
  make_pipe(out);
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const ExecPlan plan(program, options);
  m_pid = fork_or_throw();
  if (m_pid == 0) {
    plan.exec(null_in, out[1], 2);
  }
  ::close(null_in);
  ::close(out[1]);
  m_stdout = out[0];
}

BackgroundProcess::~BackgroundProcess() {
  if (!m_reaped) {
    kill(SIGKILL);
    (void)wait(std::chrono::seconds(10));
  }
  if (m_stdout >= 0) {
    ::close(m_stdout);
  }
}

bool BackgroundProcess::wait_for_line(const std::string& line, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const std::optional<std::string> got = read_line(std::max(left, std::chrono::milliseconds(0)));
    if (!got) {
      return false;
    }
    if (*got == line) {
      return true;
    }
  }
}

std::optional<std::string> BackgroundProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    if (const auto nl = m_buffer.find('\n'); nl != std::string::npos) {
      std::string got = m_buffer.substr(0, nl);
      m_buffer.erase(0, nl + 1);
      return got;
    }
    if (Clock::now() >= deadline) {
      return std::nullopt;
    }
    pollfd fd{m_stdout, POLLIN, 0};
    if (::poll(&fd, 1, 50) > 0) {
      char buf[4096];
      const ssize_t n = ::read(m_stdout, buf, sizeof buf);
      if (n <= 0) {
        return std::nullopt;
      }
      m_buffer.append(buf, static_cast<std::size_t>(n));
    }
  }
}

void BackgroundProcess::kill(int signal) {
  if (!m_reaped) {
    ::kill(m_pid, signal);
  }
}

int BackgroundProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!m_reaped) {
    int status = 0;
    const pid_t got = ::waitpid(m_pid, &status, WNOHANG);
    if (got == m_pid) {
      m_reaped = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (Clock::now() >= deadline) {
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

} // namespace lumetra::test
