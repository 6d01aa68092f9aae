#pragma once
// Runs programs the way a user or an editor would, for tests: a given environment,
// arguments and standard input; stdout, stderr and the exit code captured.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumetra::platform {
class Child;
}

namespace lumetra::test {

struct RunOptions {
  std::vector<std::string> args;
  // Variables set for the child. The child starts from this process's environment with
  // every LUMETRA_* variable and NO_COLOR removed, unless `inherit_env` is false.
  std::map<std::string, std::string> env;
  std::vector<std::string> unset;
  bool inherit_env = true;
  // Standard input; none gives an empty input (end of input at once).
  std::optional<std::string> input;
  std::filesystem::path cwd;
  std::chrono::milliseconds timeout{60000};
  // BackgroundProcess only: standard error is appended to this file instead of inherited.
  std::filesystem::path stderr_file;
  // BackgroundProcess only: standard input is a pipe that stays open (no end of input)
  // instead of the null device, as an editor's pipe is.
  bool open_input = false;
};

struct RunResult {
  int exit_code = -1; // -1 when killed by a signal; 127 when the program cannot start
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

// The built lumetra-mcp executable.
[[nodiscard]] std::filesystem::path lumetra_binary();
// A helper program built beside the test support library (tests/support/<name>_main.cpp).
[[nodiscard]] std::filesystem::path helper_binary(const std::string& name);
// A copy of helper program `name` in `folder` under the file name of the running test
// program, so that its processes count as instances of this program; the folder is made.
// Throws std::filesystem::filesystem_error when the copy fails.
[[nodiscard]] std::filesystem::path
helper_named_as_this_program(const std::string& name, const std::filesystem::path& folder);

// Runs `program` to its end (or kills it at the timeout) with pipes on all three streams.
[[nodiscard]] RunResult run_process(const std::filesystem::path& program,
                                    const RunOptions& options);
[[nodiscard]] RunResult run_lumetra(const RunOptions& options);

// Runs `program` with a pseudo-terminal as its stdin and stdout (stderr stays a pipe).
// Output processing and echo are off, so `out` holds exactly the bytes the program wrote.
// `input` is typed at the terminal, then end of input is sent. TERM is "xterm-256color"
// unless `options.env` names it.
[[nodiscard]] RunResult run_in_pty(const std::filesystem::path& program, const RunOptions& options);

// Runs `program` with its standard output a pipe whose reader has gone, standard error the
// null device, to its end (or kills it at the timeout): `err` stays empty.
[[nodiscard]] RunResult run_with_broken_stdout(const std::filesystem::path& program,
                                               const RunOptions& options);

// Sends `signal` to process `pid`, which need not be a child of this one: SIGKILL through a
// process handle, any other signal through the system's `kill` program, since the process
// layer signals nothing but its own children politely. True when the signal was sent.
[[nodiscard]] bool send_signal(int pid, int signal);

// `pid` and every process descended from it, as /proc shows them now.
[[nodiscard]] std::vector<int> process_tree(int pid);
// True when none of the processes runs any more (one that exited but that its parent has not
// reaped yet counts as gone).
[[nodiscard]] bool all_gone(const std::vector<int>& pids);

// A process started in the background, for tests of behaviour across processes.
class BackgroundProcess {
public:
  BackgroundProcess(const std::filesystem::path& program, const RunOptions& options);
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  ~BackgroundProcess(); // kills the process when it still runs

  [[nodiscard]] int pid() const { return m_pid; }
  // Waits until a stdout line equal to `line` arrives; false at the timeout or end of output.
  [[nodiscard]] bool wait_for_line(const std::string& line, std::chrono::milliseconds timeout);
  // The next stdout line (without its line end); none at the timeout or end of output.
  [[nodiscard]] std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // SIGTERM asks the process's group to stop; any other signal kills the group.
  void kill(int signal);
  // Waits for the end; the exit code, or -1 when a signal ended it or the timeout passed.
  int wait(std::chrono::milliseconds timeout);

private:
  std::unique_ptr<platform::Child> m_child;
  int m_pid = -1;
  int m_stdout = -1;
  std::string m_buffer;
};

} // namespace lumetra::test
