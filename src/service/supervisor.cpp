// The supervision loop, its control channel, the ready signal and the stop of a child.

#include "service/supervisor.hpp"

#include "common/product.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>
#include <thread>

namespace lumetra::service::supervisor {

// Control channel.

ControlSender::ControlSender(std::shared_ptr<detail::ChannelState> state)
    : m_state(std::move(state)) {
  // The count shares the queue's mutex because the receiver reads both together to tell an empty
  // channel from a closed one.
  const std::lock_guard guard(m_state->mutex);
  ++m_state->senders;
}

ControlSender::ControlSender(const ControlSender& other) : m_state(other.m_state) {
  // A moved-from sender has no state; its copy is just as empty and is not counted.
  if (m_state) {
    const std::lock_guard guard(m_state->mutex);
    ++m_state->senders;
  }
}

ControlSender& ControlSender::operator=(const ControlSender& other) {
  if (this != &other) {
    // The copy is counted before the old state is dropped. With two senders on one channel the
    // count goes 2, 3, 2, so assigning between them never looks like the end of the last sender.
    ControlSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

ControlSender& ControlSender::operator=(ControlSender&& other) noexcept {
  if (this != &other) {
    // This sender's own count must be given back before its state is replaced, or the old channel
    // would never close. The other's count moves along with its pointer, so nothing is added.
    drop();
    m_state = std::move(other.m_state);
  }
  return *this;
}

ControlSender::~ControlSender() {
  drop();
}

void ControlSender::drop() noexcept {
  if (!m_state) {
    return;
  }
  bool last = false;
  {
    const std::lock_guard guard(m_state->mutex);
    // Whether this was the last sender is decided under the lock, so that of several senders
    // ending at once exactly one raises the wake event.
    last = --m_state->senders == 0;
  }
  m_state->ready.notify_all();
  if (last && m_state->wake) {
    m_state->wake->raise();
  }
  m_state.reset();
}

bool ControlSender::send(Control message) const {
  if (!m_state) {
    return false;
  }
  {
    const std::lock_guard guard(m_state->mutex);
    if (!m_state->receiver_alive) {
      return false;
    }
    // Queued before the stop is requested and the wake event raised, so whoever reacts to either
    // finds the message already there.
    m_state->queue.push_back(message);
  }
  if (message == Control::Shutdown) {
    // Runs after the mutex is released: request_stop calls the registered stop callbacks on this
    // thread, and one that used the channel would otherwise deadlock. Repeated shutdowns are still
    // queued, but the token stops just once.
    m_state->shutdown.request_stop();
  }
  m_state->ready.notify_one();
  if (m_state->wake) {
    m_state->wake->raise();
  }
  return true;
}

ControlReceiver::~ControlReceiver() {
  // Empty after a move, in which case the receiver that took the state is still alive and must not
  // be marked gone.
  if (m_state) {
    const std::lock_guard guard(m_state->mutex);
    // From here on send returns false; messages not yet taken are discarded.
    m_state->receiver_alive = false;
    m_state->queue.clear();
  }
}

Received ControlReceiver::receive_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_state->mutex);
  m_state->ready.wait_for(lock, timeout,
                          [&] { return !m_state->queue.empty() || m_state->senders == 0; });
  // The queue is looked at before the sender count, so what the last sender left behind is still
  // delivered before Closed is reported.
  if (!m_state->queue.empty()) {
    const Control message = m_state->queue.front();
    m_state->queue.pop_front();
    return {Received::Kind::Message, message};
  }
  return {m_state->senders == 0 ? Received::Kind::Closed : Received::Kind::Empty};
}

// The same answer as receive_for without the wait, for a caller that does its waiting elsewhere.
Received ControlReceiver::take() {
  const std::lock_guard guard(m_state->mutex);
  if (!m_state->queue.empty()) {
    const Control message = m_state->queue.front();
    m_state->queue.pop_front();
    return {Received::Kind::Message, message};
  }
  return {m_state->senders == 0 ? Received::Kind::Closed : Received::Kind::Empty};
}

Result<Received> ControlReceiver::receive_or_exit(platform::Child& child,
                                                  std::chrono::milliseconds fallback) {
  while (true) {
    // Lowered before the queue is looked at: a send after this wakes the wait below.
    if (m_state->wake) {
      m_state->wake->lower();
    }
    Received got = take();
    // A message wins over an exit when both are there. On an exit the result keeps the kind that
    // take gave, Empty or Closed, and the caller polls the child for its status.
    if (got.kind == Received::Kind::Message || LUMETRA_TRY(child.poll_exit())) {
      return got;
    }
    if (got.kind == Received::Kind::Closed) {
      // Nothing can arrive any more: only the exit is waited for.
      (void)LUMETRA_TRY(child.wait_exit(std::chrono::minutes(10)));
    } else if (m_state->wake) {
      (void)LUMETRA_TRY(child.wait_exit_or_wake(*m_state->wake, std::nullopt));
    } else if (got = receive_for(fallback); got.kind == Received::Kind::Message) {
      // Without a wake event an exit does not end this wait, so it is noticed by the poll of the
      // next round, up to one fallback later.
      return got;
    }
  }
}

std::stop_token ControlReceiver::shutdown_token() const {
  return m_state->shutdown.get_token();
}

ControlChannel ControlChannel::make() {
  auto state = std::make_shared<detail::ChannelState>();
  // A failure to create the event is tolerated: the channel still works, and receive_or_exit falls
  // back to polling.
  if (auto wake = platform::WakeEvent::create()) {
    state->wake = std::move(*wake);
  }
  return ControlChannel{ControlSender(state), ControlReceiver(state)};
}

// Ready signal.

struct ReadySignal::Waiter::State {
  std::mutex mutex;
  std::condition_variable_any changed;
  bool released = false;
  bool closed = false;

