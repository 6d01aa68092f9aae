#pragma once
// Child processes, process ids and the shutdown signals of this process.
//
// A child is started from an explicit program path, argument list and environment (no
// shell), in a process group of its own, with an empty signal mask and default signal
// dispositions, with no descriptor of ours beyond its three standard streams. The group is
// the unit of containment: `request_stop` asks the whole group to stop (SIGTERM), and
// `kill_group` and the destructor end whatever is left in it (SIGKILL). An exit is seen
// without reaping the child, so its id cannot be handed to another process before the
// group is killed; `finish` then reaps it.

#include "common/error.hpp"
#include "platform/fs.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra::platform {

using Pid = std::int32_t;

// Where one standard stream of a child goes.
struct ChildStream {
  enum class Kind {
    Inherit,    // the same file as this process's stream
    Null,       // the null device
    Pipe,       // a pipe whose other end this process keeps (Child::input/output/error)
    AppendFile, // `file`, opened for appending and created when missing
    Descriptor, // `descriptor`, an open descriptor of this process (such as a terminal)
  };
  Kind kind = Kind::Inherit;
  std::filesystem::path file;
  int descriptor = -1;

  [[nodiscard]] static ChildStream inherit() { return {}; }
  [[nodiscard]] static ChildStream null() { return {Kind::Null, {}, -1}; }
  [[nodiscard]] static ChildStream pipe() { return {Kind::Pipe, {}, -1}; }
  [[nodiscard]] static ChildStream append_to(std::filesystem::path file) {
    return {Kind::AppendFile, std::move(file), -1};
  }
  [[nodiscard]] static ChildStream to_descriptor(int fd) { return {Kind::Descriptor, {}, fd}; }
};

struct SpawnOptions {
  std::filesystem::path program; // run as it is: no search of PATH
  std::vector<std::string> args; // after the program name, which the child gets as argv[0]
  // The child's whole environment. `current_environment()` gives this process's own.
  std::map<std::string, std::string> environment;
  ChildStream input;
  ChildStream output;
  ChildStream error;
  std::filesystem::path cwd; // empty: this process's working folder
  // The child is killed when the thread that started it ends (PR_SET_PDEATHSIG), and not
  // started at all when this process died before the child could arrange that.
  bool die_with_parent = false;
  // The child and everything it starts, however it starts them, end with it and with this
  // process, as in a kill-on-close job object: a keeper process of ours stands between this
  // process and the program, adopts every process the program leaves behind
  // (PR_SET_CHILD_SUBREAPER) and kills them all when the program ends, when `kill_group` or
  // the destructor ask for it, or when this process is gone, however it ended. The Child is
  // the keeper: its id leads the group the program runs in, and it ends as the program did.
  // When the child's standard input is the terminal of this process's group in the
  // foreground, the program's group has the terminal's foreground while it runs and gives it
  // back at its end. `die_with_parent` is not needed with it. While a contained child runs,
  // this process is a subreaper itself: should the keeper be killed alone, what it held
  // comes to this process, which ends it when it finishes the child. Meanwhile it should
  // start nothing detached, which it would adopt as well.
  bool contain_tree = false;
  // A new session instead of a new group; with `controlling_terminal` the child's standard
  // input (a terminal) becomes the session's controlling terminal.
  bool new_session = false;
  bool controlling_terminal = false;
};

// This process's environment as name to value (bytes as they are).
[[nodiscard]] std::map<std::string, std::string> current_environment();

// How a child ended.
struct ExitStatus {
  int code = 0;              // the exit code, or 128 + N after a death by signal N
  std::optional<int> signal; // N when a signal ended the child

  [[nodiscard]] bool success() const { return code == 0 && !signal; }
  // "exit code: 3", or "signal: 9" for a death by signal.
  [[nodiscard]] std::string describe() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// A flag that any thread raises and one thread waits on together with a child's exit (an
// eventfd here). Raising never blocks and never fails; raising a raised event changes
// nothing.
class WakeEvent {
public:
  [[nodiscard]] static Result<WakeEvent> create();
  WakeEvent(WakeEvent&& other) noexcept;
  WakeEvent& operator=(WakeEvent&& other) noexcept;
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;
  ~WakeEvent();

  void raise() const noexcept;
  void lower() const noexcept;

private:
  friend class Child;
  explicit WakeEvent(int fd) : m_fd(fd) {}
  int m_fd = -1;
};

// How `Child::wait_exit_or_wake` ended.
enum class WaitEnd { Exited, Woken, TimedOut };

class Child {
public:
  // Starts the child. Errors: "cannot start <program>: <OS text>" when the program cannot
  // be run (exec failed, or the working folder cannot be entered); the failed child is
  // reaped before the call returns. Also the OS errors of opening files and pipes.
  [[nodiscard]] static Result<Child> spawn(const SpawnOptions& options);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Unless finished: kills the whole group and reaps the child.
  ~Child();

