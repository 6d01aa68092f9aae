// Process ids, the shutdown signals of this process, and the synchronous capture of a run.
#include "platform/process.hpp"

#include "common/number.hpp"
#include "common/strings.hpp"
#include "platform/posix/process_start.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace lumetra::platform {
namespace {

// The kernel's own ceiling on pid_max, used when the setting cannot be read.
constexpr std::uint64_t k_pid_max_limit = 4194304;
constexpr std::string_view k_deleted_mark = " (deleted)";

// The program file behind a /proc/<...>/exe link, without the deleted mark.
std::optional<std::filesystem::path> program_path_of(const std::filesystem::path& link) {
  std::error_code ec;
  std::string target = std::filesystem::read_symlink(link, ec).string();
  if (ec || target.empty()) {
    return std::nullopt;
  }
  if (target.ends_with(k_deleted_mark)) {
    target.resize(target.size() - k_deleted_mark.size());
  }
  return std::filesystem::path(std::move(target));
}

// The file name of the program behind a /proc/<...>/exe link, without the deleted mark.
std::optional<std::string> program_name_of(const std::filesystem::path& link) {
  const auto path = program_path_of(link);
  std::string name = path ? path->filename().string() : std::string();
  if (name.empty()) {
    return std::nullopt;
  }
  return name;
}

// Collects both pipes of a child until each ends.
Status collect(Child& child, std::string& out, std::string& err) {
  File* files[2] = {&child.output(), &child.error()};
  std::string* sinks[2] = {&out, &err};
  bool open[2] = {true, true};
  while (open[0] || open[1]) {
    pollfd fds[2] = {{open[0] ? files[0]->native_handle() : -1, POLLIN, 0},
                     {open[1] ? files[1]->native_handle() : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      return fail(Error::from_errno("cannot wait for child output"));
    }
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      char buffer[16384];
      const std::size_t n = LUMETRA_TRY(files[i]->read_some(buffer));
      if (n == 0) {
        open[i] = false;
      }
      sinks[i]->append(buffer, n);
    }
  }
  return {};
}

std::atomic<bool> g_signal_thread_started{false};
// How long this process has been stopped by job control, in steady-clock nanoseconds.
std::atomic<std::int64_t> g_stopped_nanoseconds{0};

// A Ctrl-Z (SIGTSTP) is pending: the whole service stops, its contained trees first, then this
// process, as the shell's job that it is; the time until it is continued is kept for
// `RunningClock`. The request stays pending until the kernel carries it out (this thread
// unblocks it, under its default action), so the kernel's own rules hold: a continue that came
// after the request (while the trees were being stopped, or while something else had stopped
// this process) cancels it, and a group that no shell controls is not stopped. A continue is
// then read as SIGCONT, which continues the trees; without one they go on at once.
void stop_with_contained_trees() {
  posix::stop_contained_trees();
  const auto stopped = std::chrono::steady_clock::now();
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  (void)::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
  (void)::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const auto stopped_for = std::chrono::steady_clock::now() - stopped;
  g_stopped_nanoseconds +=
      std::chrono::duration_cast<std::chrono::nanoseconds>(stopped_for).count();
  sigset_t pending;
  if (::sigpending(&pending) != 0 || sigismember(&pending, SIGCONT) == 0) {
    posix::continue_contained_trees();
  }
}

ShutdownSignal shutdown_signal_of(int sig) {
  switch (sig) {
  case SIGINT:
    return ShutdownSignal::Interrupt;
  case SIGHUP:
    return ShutdownSignal::HangUp;
  case SIGQUIT:
    return ShutdownSignal::Quit;
  default:
    return ShutdownSignal::Terminate;
  }
}

// The signal thread: waits until one of `watched` is pending, and takes a pending SIGTSTP
// before any other (it is left pending, see `stop_with_contained_trees`).
[[noreturn]] void run_signal_thread(const sigset_t& watched, int pending_signals,
                                    const std::function<void(ShutdownSignal)>& on_signal) {
  sigset_t taken = watched;
  sigdelset(&taken, SIGTSTP);
  const timespec now{0, 0};
  while (true) {
    pollfd fd{pending_signals, POLLIN, 0};
    if (::poll(&fd, 1, -1) < 0) {
      continue; // EINTR
    }
    sigset_t pending;
    if (::sigpending(&pending) == 0 && sigismember(&pending, SIGTSTP) == 1) {
      stop_with_contained_trees();
      continue;
    }
    const int sig = ::sigtimedwait(&taken, nullptr, &now);
    if (sig == SIGCONT) {
      posix::continue_contained_trees();
    } else if (sig > 0) {
      on_signal(shutdown_signal_of(sig));
    }
  }
}

int signal_number_of(ShutdownSignal signal) {
  switch (signal) {
  case ShutdownSignal::Interrupt:
    return SIGINT;
  case ShutdownSignal::HangUp:
    return SIGHUP;
  case ShutdownSignal::Quit:
    return SIGQUIT;
  case ShutdownSignal::Terminate:
    break;
  }
  return SIGTERM;
}

} // namespace

Pid current_process_id() {
  return ::getpid();
}

std::uint32_t current_user_id() {
  return ::getuid();
}