  // The flag is set under the mutex so that a waiter that has just tested its condition, but does
  // not sleep yet, cannot miss the notification. The member pointer lets release and closing share
  // this one path.
  void set(bool ReadySignal::Waiter::State::*flag) {
    {
      const std::lock_guard guard(mutex);
      this->*flag = true;
    }
    changed.notify_all();
  }
};

struct ReadySignal::Shared {
  std::atomic<bool> fired{false};
  std::mutex mutex;
  std::vector<std::shared_ptr<Waiter::State>> waiters;

  // Runs when the last copy of the signal goes. Waiters hold their own state and not this object,
  // so they neither keep the signal alive nor are left blocked by its end.
  ~Shared() {
    for (const auto& waiter : waiters) {
      waiter->set(&Waiter::State::closed);
    }
  }
};

ReadySignal::ReadySignal() : m_shared(std::make_shared<Shared>()) {}

ReadySignal::Waiter ReadySignal::subscribe() {
  auto state = std::make_shared<Waiter::State>();
  const std::lock_guard guard(m_shared->mutex);
  // Read under the mutex, while fire sets the flag before it takes the mutex: either the flag is
  // seen here, or the new waiter is in the list by the time fire walks it. Testing before locking
  // could leave a waiter in neither case.
  if (m_shared->fired.load()) {
    state->released = true;
  } else {
    m_shared->waiters.push_back(state);
  }
  return Waiter(std::move(state));
}

void ReadySignal::fire() {
  // The exchange lets one caller through, however many fire at once.
  if (m_shared->fired.exchange(true)) {
    return;
  }
  const std::lock_guard guard(m_shared->mutex);
  for (const auto& waiter : m_shared->waiters) {
    waiter->set(&Waiter::State::released);
  }
  m_shared->waiters.clear();
}

bool ReadySignal::fired() const {
  return m_shared->fired.load();
}

bool ReadySignal::Waiter::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_state->mutex);
  m_state->changed.wait_for(lock, timeout, [&] { return m_state->released || m_state->closed; });
  // Closing ends the wait too, but just a release counts as fired; a timeout leaves both flags
  // false.
  return m_state->released;
}

bool ReadySignal::Waiter::wait(std::stop_token stop) {
  std::unique_lock lock(m_state->mutex);
  m_state->changed.wait(lock, std::move(stop),
                        [&] { return m_state->released || m_state->closed; });
  return m_state->released;
}

// Restart budget.

std::chrono::milliseconds backoff_delay(std::chrono::milliseconds base, std::uint64_t n) {
  // The exponent is capped at 8. With a base of 1000 ms, n = 1 gives 1000, n = 2 gives 2000, n = 5
  // gives 16000, and from n = 9 on it stays at 256000.
  const std::uint64_t shift = std::min<std::uint64_t>(n == 0 ? 0 : n - 1, 8);
  using Rep = std::chrono::milliseconds::rep;
  const Rep factor = Rep{1} << shift;
  // Dividing the limit avoids the overflow that testing the product itself would cause.
  if (base.count() > std::numeric_limits<Rep>::max() / factor) {
    return std::chrono::milliseconds::max();
  }
  return base * factor;
}

