#pragma once
// A standard stream's writer: whoever has a line hands it over and goes on; a thread of the
// stream's own writes the lines, each whole, in their order. Nothing that the program does
// waits for a stream that is slow, full or never read: the queue holds a bounded number of
// bytes, and when a line does not fit, the oldest lines go and are counted; the count is
// written, as a line of its own, before the next line that is written.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace lumetra::desktop_lib {

class StreamWriter {
public:
  // Writes one whole line; may block for as long as the stream wants.
  using Write = std::function<void(std::string_view)>;

  StreamWriter(Write write, std::size_t max_queued_bytes);
  // Leaves a write that blocks to its thread, which ends after it.
  ~StreamWriter();
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  // Queues `line` (with its line feed); never waits for the stream.
  void push(std::string line);
  // Waits until every queued line was written, or `deadline`; true when all was written.
  bool drain(std::chrono::steady_clock::time_point deadline);
  // The lines dropped so far.
  [[nodiscard]] std::uint64_t dropped() const;

private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> lines;
    std::size_t queued_bytes = 0;
    std::uint64_t dropped = 0;
    std::uint64_t reported = 0; // dropped lines already told of
    bool writing = false;
    bool stopping = false;
    bool started = false;
  };
  static void write_lines(const std::shared_ptr<State>& state, const Write& write);

  Write m_write;
  std::size_t m_max_queued_bytes;
  std::shared_ptr<State> m_state;
};

} // namespace lumetra::desktop_lib