std::optional<std::filesystem::path> ProcessHandle::executable() const {
  auto path = program_path_of(fmt::format("/proc/{}/exe", m_pid));
  // Read first, confirmed after: while the held process runs, its id is not another's.
  if (!path || !running()) {
    return std::nullopt;
  }
  return path;
}

// Read once: every pid check of a lookup asks it, and only an administrator changes it.
std::uint64_t largest_pid() {
  static const std::uint64_t largest = [] {
    std::string value;
    if (FILE* file = std::fopen("/proc/sys/kernel/pid_max", "re")) {
      char buffer[32] = {};
      const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
      std::fclose(file);
      value.assign(buffer, n);
    }
    const auto parsed = number::parse_decimal(strings::trim(value), k_pid_max_limit);
    return parsed && *parsed > 0 ? *parsed : k_pid_max_limit;
  }();
  return largest;
}

bool is_pid_in_range(std::int64_t value) {
  return value > 0 && static_cast<std::uint64_t>(value) <= largest_pid();
}

bool process_exists(Pid pid) {
  if (!is_pid_in_range(pid)) {
    return false;
  }
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

void stop_this_process() {
  (void)::raise(SIGSTOP);
}

std::optional<std::string> process_program_name(Pid pid) {
  if (!is_pid_in_range(pid)) {
    return std::nullopt;
  }
  return program_name_of(fmt::format("/proc/{}/exe", pid));
}

bool is_instance_of_this_program(Pid pid) {
  const auto ours = program_name_of("/proc/self/exe");
  const auto theirs = process_program_name(pid);
  return ours && theirs && *ours == *theirs;
}

std::vector<Pid> instances_of_this_program() {
  std::vector<Pid> found;
  const auto ours = program_name_of("/proc/self/exe");
  if (!ours) {
    return found;
  }
  const Pid self = ::getpid();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto pid = number::parse_decimal<std::uint32_t>(entry.path().filename().string());
    if (pid && is_pid_in_range(*pid) && static_cast<Pid>(*pid) != self &&
        program_name_of(entry.path() / "exe") == ours) {
      found.push_back(static_cast<Pid>(*pid));
    }
  }
  return found;
}

bool program_in_use(const std::filesystem::path& program) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto pid = number::parse_decimal<std::uint32_t>(entry.path().filename().string());
    if (!pid || !is_pid_in_range(*pid)) {
      continue;
    }
    if (program_path_of(entry.path() / "exe") == program) {
      return true;
    }
    std::FILE* cmdline = std::fopen((entry.path() / "cmdline").c_str(), "re");
    if (cmdline == nullptr) {
      continue;
    }
    std::string text;
    std::array<char, 4096> buffer{};
    for (std::size_t n = 0; (n = std::fread(buffer.data(), 1, buffer.size(), cmdline)) > 0;) {
      text.append(buffer.data(), n);
    }
    std::fclose(cmdline);
    for (const auto& argument : strings::split(text, '\0')) {
      if (argument == program.native()) {
        return true;
      }
    }
  }
  return false;
}

Status start_signal_thread(std::function<void(ShutdownSignal)> on_signal) {
  if (g_signal_thread_started.exchange(true)) {
    return fail("a shutdown signal handler is already installed");
  }
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT}) {
    sigaddset(&set, sig);
  }
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    g_signal_thread_started = false;
    return fail(Error::os(std::error_code(rc, std::system_category()))
                    .context("cannot block the shutdown signals"));
  }
  // Readable while one of them is pending; nothing is read from it.
  const int pending_signals = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (pending_signals < 0) {
    g_signal_thread_started = false;
    return fail(Error::from_errno("cannot watch the shutdown signals"));
  }
  try {
    std::thread([set, pending_signals, on_signal = std::move(on_signal)] {
      run_signal_thread(set, pending_signals, on_signal);
    }).detach();
  } catch (const std::system_error& e) {
    ::close(pending_signals);
    return fail(Error::os(e.code()).context("cannot start the signal thread"));
  }
  return {};
}

RunningClock::time_point RunningClock::now() noexcept {
  const auto steady = std::chrono::steady_clock::now().time_since_epoch();
  return time_point(std::chrono::duration_cast<duration>(steady) -
                    duration(g_stopped_nanoseconds.load()));
}

Status signal_own_group(ShutdownSignal signal) {
  if (::kill(0, signal_number_of(signal)) != 0) {
    return fail(Error::from_errno("cannot signal the process group"));
  }
  return {};
}

void ignore_broken_pipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

Result<CapturedRun> run_and_capture(const std::filesystem::path& program,
                                    const std::vector<std::string>& args) {
  SpawnOptions options{.program = program,
                       .args = args,
                       .environment = current_environment(),
                       .input = ChildStream::null(),
                       .output = ChildStream::pipe(),
                       .error = ChildStream::pipe()};
  Child child = LUMETRA_TRY(Child::spawn(options));
  std::string out;
  std::string err;
  const Status collected = collect(child, out, err);
  const ExitStatus status = LUMETRA_TRY(child.wait());
  LUMETRA_TRY(collected);
  return CapturedRun{status, std::string(strings::trim(out)), std::string(strings::trim(err))};
}

} // namespace lumetra::platform