std::uint64_t RestartBudget::left() const {
  // The min keeps the unsigned subtraction from wrapping. Stamps that have aged out still count
  // here until next_delay drops them.
  return m_policy.max_restarts - std::min<std::uint64_t>(m_history.size(), m_policy.max_restarts);
}

std::optional<std::chrono::milliseconds> RestartBudget::next_delay(Clock::time_point now) {
  // The stamps are in time order, so the search stops at the first one young enough. With a window
  // of 60000 ms, a stamp exactly that old stays and one a millisecond older goes.
  while (!m_history.empty() && now - m_history.front() > m_policy.restart_window) {
    m_history.pop_front();
  }
  if (m_history.size() >= m_policy.max_restarts) {
    return std::nullopt;
  }
  // Recorded before the delay is computed, so the first restart is n = 1 and waits the plain base.
  // As old stamps leave the window n shrinks, and the delays become short again.
  m_history.push_back(now);
  return backoff_delay(m_policy.backoff_base, m_history.size());
}

// Stopping a child.

namespace {

void notice(const platform::terminal::Reporter& report, const std::string& text) {
  report.err(fmt::format("{} {}\n", product::k_display_name, text));
}

// Waits up to the grace for the child asked to stop; true when it has exited.
Result<bool> await_stopped(platform::Child& child, const SupervisorPolicy& policy) {
  const auto deadline = std::chrono::steady_clock::now() + policy.shutdown_grace;
  // At most 50 ms, so the deadline is looked at often even under a long poll interval; with the
  // default 200 ms the step is 50. The grace can be overrun by about one step.
  const auto step = std::min(policy.poll_interval, std::chrono::milliseconds(50));
  while (true) {
    // The child is waited for before the deadline is tested, so even a grace of zero gives it one
    // step to exit.
    const auto waited = LUMETRA_TRY(child.wait_exit(step));
    if (waited) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
  }
}

} // namespace

Status terminate_child(platform::Child& child, const SupervisorPolicy& policy,
                       const platform::terminal::Reporter& report) {
  const auto failed = [](Error error) {
    return fail(
        std::move(error).context("failed to read application runtime status during shutdown"));
  };
  auto exited = child.poll_exit();
  if (!exited) {
    return failed(std::move(exited.error()));
  }
  // A child that has already exited is not asked to stop, but still goes through finish below,
  // since others of its group may be running.
  if (!*exited) {
    (void)child.request_stop();
    auto stopped = await_stopped(child, policy);
    if (!stopped) {
      return failed(std::move(stopped.error()));
    }
    if (!*stopped) {
      notice(report, fmt::format("runtime did not end within {} ms of the stop request; it was "
                                 "killed.",
                                 policy.shutdown_grace.count()));
    }
  }
  // Kills whatever is left of the group (the child too, when the grace ran out) and reaps.
  if (auto reaped = child.finish(); !reaped) {
    return fail(std::move(reaped.error())
                    .context("failed to reap application runtime after forced shutdown"));
  }
  return {};
}

// The loop.

namespace {

enum class CycleEnd { Again, Done };

struct CycleResult {
  CycleEnd end = CycleEnd::Done;
  int exit_code = 0;
  std::string cause = "a shutdown was asked for"; // of the end of the service (Done)
};

// Stops the child and ends with `code`, or starts again when `again`.
Result<CycleResult> stop_then(platform::Child& child, const SupervisorPolicy& policy,
                              const platform::terminal::Reporter& report, CycleResult next) {
  // A failed stop is returned as the error in place of `next`, so no new cycle starts beside a
  // child that may still be running.
  LUMETRA_TRY(terminate_child(child, policy, report));
  return next;
}

// The delay before a counted restart: a shutdown ends the loop at once, a restart request
// or the end of the delay starts the next cycle.
CycleResult wait_out_delay(ControlReceiver& control, std::chrono::milliseconds delay) {
  // Waiting on the channel instead of sleeping lets a message cut the delay short.
  const Received during = control.receive_for(delay);
  if (during.kind == Received::Kind::Message && during.message == Control::Shutdown) {
    return CycleResult{CycleEnd::Done, 0};
  }
  if (during.kind == Received::Kind::Closed) {
    // A closed channel makes receive_for return early, so the delay is slept here; otherwise
    // crashing runtimes would be restarted back to back.
    std::this_thread::sleep_for(delay);
  }
  return CycleResult{CycleEnd::Again, 0};
}

// What one loop keeps from cycle to cycle.
struct LoopState {
  RestartBudget budget;
  const platform::terminal::Reporter& report;
  const PhaseSink& phase;
  std::uint64_t max_restarts = 0;
  bool validated = false; // a runtime of this loop has passed its validation