  [[nodiscard]] Pid pid() const { return m_pid; }
  // This process's ends of the pipes asked for (not open otherwise).
  [[nodiscard]] File& input() { return m_input; }
  [[nodiscard]] File& output() { return m_output; }
  [[nodiscard]] File& error() { return m_error; }

  // The exit status when the child has exited, else none; never blocks and never reaps.
  [[nodiscard]] Result<std::optional<ExitStatus>> poll_exit();
  // Waits up to `timeout` for the exit; none when the child still runs. Does not reap.
  [[nodiscard]] Result<std::optional<ExitStatus>> wait_exit(std::chrono::milliseconds timeout);
  // Blocks until the child exits, `wake` is raised or `timeout` passes (none: no limit);
  // Exited wins when both happened. Does not reap and does not lower `wake`.
  [[nodiscard]] Result<WaitEnd> wait_exit_or_wake(const WakeEvent& wake,
                                                  std::optional<std::chrono::milliseconds> timeout);
  // Asks the child's group to stop (SIGTERM).
  [[nodiscard]] Status request_stop();
  // Kills every process of the child's group (SIGKILL); with `contain_tree`, everything the
  // program started.
  [[nodiscard]] Status kill_group();
  // Waits without limit for the child to exit, then as `finish`.
  [[nodiscard]] Result<ExitStatus> wait();
  // Kills what is left of the group (the child too, when it still runs) and reaps the child.
  [[nodiscard]] Result<ExitStatus> finish();
  [[nodiscard]] bool finished() const { return m_finished; }
  // Lets the child go: the handle forgets it without stopping it or waiting for it, and is
  // then as a finished one (`pid()` -1); this process's ends of its pipes close. The child and
  // its group run on; nothing reaps it while this process lives. A child started with
  // `contain_tree` still ends with this process.
  void release() noexcept;

private:
  Child() = default;
  // Unless finished: kills what is left of the group and reaps the child; then closes the
  // handles.
  void end() noexcept;

