#include "support/process.hpp"

#include "platform/path_search.hpp"
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace lumetra::test {
namespace {

using Clock = std::chrono::steady_clock;

std::map<std::string, std::string> child_environment(const RunOptions& options) {
  std::map<std::string, std::string> vars;
  if (options.inherit_env) {
    for (auto& [name, value] : platform::current_environment()) {
      if (!name.starts_with("LUMETRA_") && name != "NO_COLOR") {
        vars.emplace(name, std::move(value));
      }
    }
  }
  for (const auto& name : options.unset) {
    vars.erase(name);
  }
  for (const auto& [name, value] : options.env) {
    vars[name] = value;
  }
  return vars;
}

platform::SpawnOptions spawn_options(const std::filesystem::path& program,
                                     const RunOptions& options) {
  // Children of a test die with it, so that a crashed test leaves nothing running.
  return platform::SpawnOptions{.program = program,
                                .args = options.args,
                                .environment = child_environment(options),
                                .input = platform::ChildStream::pipe(),
                                .output = platform::ChildStream::pipe(),
                                .error = platform::ChildStream::pipe(),
                                .cwd = options.cwd,
                                .die_with_parent = true};
}

platform::Child spawn_or_throw(const platform::SpawnOptions& options) {
  auto child = platform::Child::spawn(options);
  if (!child) {
    throw std::runtime_error(child.error().display());
  }
  return std::move(*child);
}

// Moves a pipe end out of its File into a raw descriptor that the caller closes.
int take(platform::File& file) {
  const int fd = ::fcntl(file.native_handle(), F_DUPFD_CLOEXEC, 0);
  (void)file.close();
  return fd;
}

void set_status(RunResult& result, const platform::ExitStatus& status) {
  if (status.signal) {
    result.signal = *status.signal;
  } else {
    result.exit_code = status.code;
  }
}

// Waits for the end until the deadline, then kills the child's group; reaps it.
void wait_child(platform::Child& child, RunResult& result, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  const auto exited = child.wait_exit(std::max(left, std::chrono::milliseconds(0)));
  if (exited && !*exited && !result.timed_out) {
    result.timed_out = true;
  }
  if (const auto status = child.finish()) {
    set_status(result, *status);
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
void pump(platform::Child& child, int in_fd, const std::string& input, int out_fd, int err_fd,
          RunResult& result, std::chrono::milliseconds timeout, bool terminal) {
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
    const auto exited = child.poll_exit();
    if (exited && !*exited) {
      (void)child.kill_group();
      result.timed_out = true;
    }
  }
  if (!terminal && !input_done) {
    ::close(in_fd);
  }
  ::close(out_fd);
  ::close(err_fd);
  wait_child(child, result, deadline);
}

} // namespace

std::filesystem::path lumetra_binary() {
  return LUMETRA_MCP_BINARY;
}

std::filesystem::path helper_binary(const std::string& name) {
  return std::filesystem::path(LUMETRA_TEST_HELPER_DIR) / name;
}

std::filesystem::path helper_named_as_this_program(const std::string& name,
                                                   const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  const fs::path copy = folder / fs::read_symlink("/proc/self/exe").filename();
  fs::create_directories(folder);
  fs::copy_file(helper_binary(name), copy, fs::copy_options::overwrite_existing);
  return copy;
}

RunResult run_process(const std::filesystem::path& program, const RunOptions& options) {
  auto spawned = platform::Child::spawn(spawn_options(program, options));
  if (!spawned) {
    // As a shell reports a program it cannot run.
    return RunResult{.exit_code = 127, .err = spawned.error().display() + "\n"};
  }
  platform::Child& child = *spawned;
  platform::ignore_broken_pipe();
  RunResult result;
  pump(child, take(child.input()), options.input.value_or(""), take(child.output()),
       take(child.error()), result, options.timeout, false);
  return result;
}

RunResult run_lumetra(const RunOptions& options) {
  return run_process(lumetra_binary(), options);
}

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
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  // A session of its own with the terminal as the controlling one, as in a real login.
  platform::SpawnOptions spawn = spawn_options(program, options);
  // A terminal names its kind, whatever this process runs under (a test run's may be "dumb").
  if (!options.env.contains("TERM")) {
    spawn.environment["TERM"] = "xterm-256color";
  }
  spawn.input = platform::ChildStream::to_descriptor(slave);
  spawn.output = platform::ChildStream::to_descriptor(slave);
  spawn.new_session = true;
  spawn.controlling_terminal = true;
  auto child = platform::Child::spawn(spawn);
  ::close(slave);
  if (!child) {
    ::close(master);
    throw std::runtime_error(child.error().display());
  }
  RunResult result;
  pump(*child, master, options.input.value_or(""), master, take(child->error()), result,
       options.timeout, true);
  return result;
}

RunResult run_with_broken_stdout(const std::filesystem::path& program, const RunOptions& options) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  }
  ::close(fds[0]);
  platform::SpawnOptions spawn = spawn_options(program, options);
  spawn.input = platform::ChildStream::null();
  spawn.output = platform::ChildStream::to_descriptor(fds[1]);
  spawn.error = platform::ChildStream::null();
  auto child = platform::Child::spawn(spawn);
  ::close(fds[1]);
  if (!child) {
    return RunResult{.exit_code = 127, .err = child.error().display() + "\n"};
  }
  RunResult result;
  wait_child(*child, result, Clock::now() + options.timeout);
  return result;
}

