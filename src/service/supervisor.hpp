#pragma once
// The supervision loop of the `serve` process (serve.hpp), which runs the runtime as a
// supervised child until it ends, and its control channel.
//
// `supervise_with_validation` is generic: a command source says what to run in each cycle
// and a validator decides whether a start succeeded (activation.hpp); the loop watches a
// validated child, restarts it after a crash within a restart budget and stops it on request.
// It prints nothing itself: its notices go to the reporter it is handed.
//
// The runtime runs contained (`SpawnOptions::contain_tree`, a keeper process in place of a
// kill-on-close job object): a stop asks its group politely (SIGTERM), then after the shutdown
// grace ends everything the runtime started; a cycle that ends does the same; and the whole
// tree dies with the `serve` process however that ends, SIGKILL included.

#include "common/error.hpp"
#include "platform/process.hpp"
#include "platform/reporter.hpp"
#include "service/service_phase.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace lumetra::service::supervisor {

// A message to the supervision loop.
enum class Control {
  Shutdown, // stop the runtime and end supervision with exit code 0
  Restart,  // stop the runtime and start it again from the shared artifact as it then stands
};

namespace detail {
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Control> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
  // Raised by every send and by the last sender's end, so that the receiver can wait on the
  // channel and a child's exit at once; none when it could not be made.
  std::optional<platform::WakeEvent> wake;
  // Stopped by the first `Control::Shutdown`, so that what the `serve` process waits for
  // outside the loop (a download, a lock) ends with it.
  std::stop_source shutdown;
};
} // namespace detail

// One end of the unbounded control channel that any thread may send on. Copies are further
// senders; when the last one is gone the receiver sees the channel closed.
class ControlSender {
public:
  ControlSender(const ControlSender& other);
  ControlSender& operator=(const ControlSender& other);
  ControlSender(ControlSender&& other) noexcept = default;
  ControlSender& operator=(ControlSender&& other) noexcept;
  ~ControlSender();
  // False when the receiver is gone.
  bool send(Control message) const;

private:
  friend struct ControlChannel;
  explicit ControlSender(std::shared_ptr<detail::ChannelState> state);
  void drop() noexcept;
  std::shared_ptr<detail::ChannelState> m_state;
};

// What a wait on the channel gave.
struct Received {
  enum class Kind { Message, Empty, Closed };
  Kind kind = Kind::Empty;
  Control message = Control::Shutdown;
};

// The one receiving end, owned by the thread that runs the supervision loop.
class ControlReceiver {
public:
  ControlReceiver(ControlReceiver&&) noexcept = default;
  ControlReceiver& operator=(ControlReceiver&&) noexcept = delete;
  ControlReceiver(const ControlReceiver&) = delete;
  ControlReceiver& operator=(const ControlReceiver&) = delete;
  ~ControlReceiver();

  // Waits up to `timeout` for the oldest message; Closed at once when the queue is empty and
  // every sender is gone.
  [[nodiscard]] Received receive_for(std::chrono::milliseconds timeout);
  // Waits without limit until a message arrives or `child` has exited: the message, or Empty
  // or Closed once the child has exited. Without a wake event the child is looked at every
  // `fallback`. Fails when the child's state cannot be read.
  [[nodiscard]] Result<Received> receive_or_exit(platform::Child& child,
                                                 std::chrono::milliseconds fallback);
  // Stopped once a `Control::Shutdown` has been sent (the message still waits in the queue):
  // for the waits of the `serve` process that are not waits on the channel.
  [[nodiscard]] std::stop_token shutdown_token() const;

private:
  [[nodiscard]] Received take();
  friend struct ControlChannel;
  explicit ControlReceiver(std::shared_ptr<detail::ChannelState> state)
      : m_state(std::move(state)) {}
  std::shared_ptr<detail::ChannelState> m_state;
};

struct ControlChannel {
  ControlSender sender;
  ControlReceiver receiver;
  [[nodiscard]] static ControlChannel make();
};

// The one-shot signal fired when the runtime first proves healthy. Copies share the one
// `fired` flag and the waiters, so it fires at most once whichever copy fires it.
class ReadySignal {
public:
  ReadySignal();
  // A new waiter; it is released by the first `fire` (at once when that already happened).
  // When every copy of the signal is gone, a waiter that was never released sees false.
  class Waiter {
  public:
    // True when the signal fired; false at the timeout or when the signal is gone.
    [[nodiscard]] bool wait_for(std::chrono::milliseconds timeout);
    // Waits without a time limit: true when the signal fired; false when the signal is gone
    // or a stop was requested on `stop`.
    [[nodiscard]] bool wait(std::stop_token stop);

