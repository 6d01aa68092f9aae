// Processes held by a pidfd, and the owner of a listening port.
#include "platform/process.hpp"

#include "common/number.hpp"
#include "platform/fs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace lumetra::platform {
namespace {

using Clock = std::chrono::steady_clock;

int pidfd_open(Pid pid) {
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
}

// Sends `signal` (0: none, only the test) to the held process; the result of kill(2).
int send_signal(Pid pid, int fd, int signal) {
  if (fd >= 0) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0));
  }
  return ::kill(pid, signal);
}

// The most of a /proc file that is read: a command line is bounded by the system's argument
// limit (a few MiB at most), and the socket tables hold some 150 bytes a socket.
constexpr std::uint64_t k_max_proc_file_bytes = 16 * 1024 * 1024;

// A /proc file, read to its end (its size shows as 0); empty when it cannot be read or is
// larger than the limit.
std::string read_proc_file(const std::filesystem::path& path) {
  return read_file(path, k_max_proc_file_bytes).value_or(std::string());
}

struct TcpSocket {
  bool listening = false;
  std::string inode;
};

// The sockets of /proc/net/tcp and tcp6 whose local address is on `port`, but for those in
// TIME-WAIT, which no process holds (their inode is 0).
std::vector<TcpSocket> sockets_on_port(std::uint16_t port) {
  std::vector<TcpSocket> sockets;
  const std::string wanted = fmt::format(":{:04X}", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(read_proc_file(table));
    std::string line;
    std::getline(lines, line); // the heading
    while (std::getline(lines, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      constexpr std::string_view k_listen = "0A";
      if (local.ends_with(wanted) && !inode.empty() && inode != "0") {
        sockets.push_back({state == k_listen, inode});
      }
    }
  }
  return sockets;
}

// The socket inodes listening on `port`.
std::vector<std::string> listening_inodes(std::uint16_t port) {
  std::vector<std::string> inodes;
  for (const TcpSocket& socket : sockets_on_port(port)) {
    if (socket.listening) {
      inodes.push_back(fmt::format("socket:[{}]", socket.inode));
    }
  }
  return inodes;
}

// True when one of the process's descriptors is one of `sockets`.
bool holds_any(const std::filesystem::path& fd_dir, const std::vector<std::string>& sockets) {
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(fd_dir, ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
    if (!link_ec && std::ranges::find(sockets, target) != sockets.end()) {
      return true;
    }
  }
  return false;
}

} // namespace

std::optional<ProcessHandle> ProcessHandle::open(Pid pid) {
  if (!is_pid_in_range(pid)) {
    return std::nullopt;
  }
  const int fd = pidfd_open(pid);
  if (fd >= 0) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return ProcessHandle(pid, fd);
  }
  // ENOSYS: a kernel before pidfds, where only the bare id can be held.
  if (errno == ENOSYS && (::kill(pid, 0) == 0 || errno == EPERM)) {
    return ProcessHandle(pid, -1);
  }
  return std::nullopt;
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)), m_fd(std::exchange(other.m_fd, -1)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    if (m_fd >= 0) {
      ::close(m_fd);
    }
    m_pid = std::exchange(other.m_pid, -1);
    m_fd = std::exchange(other.m_fd, -1);
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  if (m_fd >= 0) {
    ::close(m_fd);
  }
}

bool ProcessHandle::running() const {
  if (m_fd >= 0) {
    pollfd ended{m_fd, POLLIN, 0};
    return ::poll(&ended, 1, 0) == 0;
  }
  return ::kill(m_pid, 0) == 0 || errno == EPERM;
}

std::optional<std::vector<std::string>> ProcessHandle::arguments() const {
  const std::string line = read_proc_file(fmt::format("/proc/{}/cmdline", m_pid));
  // Read first, confirmed after: while the held process runs, its id is not another's.
  if (line.empty() || !running()) {
    return std::nullopt;
  }
  std::vector<std::string> args;
  std::size_t start = line.find('\0');
  while (start != std::string::npos && start + 1 < line.size()) {
    const std::size_t end = line.find('\0', start + 1);
    args.push_back(line.substr(start + 1, end == std::string::npos ? end : end - start - 1));
    start = end;
  }
  return args;
}