bool send_signal(int pid, int signal) {
  if (signal == SIGKILL) {
    const auto handle = platform::ProcessHandle::open(pid);
    return handle && handle->kill();
  }
  const auto kill = platform::find_program("kill");
  if (!kill) {
    return false;
  }
  const RunResult sent =
      run_process(*kill, {.args = {"-s", std::to_string(signal), std::to_string(pid)}});
  return sent.exit_code == 0;
}

namespace {

// The parent and state of a process from /proc/<pid>/stat; none when it is gone.
std::optional<std::pair<int, char>> parent_and_state(int pid) {
  std::ifstream in(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) {
    return std::nullopt;
  }
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  int parent = 0;
  rest >> state >> parent;
  return std::pair{parent, state};
}

} // namespace

std::vector<int> process_tree(int pid) {
  std::multimap<int, int> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    if (const auto info = parent_and_state(std::stoi(name))) {
      children.emplace(info->first, std::stoi(name));
    }
  }
  std::vector<int> tree{pid};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const auto [first, last] = children.equal_range(tree[i]);
    for (auto it = first; it != last; ++it) {
      tree.push_back(it->second);
    }
  }
  return tree;
}

bool all_gone(const std::vector<int>& pids) {
  return std::ranges::none_of(pids, [](int pid) {
    const auto info = parent_and_state(pid);
    return info && info->second != 'Z';
  });
}

BackgroundProcess::BackgroundProcess(const std::filesystem::path& program,
                                     const RunOptions& options) {
  platform::SpawnOptions spawn = spawn_options(program, options);
  if (!options.open_input) {
    spawn.input = platform::ChildStream::null();
  }
  spawn.error = options.stderr_file.empty() ? platform::ChildStream::inherit()
                                            : platform::ChildStream::append_to(options.stderr_file);
  m_child = std::make_unique<platform::Child>(spawn_or_throw(spawn));
  m_pid = m_child->pid();
  m_stdout = take(m_child->output());
}

BackgroundProcess::~BackgroundProcess() {
  if (!m_child->finished()) {
    (void)m_child->finish();
  }
  if (m_stdout >= 0) {
    ::close(m_stdout);
  }
}

bool BackgroundProcess::wait_for_line(const std::string& line, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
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
  if (m_child->finished()) {
    return;
  }
  // The process layer knows the polite stop and the hard one; a test needs no other signal.
  (void)(signal == SIGTERM ? m_child->request_stop() : m_child->kill_group());
}

int BackgroundProcess::wait(std::chrono::milliseconds timeout) {
  if (m_child->finished()) {
    return -1;
  }
  const auto exited = m_child->wait_exit(timeout);
  if (!exited || !*exited) {
    return -1;
  }
  const auto status = m_child->finish();
  return status && !status->signal ? status->code : -1;
}

} // namespace lumetra::test
