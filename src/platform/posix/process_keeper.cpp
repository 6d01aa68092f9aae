// The keeper: the process between a contained child's starter and the program, in place of
// a kill-on-close job object.
//
// It is forked from a process that may have other threads and never runs another program, so
// everything here is async-signal-safe: system calls on fixed buffers, no allocation, no
// locks. As the subreaper of everything below it, it adopts whatever the program leaves
// behind (a double-forked daemon, the children of a killed shell), so that ending the tree is
// killing its own children until it has none left.
#include "platform/posix/process_start.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <set>
#include <vector>

namespace lumetra::platform::posix {
namespace {

// The signals the keeper reads from its signalfd: a child's end, the stop requests that reach
// the program's group, and job control. Only the terminal's own (Ctrl-C, Ctrl-\, a hang-up and
// Ctrl-Z) are meant for the starter and passed on to it; the program may send the same to its
// own group (a pre-fork server reloading its workers), which must not end the starter. A
// Ctrl-Z stops the starter, which stops the keeper's group and itself; its SIGCONT comes back
// here (see `resume`).
constexpr std::array<int, 6> k_read_signals{SIGCHLD, SIGINT, SIGQUIT, SIGHUP, SIGTSTP, SIGCONT};
// Ignored: the polite stop is for the program (the keeper shares its group), and the
// keeper may use the terminal from the background.
constexpr std::array<int, 4> k_ignored_signals{SIGTERM, SIGPIPE, SIGTTIN, SIGTTOU};

// How the program ended: as waitid reports it.
struct Ending {
  bool known = false;
  bool signalled = false;
  int value = 0;
};

Ending ending_of(const siginfo_t& info) {
  return {true, info.si_code != CLD_EXITED, info.si_status};
}

Ending ending_of_status(int status) {
  if (WIFSIGNALED(status)) {
    return {true, true, WTERMSIG(status)};
  }
  return {true, false, WEXITSTATUS(status)};
}

// The parent pid in /proc/<pid>/stat, or -1. `name` is the entry's decimal name.
pid_t parent_of(const char* name) {
  std::array<char, 64> path{};
  constexpr std::string_view prefix = "/proc/";
  std::size_t at = 0;
  for (const char c : prefix) {
    path[at++] = c;
  }
  for (const char* c = name; *c != '\0' && at + 6 < path.size(); ++c) {
    path[at++] = *c;
  }
  for (const char c : std::string_view("/stat")) {
    path[at++] = c;
  }
  const int fd = ::open(path.data(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  std::array<char, 512> stat{};
  const ssize_t n = ::read(fd, stat.data(), stat.size() - 1);
  ::close(fd);
  if (n <= 0) {
    return -1;
  }
  // "pid (name) S ppid ...": the name may hold anything, so the last ')' ends it.
  ssize_t close = n - 1;
  while (close >= 0 && stat[static_cast<std::size_t>(close)] != ')') {
    --close;
  }
  std::size_t i = static_cast<std::size_t>(close) + 4; // past ") S "
  if (close < 0 || i >= static_cast<std::size_t>(n)) {
    return -1;
  }
  pid_t parent = 0;
  for (; i < static_cast<std::size_t>(n) && stat[i] >= '0' && stat[i] <= '9'; ++i) {
    parent = parent * 10 + (stat[i] - '0');
  }
  return parent;
}

bool is_decimal(const char* name) {
  if (*name == '\0') {
    return false;
  }
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') {
      return false;
    }
  }
  return true;
}

pid_t pid_of(const char* name) {
  pid_t pid = 0;
  for (const char* c = name; *c != '\0'; ++c) {
    pid = pid * 10 + (*c - '0');
  }
  return pid;
}

// Calls `act` with every entry of the folder `dir` whose name is a decimal number.
template <class Act> void for_each_numbered(int dir, Act act) {
  alignas(dirent64) std::array<char, 8192> buffer{};
  while (true) {
    const long n = ::syscall(SYS_getdents64, dir, buffer.data(), buffer.size());
    if (n <= 0) {
      return;
    }
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + at);
      at += entry->d_reclen;
      if (is_decimal(entry->d_name)) {
        act(entry->d_name);
      }
    }
  }
}