  private:
    friend class ReadySignal;
    struct State;
    explicit Waiter(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    std::shared_ptr<State> m_state;
  };
  [[nodiscard]] Waiter subscribe();
  void fire();
  [[nodiscard]] bool fired() const;

private:
  struct Shared;
  std::shared_ptr<Shared> m_shared;
};

// The loop's restart policy; `exec_base` fixes the values (the defaults here).
struct SupervisorPolicy {
  std::uint64_t max_restarts = 5;                   // counted restarts within the window
  std::chrono::milliseconds poll_interval{200};     // control wait between child checks
  std::chrono::milliseconds shutdown_grace{10'000}; // time to exit after the stop request
  std::chrono::milliseconds backoff_base{1'000};    // first restart delay
  std::chrono::milliseconds restart_window{60'000}; // sliding window of the count
  // False over the standard streams: a validated runtime that ends, ends the loop with its
  // exit code, since a new one would meet a client in the middle of a session it never saw.
  bool restart_after_crash = true;
};

// The result of a successful validation.
enum class ActivationOutcome {
  Active,   // the runtime is up: watch it
  Restart,  // stop this child and start a new cycle at once, not counted
  Shutdown, // stop this child and end with exit code 0
};

// What one cycle runs: the program, its arguments and the variables added to this process's
// environment.
struct RuntimeCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::map<std::string, std::string> added_env;
};

using CommandSource = std::function<Result<RuntimeCommand>()>;
using Validator =
    std::function<Result<ActivationOutcome>(platform::Child& child, ControlReceiver& control)>;
// Told what the loop is doing as it changes: Serving once a runtime passed its validation,
// Recovering when a validated runtime ended and another follows, Restarting when a restart was
// asked for. The `serve` process shows it on its mark (ServiceFilesClaim::tell).
using PhaseSink = std::function<void(ServicePhase phase)>;
// Called when a start failed before a runtime ran: the command source or the spawn failed.
// Success when it put something else to run in its place (the rollback of a new release):
// the next cycle starts at once, not counted. An error when the failure stands.
using StartFailure = std::function<Status(const Error& failure)>;

// The counted restarts of one loop: monotonic stamps, oldest first.
class RestartBudget {
public:
  using Clock = std::chrono::steady_clock;
  explicit RestartBudget(const SupervisorPolicy& policy) : m_policy(policy) {}
  // Drops the stamps older than the window (one exactly at its edge stays); none when the
  // budget is spent, else records `now` and gives the delay before the next start.
  [[nodiscard]] std::optional<std::chrono::milliseconds> next_delay(Clock::time_point now);
  // The counted restarts that the budget still allows, as of the last `next_delay`.
  [[nodiscard]] std::uint64_t left() const;

private:
  SupervisorPolicy m_policy;
  std::deque<Clock::time_point> m_history;
};

// `base` × 2^min(n − 1, 8) for the n-th counted restart (n ≥ 1), saturating.
[[nodiscard]] std::chrono::milliseconds backoff_delay(std::chrono::milliseconds base,
                                                      std::uint64_t n);

// Runs cycles until the runtime ends with 0, a shutdown arrives, the budget is spent (the
// child's last exit code, low 8 bits) or an error ends it. Spawns from the calling thread.
// A start that fails before its runtime runs goes to `on_failed_start` first; a failure that
// stands ends the loop with it while no runtime of this loop has been validated yet, and is
// afterwards one more counted restart (its delay, then the next cycle), so that a service
// that was running is not ended by one failed restart. A shutdown sent meanwhile ends the
// loop with 0 however the start failed. Each end of a validated runtime, with its exit code
// and the restart and budget left that follow it, and the end of the loop with its cause go
// to `report` as notices; each change of what it does to `phase`.
[[nodiscard]] Result<int> supervise_with_validation(
    const CommandSource& source, ControlReceiver& control, const SupervisorPolicy& policy,
    const Validator& validator, const StartFailure& on_failed_start = {},
    const platform::terminal::Reporter& report = {}, const PhaseSink& phase = {});

// Stops the child: the polite request to its group, then after the grace the whole group is
// killed; the child is reaped either way. A child that was still running at the end of the
// grace is told of on `report` ("Lumetra MCP runtime did not end within <ms> ms of the stop
// request; it was killed.").
[[nodiscard]] Status terminate_child(platform::Child& child, const SupervisorPolicy& policy,
                                     const platform::terminal::Reporter& report = {});

// Turns every shutdown signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT) into `Control::Shutdown` on
// `sender`, from a thread of its own. Once per process, before other threads start.
[[nodiscard]] Status install_signal_handler(ControlSender sender);

} // namespace lumetra::service::supervisor
