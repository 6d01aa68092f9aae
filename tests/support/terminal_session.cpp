/*
 * Runs a program on one end of a pseudo-terminal while the test holds the other, the master. The
 * constructor opens the pair and spawns the child, type() writes keys to the master, and
 * wait_for() searches what comes back. Both reach the master's output through read_some(), which
 * appends it to m_output, while m_seen marks how far the searches have got.
 */
#include "support/terminal_session.hpp"

#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace lumetra::test {
namespace {

using Clock = std::chrono::steady_clock;

// The environment is built in layers: the base, then the removals, then options.env, so a name
// both unset and given ends up set. TERM comes last and is filled in unless options.env names it.
platform::SpawnOptions terminal_spawn(const std::filesystem::path& program,
                                      const RunOptions& options, int terminal) {
  platform::SpawnOptions spawn{.program = program,
                               .args = options.args,
                               .environment = platform::current_environment(),
                               .input = platform::ChildStream::to_descriptor(terminal),
                               .output = platform::ChildStream::to_descriptor(terminal),
                               .error = platform::ChildStream::to_descriptor(terminal),
                               .cwd = options.cwd,
                               .new_session = true,
                               .controlling_terminal = true};
  if (options.inherit_env) {
    std::erase_if(spawn.environment, [](const auto& entry) {
      return entry.first.starts_with("LUMETRA_") || entry.first == "NO_COLOR";
    });
  } else {
    spawn.environment.clear();
  }
  for (const auto& name : options.unset) {
    spawn.environment.erase(name);
  }
  for (const auto& [name, value] : options.env) {
    spawn.environment[name] = value;
  }
  if (!options.env.contains("TERM")) {
    spawn.environment["TERM"] = "xterm-256color";
  }
  return spawn;
}

} // namespace

TerminalSession::TerminalSession(const std::filesystem::path& program, const RunOptions& options) {
  int slave = -1;
  // 40 rows by 120 columns; the pixel sizes stay zero.
  winsize size{40, 120, 0, 0};
  // The kernel's default line discipline: canonical input with echo and the job-control keys.
  if (::openpty(&m_master, &slave, nullptr, nullptr, &size) != 0) {
    throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
  }
  ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  // The parent closes its copy of `slave` right after the spawn. While it held one, the master
  // would not report that the other side had closed, and read_some() relies on that report.
  auto child = platform::Child::spawn(terminal_spawn(program, options, slave));
  ::close(slave);
  // A constructor that throws gets no destructor call, so the master is closed by hand here.
  if (!child) {
    ::close(m_master);
    throw std::runtime_error(child.error().display());
  }
  // From here on the master does not block, so type() gets EAGAIN from a full terminal and can
  // drain output instead of hanging.
  m_child = std::make_unique<platform::Child>(std::move(*child));
  ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
}

TerminalSession::~TerminalSession() {
  if (!m_child->finished()) {
    (void)m_child->kill_group();
    (void)m_child->finish();
  }
  ::close(m_master);
}

int TerminalSession::pid() const {
  return m_child->pid();
}

void TerminalSession::type(std::string_view keys) {
  while (!keys.empty()) {
    const ssize_t n = ::write(m_master, keys.data(), keys.size());
    if (n > 0) {
      // A write may take only part of the keys; the loop goes on with the rest.
      keys.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      // The program has not read what was typed before: show it room by reading its output.
      (void)read_some(std::chrono::milliseconds(50));
    } else if (n < 0 && errno != EINTR) {
      // Errors other than EAGAIN and EINTR end the typing, and the remaining keys are dropped
      // without a report.
      return;
    }
  }
}

bool TerminalSession::read_some(std::chrono::milliseconds timeout) {
  pollfd fd{m_master, POLLIN, 0};
  // A timeout or a failed poll counts as still open; wait_for() keeps its own deadline.
  if (::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) {
    return true;
  }
  char buffer[4096];
  const ssize_t n = ::read(m_master, buffer, sizeof buffer);
  if (n > 0) {
    m_output.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  // EIO: every descriptor of the terminal's other side has closed.
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

bool TerminalSession::wait_for(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // The search comes before the clock check, so text already received is found even with a zero
    // timeout. It restarts at m_seen, so text split between two reads still matches. With output
    // "$ ls\r\n$ ", a first wait for "$ " moves m_seen to 2 and a second to 8. Echoed keys count
    // as output too.
    if (const auto at = m_output.find(text, m_seen); at != std::string::npos) {
      m_seen = at + text.size();
      return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !read_some(std::min(left, std::chrono::milliseconds(100)))) {
      return false;
    }
  }
}

std::optional<int> TerminalSession::foreground_group() const {
  const pid_t group = ::tcgetpgrp(m_master);
  if (group < 0) {
    return std::nullopt;
  }
  return group;
}

std::optional<char> process_state(int pid) {
  std::ifstream in(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
  std::string stat;
  std::getline(in, stat);
  // The program name stands in parentheses and may itself hold ')' or spaces, so the last ')' is
  // the one to use: "42 (a) b) S 1" gives 'S'. A missing process leaves the line empty and yields
  // nullopt.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) {
    return std::nullopt;
  }
  return stat[close + 2];
}

} // namespace lumetra::test