  void tell(ServicePhase now) const {
    // The sink is optional, and calling an empty std::function would throw.
    if (phase) {
      phase(now);
    }
  }
};

// The counted restart that follows, as the log tells it.
std::string restart_text(std::chrono::milliseconds delay, const LoopState& loop) {
  return fmt::format("restarting in {} ms (restarts left: {} of {})", delay.count(),
                     loop.budget.left(), loop.max_restarts);
}

// A validated runtime that ended with `ended`: the service ends with 0, or the restart within
// the budget follows its delay; each is logged.
CycleResult after_runtime_end(const platform::ExitStatus& ended, ControlReceiver& control,
                              const SupervisorPolicy& policy, LoopState& loop,
                              platform::Child& child) {
  const std::string what = fmt::format("the runtime ended ({})", ended.describe());
  // Reduced to the low 8 bits, the range of a process exit code: 259 becomes 3.
  const int code = ended.code & 0xFF;
  if (code == 0) {
    notice(loop.report, fmt::format("runtime ended ({}).", ended.describe()));
    return CycleResult{CycleEnd::Done, 0, what};
  }
  // Tested before the budget is touched, so an end that is not followed by a restart spends
  // nothing.
  if (!policy.restart_after_crash) {
    notice(loop.report, fmt::format("runtime ended ({}); its client's session ended with it.",
                                    ended.describe()));
    return CycleResult{CycleEnd::Done, code, what};
  }
  const auto delay = loop.budget.next_delay(RestartBudget::Clock::now());
  // With five restarts allowed, the sixth end within the window gets no delay. The cause then says
  // 6 times: the five stamps on record and this end.
  if (!delay) {
    notice(loop.report, fmt::format("runtime ended ({}); no restarts left.", ended.describe()));
    return CycleResult{
        CycleEnd::Done, code,
        fmt::format(
            "{} {} times within {} seconds", what, policy.max_restarts + 1,
            std::chrono::duration_cast<std::chrono::seconds>(policy.restart_window).count())};
  }
  loop.tell(ServicePhase::Recovering);
  notice(loop.report,
         fmt::format("runtime ended ({}); {}.", ended.describe(), restart_text(*delay, loop)));
  (void)child.finish(); // the crashed runtime's group goes before the delay
  return wait_out_delay(control, *delay);
}

// Watches a validated child until it exits or a message arrives; blocks in between, so an
// idle service costs nothing.
Result<CycleResult> monitor(platform::Child& child, ControlReceiver& control,
                            const SupervisorPolicy& policy, LoopState& loop) {
  const auto status_failed = [](Error error) {
    return fail(std::move(error).context("failed to read supervised application runtime status"));
  };
  while (true) {
    auto got = control.receive_or_exit(child, policy.poll_interval);
    if (!got) {
      return status_failed(std::move(got.error()));
    }
    if (got->kind == Received::Kind::Message) {
      // Told before the stop, which can last the whole shutdown grace.
      if (got->message == Control::Restart) {
        loop.tell(ServicePhase::Restarting);
      }
      return stop_then(child, policy, loop.report,
                       got->message == Control::Shutdown ? CycleResult{CycleEnd::Done, 0}
                                                         : CycleResult{CycleEnd::Again, 0});
    }
    // Empty or Closed means that the child was seen to have exited; this poll fetches its status.
    // Should it give none, the loop waits again.
    auto exited = child.poll_exit();
    if (!exited) {
      return status_failed(std::move(exited.error()));
    }
    if (*exited) {
      return after_runtime_end(**exited, control, policy, loop, child);
    }
  }
}

// A start that failed before a runtime ran (`failure`): see `supervise_with_validation`.
Result<CycleResult> after_failed_start(Error failure, ControlReceiver& control,
                                       const StartFailure& on_failed_start, LoopState& loop) {
  // Looked at first, because a shutdown can itself make the start fail, for example by ending a
  // download; that is a normal end with 0.
  if (control.shutdown_token().stop_requested()) {
    return CycleResult{CycleEnd::Done, 0};
  }
  // The handler may replace what the next cycle runs; on success that cycle follows without a
  // delay or a stamp in the budget. When it fails, its own error takes the place of the original
  // one.
  if (on_failed_start) {
    Status handled = on_failed_start(failure);
    if (handled) {
      return CycleResult{CycleEnd::Again, 0};
    }
    failure = std::move(handled.error());
  }
  // Before the first validation the caller gets the error at once. Later the failed start draws on
  // the same budget as crashes, so the two together cannot exceed it.
  if (!loop.validated) {
    return fail(std::move(failure));
  }
  const auto delay = loop.budget.next_delay(RestartBudget::Clock::now());
  if (!delay) {
    return fail(std::move(failure));
  }
  notice(loop.report, fmt::format("runtime could not be started; {}.", restart_text(*delay, loop)));
  return wait_out_delay(control, *delay);
}

Result<platform::Child> spawn_runtime(const RuntimeCommand& command) {
  platform::SpawnOptions options{.program = command.program, .args = command.args};
  options.environment = platform::current_environment();
  // Applied over the inherited environment, so an added variable replaces one of the same name.
  for (const auto& [name, value] : command.added_env) {
    options.environment[name] = value;
  }
  // Nothing the runtime starts outlives the cycle or this process.
  options.contain_tree = true;
  return with_context(platform::Child::spawn(options),
                      "failed to launch supervised application runtime");
}

Result<CycleResult> run_cycle(const CommandSource& source, ControlReceiver& control,
                              const SupervisorPolicy& policy, const Validator& validator,
                              const StartFailure& on_failed_start, LoopState& loop) {
  // Catches a shutdown that came between cycles, before another runtime is spawned. The token is
  // enough; its message may stay in the queue because the loop ends here.
  if (control.shutdown_token().stop_requested()) {
    return CycleResult{CycleEnd::Done, 0};
  }
  // Asked anew in each cycle, so a restart can run another program than the one before.
  Result<RuntimeCommand> command = source();
  if (!command) {
    return after_failed_start(std::move(command.error()), control, on_failed_start, loop);
  }
  Result<platform::Child> spawned = spawn_runtime(*command);
  if (!spawned) {
    return after_failed_start(std::move(spawned.error()), control, on_failed_start, loop);
  }
  // The child's destructor kills its group and reaps it on every way out of the cycle.
  platform::Child child = std::move(*spawned);
  // The validator is handed the channel as well, so a message that it takes is gone from the
  // queue; its outcome has to carry the request back to the loop.
  auto outcome = validator(child, control);
  if (!outcome) {
    (void)terminate_child(child, policy, loop.report);
    // A validation that a shutdown cut short (its wait for a lock) is no failure.
    if (control.shutdown_token().stop_requested()) {
      return CycleResult{CycleEnd::Done, 0};
    }
    return fail(std::move(outcome.error()));
  }
  // Neither of the two stops touches the budget, and the validated mark stays as it was.
  switch (*outcome) {
  case ActivationOutcome::Restart:
    return stop_then(child, policy, loop.report, {CycleEnd::Again, 0});
  case ActivationOutcome::Shutdown:
    return stop_then(child, policy, loop.report, {CycleEnd::Done, 0});
  case ActivationOutcome::Active:
    break;
  }
  // Never reset: from now on a failed start in this loop is retried within the budget instead of
  // ending it.
  loop.validated = true;
  loop.tell(ServicePhase::Serving);
  return monitor(child, control, policy, loop);
}

} // namespace