  Pid m_pid = -1;
  int m_pidfd = -1;
  int m_job = -1;           // with `contain_tree`: closing it ends the keeper's tree
  bool m_contained = false; // started with `contain_tree`: only the keeper ends the tree
  bool m_finished = true;
  std::optional<ExitStatus> m_status;
  File m_input;
  File m_output;
  File m_error;
};

// Starts a program that outlives this process: in a new session and process group, not a
// child of this process (it is reparented at once), never waited for. `die_with_parent`
// and `controlling_terminal` are ignored; Pipe streams are refused. The started process's
// id, or the errors of Child::spawn.
[[nodiscard]] Result<Pid> spawn_detached(const SpawnOptions& options);

// A finished run of `run_and_capture`: its standard output and error trimmed of Unicode
// white space at both ends.
struct CapturedRun {
  ExitStatus status;
  std::string out;
  std::string err;
};
// Runs `program` with `args` and this process's environment, standard input from the null
// device, waits for it and collects both output streams. Fails only when the program
// cannot be started ("cannot start <program>: <OS text>"); any exit is a CapturedRun.
[[nodiscard]] Result<CapturedRun> run_and_capture(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args);

// Process ids.

[[nodiscard]] Pid current_process_id();
// The real user id of this process.
[[nodiscard]] std::uint32_t current_user_id();
// The largest process id of this system (/proc/sys/kernel/pid_max), read once per process.
[[nodiscard]] std::uint64_t largest_pid();
// True when `value` can be the id of a process here: 1 to `largest_pid()`. A value outside
// (0, a negative one, one above the largest) would address a group or every process.
[[nodiscard]] bool is_pid_in_range(std::int64_t value);
// True when a process (a zombie included) has this id. False for ids out of range.
[[nodiscard]] bool process_exists(Pid pid);
// Stops this process (SIGSTOP) until something sends it SIGCONT: the pause points of test
// builds, where a test changes the world while the program holds still.
void stop_this_process();
// The file name of the program that process `pid` runs, as the system names it (the
// " (deleted)" mark of a replaced or removed file dropped); none when it cannot be read.
[[nodiscard]] std::optional<std::string> process_program_name(Pid pid);
// True when process `pid` runs a program of the same file name as this process, also after
// either file was replaced on disk.
[[nodiscard]] bool is_instance_of_this_program(Pid pid);
// The processes other than this one that run a program of this process's file name (see
// is_instance_of_this_program), as /proc shows them now.
[[nodiscard]] std::vector<Pid> instances_of_this_program();
// True when a process that can be seen runs the program file `program`, directly or as the
// script its interpreter was given (a command-line argument naming it), as /proc shows now.
[[nodiscard]] bool program_in_use(const std::filesystem::path& program);

// A process held by a handle that keeps naming that very process after it ended (a pidfd,
// where the kernel has them; else the bare id), so that the process whose facts were read is
// the one that is signalled, however soon its id is given to another. Facts are read from the
// system and then confirmed to belong to the held process.
class ProcessHandle {
public:
  // None when no process has this id, or the id is out of range.
  [[nodiscard]] static std::optional<ProcessHandle> open(Pid pid);
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  [[nodiscard]] Pid pid() const { return m_pid; }
  // True until the process has ended (a zombie has ended).
  [[nodiscard]] bool running() const;
  // Its command line after the program name; none when it has ended or cannot be read.
  [[nodiscard]] std::optional<std::vector<std::string>> arguments() const;
  // True while it runs a program of this process's file name (see is_instance_of_this_program).
  [[nodiscard]] bool runs_this_program() const;
  // The user it runs as (its real user id); none when it cannot be read or it has ended.
  [[nodiscard]] std::optional<std::uint32_t> owner() const;
  // The program file it runs, as the system names it (the " (deleted)" mark of a replaced
  // or removed file dropped); none when it cannot be read (another user's process) or it
  // has ended.
  [[nodiscard]] std::optional<std::filesystem::path> executable() const;
  // Whether its environment (as it was when its program started) holds the variable `name`;
  // false when that cannot be read (another user's process) or it has ended.
  [[nodiscard]] bool sets_variable(std::string_view name) const;
  // The id of its parent process; none when it cannot be read or the process has ended.
  [[nodiscard]] std::optional<Pid> parent() const;
  // When it started, in the system's clock ticks since boot: a later start has a larger
  // value. None when it cannot be read or the process has ended.
  [[nodiscard]] std::optional<std::uint64_t> start_time() const;
  // Ends it at once (SIGKILL). Errors name the pid and the OS text ("cannot terminate
  // process 1234: Operation not permitted"); a process that already ended is no error.
  [[nodiscard]] Status kill() const;
  // Waits up to `timeout` for its end; true when it has ended.
  [[nodiscard]] bool wait_for_end(std::chrono::milliseconds timeout) const;

private:
  ProcessHandle(Pid pid, int fd) : m_pid(pid), m_fd(fd) {}
  // Field `field` (counted from 1, as proc(5) does) of /proc/<pid>/stat, a number.
  [[nodiscard]] std::optional<std::uint64_t> stat_field(int field) const;
  Pid m_pid = -1;
  int m_fd = -1;
};

// The process that listens for TCP connections on `port` of a local address (127.0.0.1, any
// address, or their IPv6 forms); none when nothing listens or its owner cannot be seen.
[[nodiscard]] std::optional<Pid> process_listening_on(std::uint16_t port);
// True when something listens for TCP connections on `port` of a local address, whether or
// not its owner can be seen.
[[nodiscard]] bool port_has_listener(std::uint16_t port);
// The process listening on `port` and its ancestors, nearest first: at most eight of them
// above it (a server may run below a shell or a launcher of its own). Empty when nothing
// listens or the listener is not seen.
[[nodiscard]] std::vector<Pid> listener_lineage(std::uint16_t port);

// Signals of this process.

enum class ShutdownSignal { Interrupt, Terminate, HangUp, Quit };

// Blocks SIGINT, SIGTERM, SIGHUP and SIGQUIT in the calling thread (and so in every thread
// it starts afterwards: call it before other threads exist) and starts one detached thread
// that waits for them and calls `on_signal` for each, on that thread. Once per process;
// a second call fails with "a shutdown signal handler is already installed".
// The thread also takes this process's job control, so that a Ctrl-Z at its terminal stops
// everything it runs, as for any foreground program: SIGTSTP stops every contained tree (the
// keeper's group, which has the terminal's foreground while its program runs) and then this
// process; the SIGCONT of `fg` continues them, the terminal going back to the program.
[[nodiscard]] Status start_signal_thread(std::function<void(ShutdownSignal)> on_signal);

// This process's running time: the steady clock less the time this process was stopped by
// its job control (see `start_signal_thread`). A deadline for a child that was stopped
// together with this process holds on it: a Ctrl-Z uses none of the child's time. Not steady
// in the strict sense: across the moment of a stop it may step back by the time the stop took
// to take hold.
struct RunningClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<RunningClock>;
  static constexpr bool is_steady = false;
  [[nodiscard]] static time_point now() noexcept;
};

// Sends `signal` to every process of this process's group, this one included. Errors:
// "cannot signal the process group" with the OS text.
[[nodiscard]] Status signal_own_group(ShutdownSignal signal);

// Writes to a closed pipe or socket fail with EPIPE instead of ending the process.
void ignore_broken_pipe();

} // namespace lumetra::platform
