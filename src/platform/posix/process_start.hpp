#pragma once
// Starting a child, for the POSIX process files only: the descriptors and the plan that the
// forked child carries out before it runs the program.

#include "common/error.hpp"
#include "platform/process.hpp"

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
  void reset(int fd = -1);
  [[nodiscard]] int get() const { return m_fd; }
  [[nodiscard]] int release() { return std::exchange(m_fd, -1); }

private:
  int m_fd = -1;
};

// A pipe whose both ends close on exec: the read end first.
[[nodiscard]] Result<std::pair<Fd, Fd>> make_pipe();

// The descriptors the child's three streams come from; this process's ends of the pipes.
struct Streams {
  std::array<Fd, 3> child_side;
  std::array<Fd, 3> our_side;
  std::array<int, 3> source{-1, -1, -1}; // -1: inherit
};

// Opens what the options' three streams name; the OS errors of opening files and pipes.
[[nodiscard]] Result<Streams> open_streams(const SpawnOptions& options);

// Everything the child needs, built before fork: after fork in a process with other threads
// only async-signal-safe calls are allowed, so the child must not allocate.
class ExecPlan {
public:
  ExecPlan(const SpawnOptions& options, const Streams& streams);

  // In the child after fork. Reports errno on `report` (close-on-exec, so a successful exec
  // reports nothing) and exits with 127 when the program cannot be run.
  [[noreturn]] void exec(GroupMode mode, int report) const;

  // In the keeper after fork (process_keeper.cpp): becomes the subreaper of the program's
  // tree, starts the program below itself in its own group, and ends the whole tree when the
  // program ends or `job` (the read end of a pipe whose write end only the starter holds)
  // closes. Exits as the program did.
  [[noreturn]] void keep(GroupMode mode, int report, int job) const;

  // Default dispositions for every signal and an empty mask.
  static void reset_signals();

private:
  // With the streams and the report pipe on 0 to 3 and nothing else open.
  [[noreturn]] void run_program() const;
  [[noreturn]] static void fail_with(int report, int error);
  void set_group(GroupMode mode, int report) const;
  // Puts the sources on 0, 1 and 2, the report pipe on 3, `kept` (when given) on 4 and
  // closes everything above.
  void set_streams(int report, int kept = -1) const;
  void close_from(int first) const;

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

// The log writer of a detached process (log_writer.cpp), built before fork for the same
// reason as ExecPlan: it takes over the output and error streams that were opened as
// appended files, giving the program the write ends of pipes in their place.
class LogWriterPlan {
public:
  // Fails with the OS error of creating a pipe.
  [[nodiscard]] static Result<LogWriterPlan> take_over(const SpawnOptions& options,
                                                       Streams& streams, std::uint64_t max_bytes);

  // In the writer after fork: keeps only its pipes and files, appends what comes through
  // each pipe to its file within the bound, and exits with 0 once every pipe has ended.
  [[noreturn]] void run() const;

private:
  struct Stream {
    int source = -1; // the pipe's read end
    int file = -1;
    std::string path;
    std::string rotated; // "<path>.1"
    std::uint64_t limit = 0;
  };
  // Finds the starter's argument area (before fork: it reads /proc).
  void find_arguments();
  // Writes the writer's own command line over the one it shares with its starter.
  void retitle() const;

  std::array<Stream, 3> m_streams;
  std::array<Fd, 3> m_files; // the files, owned until the plan dies
  int m_max_fd = 0;
  // The starter's argument area (the same address after the fork) and what the writer
  // writes there, cut to its size: "lumetra-mcp logs".
  char* m_arguments = nullptr;
  std::size_t m_arguments_size = 0;
  std::string m_title;
};

// This process's own children: forked through `fork_child`, and forgotten once reaped through
// `reap`. A process that starts contained trees is a subreaper too, so that what a keeper held
// comes to it should the keeper be killed alone; those adopted processes are its children as
// well, and only this record tells them from the ones it started itself.
//
// fork(2), with the child recorded before any other thread can look for adopted processes;
// a `keeper` (of a contained tree) also for job control, before any other thread can stop or
// continue the contained trees.
[[nodiscard]] pid_t fork_child(bool keeper = false);
// Forgets a reaped child.
void forget_child(pid_t pid);
// Forgets a keeper for job control; before it is reaped, so that its id is still its own.
void forget_keeper(pid_t pid);
// Job control of the contained trees, for the signal thread: stops each keeper's group
// (SIGSTOP: the keeper, the program and what stayed in its group), or continues each keeper,
// which gives its program's group the terminal back where it had it, then continues it.
void stop_contained_trees();
void continue_contained_trees();
// Makes this process the subreaper of everything below it (PR_SET_CHILD_SUBREAPER); false when
// the system refuses.
[[nodiscard]] bool become_subreaper();
// Before a contained child is started: while any runs, this process is a subreaper. False
// when the system refuses (nothing is counted then).
[[nodiscard]] bool enter_containment();
// After a contained child was reaped: kills and reaps every child of this process that it did
// not fork itself, and whatever each death hands over in turn, until none is left; after the
// last contained child, this process is no subreaper any more.
void leave_containment();

// Reads exactly one int, or nothing when every write end closed first.
[[nodiscard]] std::optional<int> read_int(int fd);

// Waits for the child `pid` to end and reaps it, its wait status in `status` when given, and
// forgets it as a child of this process.
void reap(pid_t pid, int* status = nullptr);

// "cannot start <program>: <OS text of error>".
[[nodiscard]] Error cannot_start(const std::filesystem::path& program, int error);

} // namespace lumetra::platform::posix