Result<int> supervise_with_validation(const CommandSource& source, ControlReceiver& control,
                                      const SupervisorPolicy& policy, const Validator& validator,
                                      const StartFailure& on_failed_start,
                                      const platform::terminal::Reporter& report,
                                      const PhaseSink& phase) {
  // Made once, outside the loop, so that the budget and the validated mark span the cycles. It
  // holds references to the reporter and the sink, which outlive it as parameters of this call.
  LoopState loop{.budget = RestartBudget(policy),
                 .report = report,
                 .phase = phase,
                 .max_restarts = policy.max_restarts};
  while (true) {
    const CycleResult cycle =
        LUMETRA_TRY(run_cycle(source, control, policy, validator, on_failed_start, loop));
    if (cycle.end == CycleEnd::Done) {
      notice(report, fmt::format("service ended: {}.", cycle.cause));
      return cycle.exit_code;
    }
  }
}

Status install_signal_handler(ControlSender sender) {
  // The handler owns this sender, so the channel does not close while the handler exists. The
  // result of send is ignored: with the receiver gone there is no loop left to stop.
  auto started =
      platform::start_signal_thread([sender = std::move(sender)](platform::ShutdownSignal) {
        (void)sender.send(Control::Shutdown);
      });
  if (!started) {
    return fail(
        std::move(started.error()).context("failed to install launcher shutdown signal handler"));
  }
  return {};
}

} // namespace lumetra::service::supervisor