// Calls `act` with every pid in a list of decimal numbers separated by spaces, read from `fd`.
template <class Act> void for_each_listed(int fd, Act act) {
  std::array<char, 4096> buffer{};
  pid_t pid = 0;
  bool in_number = false;
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buffer[static_cast<std::size_t>(i)];
      if (c >= '0' && c <= '9') {
        pid = pid * 10 + (c - '0');
        in_number = true;
      } else if (in_number) {
        act(pid);
        pid = 0;
        in_number = false;
      }
    }
    if (n <= 0) {
      break;
    }
  }
  if (in_number) {
    act(pid);
  }
}

// Calls `act` with every child of this process as the kernel lists them for each of its
// threads (/proc/self/task/<tid>/children: an adopted process is the child of whichever
// thread the kernel chose). False when the kernel keeps no such list.
template <class Act> bool for_each_listed_child(Act act) {
  const int tasks = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tasks < 0) {
    return false;
  }
  bool listed = false;
  for_each_numbered(tasks, [&](const char* tid) {
    std::array<char, 64> path{};
    std::size_t at = 0;
    for (const char* c = tid; *c != '\0' && at + 10 < path.size(); ++c) {
      path[at++] = *c;
    }
    for (const char c : std::string_view("/children")) {
      path[at++] = c;
    }
    // A thread that ended meanwhile has no list; the others still tell.
    const int fd = ::openat(tasks, path.data(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      listed = true;
      for_each_listed(fd, act);
      ::close(fd);
    }
  });
  ::close(tasks);
  return listed;
}

// Calls `act` with every child of this process, as /proc shows them now: from the kernel's
// lists of children where it keeps them, else from the parent of every process there is.
template <class Act> void for_each_child(pid_t self, Act act) {
  if (for_each_listed_child(act)) {
    return;
  }
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    return;
  }
  for_each_numbered(dir, [&](const char* name) {
    if (parent_of(name) == self) {
      act(pid_of(name));
    }
  });
  ::close(dir);
}

// Sends SIGKILL to every child of this process.
void kill_children(pid_t self) {
  for_each_child(self, [](pid_t pid) { ::kill(pid, SIGKILL); });
}

// The children this process forked itself and has not reaped yet (see `fork_child`), and how
// many of them are keepers; the mutex is held across each fork and each search for adopted
// processes, so that no child forked meanwhile is taken for an adopted one.
std::mutex g_own_children_mutex;
std::set<pid_t> g_own_children;
std::size_t g_contained_children = 0;

// The keepers of the contained trees this process runs, for job control: recorded as they are
// forked and forgotten before they are reaped, so that the group of each (its id) is no other
// process's while it is here.
std::mutex g_keepers_mutex;
std::set<pid_t> g_keepers;

