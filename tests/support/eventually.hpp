#pragma once
// Polls a condition until it holds or the time limit passes: tests wait on what they expect,
// never for a fixed time.

#include <chrono>
#include <thread>

namespace lumetra::test {

// The bound of a wait for what must come (a start, a restart, an update, a process's end):
// generous, for a machine running twice as many tests as it has cores. A wait ends as soon as
// its event comes, so the bound costs nothing when the event comes.
inline constexpr std::chrono::seconds k_event_wait{120};

// True as soon as `predicate()` is; false when it still is not at the end of `timeout`.
template <class Predicate> bool eventually(Predicate predicate, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return predicate();
}

// True when `predicate()` held at every look during `duration`: the watch over a time in which
// something must not happen (a process must not end), false at its first failure.
template <class Predicate>
bool holds_throughout(Predicate predicate, std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!predicate()) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return predicate();
}

} // namespace lumetra::test
