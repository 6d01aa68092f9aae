// The writer thread of a standard stream.

#include "stream_writer.hpp"

#include <fmt/format.h>

#include <thread>

namespace lumetra::desktop_lib {

// Callers append lines to a mutex-guarded queue that one detached thread, started by the first
// push, empties in order. Both sides hold the State through a shared_ptr, so the thread can
// outlive the writer. One condition variable wakes the thread for new lines or stopping, and drain
// when a write ends.
StreamWriter::StreamWriter(Write write, std::size_t max_queued_bytes)
    : m_write(std::move(write)), m_max_queued_bytes(max_queued_bytes),
      m_state(std::make_shared<State>()) {}

StreamWriter::~StreamWriter() {
  {
    std::lock_guard lock(m_state->mutex);
    m_state->stopping = true;
  }
  m_state->changed.notify_all();
}

void StreamWriter::push(std::string line) {
  {
    std::lock_guard lock(m_state->mutex);
    State& state = *m_state;
    state.queued_bytes += line.size();
    state.lines.push_back(std::move(line));
    // The newest line stays even when it alone exceeds the limit. With a limit of 10 and lines of
    // 4 and 5 bytes queued, pushing 6 drops both.
    while (state.queued_bytes > m_max_queued_bytes && state.lines.size() > 1) {
      state.queued_bytes -= state.lines.front().size();
      state.lines.pop_front();
      ++state.dropped;
    }
    if (!state.started) {
      state.started = true;
      std::thread([state = m_state, write = m_write] { write_lines(state, write); }).detach();
    }
  }
  m_state->changed.notify_all();
}

void StreamWriter::write_lines(const std::shared_ptr<State>& state, const Write& write) {
  std::unique_lock lock(state->mutex);
  while (true) {
    state->changed.wait(lock, [&] { return state->stopping || !state->lines.empty(); });
    // Empty here means stopping; lines still queued at that point are written first.
    if (state->lines.empty()) {
      return;
    }
    std::string line = std::move(state->lines.front());
    state->lines.pop_front();
    state->queued_bytes -= line.size();
    const std::uint64_t unreported = state->dropped - state->reported;
    state->reported = state->dropped;
    // Set before unlocking, or drain would take the empty queue for finished while this line is
    // still being written.
    state->writing = true;
    lock.unlock();
    if (unreported > 0) {
      write(fmt::format("[desktop] {} lines of output were dropped: the stream took them too "
                        "slowly\n",
                        unreported));
    }
    write(line);
    lock.lock();
    state->writing = false;
    state->changed.notify_all();
  }
}

bool StreamWriter::drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(m_state->mutex);
  // Lines pushed meanwhile prolong the wait.
  return m_state->changed.wait_until(lock, deadline,
                                     [&] { return m_state->lines.empty() && !m_state->writing; });
}

std::uint64_t StreamWriter::dropped() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->dropped;
}

} // namespace lumetra::desktop_lib