// Kills and reaps every child of this process that it did not fork itself, and whatever each
// death hands over in turn, until none is left. With the mutex held.
void end_adopted_locked() {
  const pid_t self = ::getpid();
  std::vector<pid_t> adopted;
  while (true) {
    adopted.clear();
    bool found = false;
    // A child's id stays ours until it is reaped here, so no id signalled can be another's.
    for_each_child(self, [&](pid_t pid) {
      if (g_own_children.contains(pid)) {
        return;
      }
      found = true;
      ::kill(pid, SIGKILL);
      try {
        adopted.push_back(pid);
      } catch (const std::bad_alloc&) {
        // Reaped in a later round, which finds it again.
      }
    });
    if (!found) {
      return;
    }
    for (const pid_t pid : adopted) {
      int ignored = 0;
      while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

class Keeper {
public:
  Keeper(int job, int signals, pid_t parent) : m_job(job), m_signals(signals), m_parent(parent) {}

  void take_terminal(int tty) {
    m_tty = ::fcntl(tty, F_DUPFD_CLOEXEC, 5);
    m_foreground = ::tcgetpgrp(tty);
    (void)::tcsetpgrp(tty, ::getpgrp());
  }

  // Waits until the program has ended or the job was closed.
  void watch(pid_t program) {
    m_program = program;
    while (!m_ending.known) {
      std::array<pollfd, 2> fds{{{m_job, POLLIN, 0}, {m_signals, POLLIN, 0}}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        continue; // EINTR
      }
      if (fds[0].revents != 0) {
        return; // the starter closed the job or is gone
      }
      read_signals();
    }
  }

  // Kills every process below the keeper, the program first, then whatever each death hands
  // over, until none is left; then gives the terminal back and ends as the program did.
  [[noreturn]] void end_tree() {
    const pid_t self = ::getpid();
    while (true) {
      // A child's id stays ours until it is reaped here, so no id signalled can be another's.
      kill_children(self);
      int status = 0;
      pid_t gone = ::waitpid(-1, &status, 0);
      if (gone < 0 && errno == EINTR) {
        continue;
      }
      if (gone < 0) {
        break; // ECHILD: nothing left
      }
      // Every other child that has ended is reaped too before the next search, which finds
      // whatever their deaths handed over.
      while (gone > 0) {
        if (gone == m_program && !m_ending.known) {
          m_ending = ending_of_status(status);
        }
        gone = ::waitpid(-1, &status, WNOHANG);
      }
    }
    if (m_tty >= 0) {
      (void)::tcsetpgrp(m_tty, m_foreground);
    }
    exit_as_program();
  }

private:
  void read_signals() {
    signalfd_siginfo info{};
    while (::read(m_signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo == SIGCHLD) {
        reap_adopted();
      } else if (info.ssi_signo == SIGCONT) {
        resume(info);
      } else if (from_our_terminal(info) && ::getppid() == m_parent) {
        ::kill(m_parent, static_cast<int>(info.ssi_signo));
      }
    }
  }

  // Continued (the starter resumes its contained trees after a stop): when the starter's group
  // has the terminal's foreground again (`fg`), the program's group takes it back, and only
  // then does the program go on, so that its first read of the terminal does not stop it
  // again. After `bg` the terminal stays with the shell.
  void resume(const signalfd_siginfo& info) const {
    if (info.ssi_pid == static_cast<std::uint32_t>(::getpid())) {
      return; // the group's own resume, sent below
    }
    if (m_tty >= 0 && ::tcgetpgrp(m_tty) == m_foreground) {
      (void)::tcsetpgrp(m_tty, ::getpgrp());
    }
    (void)::kill(0, SIGCONT);
  }

  // True for a signal that the terminal whose foreground the keeper gave the program's group
  // generated: the kernel sends those (SI_KERNEL), where a process's kill() is SI_USER. Without
  // that terminal the starter gets the terminal's signals itself.
  [[nodiscard]] bool from_our_terminal(const signalfd_siginfo& info) const {
    return m_tty >= 0 && info.ssi_code == SI_KERNEL;
  }

  // Reaps adopted processes that ended; the program is only noted, not reaped, so that its
  // id (and its group's) stays reserved until the rest of the tree is killed.
  void reap_adopted() {
    while (true) {
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
        return;
      }
      if (info.si_pid == m_program) {
        m_ending = ending_of(info);
        return;
      }
      int ignored = 0;
      (void)::waitpid(info.si_pid, &ignored, 0);
    }
  }

  [[noreturn]] void exit_as_program() const {
    if (!m_ending.signalled) {
      ::_exit(m_ending.value);
    }
    // The same death, without a core file of this process.
    const rlimit no_core{0, 0};
    (void)::setrlimit(RLIMIT_CORE, &no_core);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    (void)::sigaction(m_ending.value, &default_action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::kill(::getpid(), m_ending.value);
    ::_exit(128 + m_ending.value);
  }

  int m_job;
  int m_signals;
  pid_t m_parent;
  pid_t m_program = -1;
  int m_tty = -1;
  pid_t m_foreground = -1;
  Ending m_ending;
};

// The keeper's signals: ignored ones ignored, read ones blocked and read from a signalfd.
int set_keeper_signals() {
  ExecPlan::reset_signals();
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (const int sig : k_ignored_signals) {
    (void)::sigaction(sig, &ignore, nullptr);
  }
  sigset_t read;
  sigemptyset(&read);
  for (const int sig : k_read_signals) {
    sigaddset(&read, sig);
  }
  (void)::sigprocmask(SIG_BLOCK, &read, nullptr);
  return ::signalfd(-1, &read, SFD_NONBLOCK | SFD_CLOEXEC);
}

} // namespace

void ExecPlan::keep(GroupMode mode, int report, int job) const {
  // The terminal goes to the program's group only when this process's group has it: a
  // service started in the background does not take it from the shell.
  const int input = m_source[0] >= 0 ? m_source[0] : 0;
  const bool take_terminal = ::isatty(input) == 1 && ::tcgetpgrp(input) == m_parent_group;
  if (!become_subreaper()) {
    fail_with(report, errno);
  }
  set_group(mode, report);
  set_streams(report, job);
  const int signals = set_keeper_signals();
  if (signals < 0) {
    fail_with(3, errno);
  }
  Keeper keeper(4, signals, m_parent);
  if (take_terminal) {
    keeper.take_terminal(0);
  }
  const pid_t keeper_pid = ::getpid();
  const pid_t program = ::fork();
  if (program < 0) {
    fail_with(3, errno);
  }
  if (program == 0) {
    // The program dies with the keeper, should anything kill the keeper alone.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
      fail_with(3, errno);
    }
    if (::getppid() != keeper_pid) {
      ::_exit(127);
    }
    close_from(4);
    run_program();
  }
  // Only the program may still report; the keeper keeps none of its streams, so that a
  // reader sees their end when the program's tree is gone.
  ::close(3);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd < 3 && null >= 0; ++fd) {
    (void)::dup2(null, fd);
  }
  keeper.watch(program);
  keeper.end_tree();
}