bool ProcessHandle::sets_variable(std::string_view name) const {
  const std::string environment = read_proc_file(fmt::format("/proc/{}/environ", m_pid));
  bool found = false;
  std::size_t start = 0;
  while (!found && start < environment.size()) {
    const std::size_t end = std::min(environment.find('\0', start), environment.size());
    const std::string_view entry(environment.data() + start, end - start);
    found = entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
    start = end + 1;
  }
  // Read first, confirmed after: while the held process runs, its id is not another's.
  return found && running();
}

bool ProcessHandle::runs_this_program() const {
  return is_instance_of_this_program(m_pid) && running();
}

std::optional<std::uint64_t> ProcessHandle::stat_field(int field) const {
  // "pid (name) state ppid ...": the name may hold blanks and parentheses, so the fields are
  // counted after its last ')', where field 3 begins.
  const std::string stat = read_proc_file(fmt::format("/proc/{}/stat", m_pid));
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos || !running()) {
    return std::nullopt;
  }
  std::istringstream fields(stat.substr(name_end + 1));
  std::string value;
  for (int index = 3; index <= field; ++index) {
    if (!(fields >> value)) {
      return std::nullopt;
    }
  }
  return number::parse_decimal<std::uint64_t>(value);
}

std::optional<Pid> ProcessHandle::parent() const {
  constexpr int k_ppid_field = 4;
  const auto value = stat_field(k_ppid_field);
  if (!value || !is_pid_in_range(static_cast<std::int64_t>(*value))) {
    return std::nullopt;
  }
  return static_cast<Pid>(*value);
}

std::optional<std::uint32_t> ProcessHandle::owner() const {
  // "Uid:\t<real>\t<effective>\t<saved>\t<file system>" in /proc/<pid>/status.
  std::istringstream lines(read_proc_file(fmt::format("/proc/{}/status", m_pid)));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("Uid:")) {
      std::istringstream fields(line.substr(4));
      std::string real;
      fields >> real;
      const auto uid = number::parse_decimal<std::uint32_t>(real);
      return uid && running() ? uid : std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> ProcessHandle::start_time() const {
  constexpr int k_starttime_field = 22;
  return stat_field(k_starttime_field);
}

Status ProcessHandle::kill() const {
  if (send_signal(m_pid, m_fd, SIGKILL) != 0 && errno != ESRCH) {
    return fail(
        Error::from_errno([&] { return fmt::format("cannot terminate process {}", m_pid); }));
  }
  return {};
}

bool ProcessHandle::wait_for_end(std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  while (running()) {
    // Rounded up, so that the wait never ends before its time.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return false;
    }
    if (m_fd >= 0) {
      pollfd ended{m_fd, POLLIN, 0};
      (void)::poll(&ended, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(50)));
    }
  }
  return true;
}

std::optional<Pid> process_listening_on(std::uint16_t port) {
  const std::vector<std::string> sockets = listening_inodes(port);
  if (sockets.empty()) {
    return std::nullopt;
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto pid = number::parse_decimal<std::uint32_t>(entry.path().filename().string());
    if (pid && is_pid_in_range(*pid) && holds_any(entry.path() / "fd", sockets)) {
      return static_cast<Pid>(*pid);
    }
  }
  return std::nullopt;
}

bool port_has_listener(std::uint16_t port) {
  return !listening_inodes(port).empty();
}

std::vector<Pid> listener_lineage(std::uint16_t port) {
  constexpr std::size_t k_max_ancestors = 8;
  std::vector<Pid> lineage;
  std::optional<Pid> pid = process_listening_on(port);
  while (pid && lineage.size() <= k_max_ancestors) {
    lineage.push_back(*pid);
    const auto process = ProcessHandle::open(*pid);
    pid = process ? process->parent() : std::nullopt;
  }
  return lineage;
}

} // namespace lumetra::platform
