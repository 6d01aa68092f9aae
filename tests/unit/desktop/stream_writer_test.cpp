#include "lib/stream_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace lumetra::desktop_lib {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A stream that takes nothing until it is opened; what it took.
class GatedStream {
public:
  StreamWriter::Write write() {
    return [this](std::string_view line) {
      std::unique_lock lock(m_mutex);
      ++m_entered;
      m_changed.notify_all();
      m_changed.wait(lock, [&] { return m_open; });
      m_lines.emplace_back(line);
    };
  }
  void open() {
    {
      std::lock_guard lock(m_mutex);
      m_open = true;
    }
    m_changed.notify_all();
  }
  // Waits until a write has begun.
  bool wait_for_a_write(std::chrono::seconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_entered > 0; });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(m_mutex);
    return m_lines;
  }
  ~GatedStream() { open(); }

private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_open = false;
  int m_entered = 0;
  std::vector<std::string> m_lines;
};

// Generous: the writes return as soon as the stream takes them.
constexpr auto k_generous = 60s;

TEST(StreamWriter, AStreamThatTakesNothingHoldsNoWriterUpAndDropsTheOldestLines) {
  auto stream = std::make_shared<GatedStream>();
  StreamWriter writer(stream->write(), 10);
  // The first line is taken by the writer thread and blocks there; the others queue, and
  // what does not fit in ten bytes goes, oldest first.
  writer.push("first\n");
  ASSERT_TRUE(stream->wait_for_a_write(k_generous));
  for (int i = 0; i < 1000; ++i) {
    writer.push(std::to_string(i) + "\n");
  }
  EXPECT_FALSE(writer.drain(std::chrono::steady_clock::now() + 100ms));
  EXPECT_GE(writer.dropped(), 995U);
  stream->open();
  EXPECT_TRUE(writer.drain(std::chrono::steady_clock::now() + k_generous));
  const auto lines = stream->lines();
  ASSERT_GE(lines.size(), 3U);
  EXPECT_EQ(lines.front(), "first\n");
  EXPECT_EQ(lines[1], "[desktop] " + std::to_string(writer.dropped()) +
                          " lines of output were dropped: the stream took them too slowly\n");
  EXPECT_EQ(lines.back(), "999\n");
  EXPECT_EQ(lines.size() - 2 + writer.dropped(), 1000U);
}

TEST(StreamWriter, LinesComeWholeAndInOrder) {
  auto stream = std::make_shared<GatedStream>();
  stream->open();
  StreamWriter writer(stream->write(), 1024 * 1024);
  for (int i = 0; i < 3; ++i) {
    writer.push("line " + std::to_string(i) + "\n");
  }
  EXPECT_TRUE(writer.drain(std::chrono::steady_clock::now() + k_generous));
  EXPECT_THAT(stream->lines(), ElementsAre("line 0\n", "line 1\n", "line 2\n"));
  EXPECT_EQ(writer.dropped(), 0U);
}

} // namespace
} // namespace lumetra::desktop_lib