pid_t fork_child(bool keeper) {
  // Not unlocked in the child, which runs no code of this process's threads again.
  g_own_children_mutex.lock();
  if (keeper) {
    g_keepers_mutex.lock();
  }
  const pid_t pid = ::fork();
  if (pid != 0) {
    if (pid > 0) {
      try {
        g_own_children.insert(pid);
        if (keeper) {
          g_keepers.insert(pid);
        }
      } catch (const std::bad_alloc&) {
        // Unrecorded, it would count as adopted; memory this short ends more than that.
      }
    }
    if (keeper) {
      g_keepers_mutex.unlock();
    }
    g_own_children_mutex.unlock();
  }
  return pid;
}

void forget_keeper(pid_t pid) {
  const std::lock_guard guard(g_keepers_mutex);
  g_keepers.erase(pid);
}

void stop_contained_trees() {
  const std::lock_guard guard(g_keepers_mutex);
  for (const pid_t keeper : g_keepers) {
    (void)::kill(-keeper, SIGSTOP);
  }
}

void continue_contained_trees() {
  const std::lock_guard guard(g_keepers_mutex);
  for (const pid_t keeper : g_keepers) {
    (void)::kill(keeper, SIGCONT);
  }
}

void forget_child(pid_t pid) {
  const std::lock_guard guard(g_own_children_mutex);
  g_own_children.erase(pid);
}

bool become_subreaper() {
  return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
}

bool enter_containment() {
  const std::lock_guard guard(g_own_children_mutex);
  if (g_contained_children == 0 && !become_subreaper()) {
    return false;
  }
  ++g_contained_children;
  return true;
}

void leave_containment() {
  const std::lock_guard guard(g_own_children_mutex);
  end_adopted_locked();
  if (g_contained_children > 0 && --g_contained_children == 0) {
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
}

} // namespace lumetra::platform::posix
