// A runtime that takes connections and never answers, under a crowd of requests that need
// it: they end at their own deadlines or are refused at once, and everything that needs no
// runtime call goes on answering.
#include "running_dashboard.hpp"

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>

namespace lumetra::dashboard {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using testing::RunningDashboard;

// A listening socket that never accepts: the system completes the handshakes, takes the
// requests in, and nothing ever answers.
class SilentRuntime {
public:
  SilentRuntime() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(m_fd, 64), 0);
    EXPECT_EQ(::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    m_port = ntohs(address.sin_port);
  }
  SilentRuntime(const SilentRuntime&) = delete;
  SilentRuntime& operator=(const SilentRuntime&) = delete;
  ~SilentRuntime() { ::close(m_fd); }

  [[nodiscard]] std::uint16_t port() const { return m_port; }
  // True while a connection waits in the queue that nobody accepts from.
  [[nodiscard]] bool has_waiting_connection() const {
    pollfd ready{.fd = m_fd, .events = POLLIN, .revents = 0};
    return ::poll(&ready, 1, 0) == 1;
  }

private:
  int m_fd;
  std::uint16_t m_port = 0;
};

struct Timed {
  test::RawAnswer answer;
  Clock::duration took;
};

class RuntimeStallTest : public test::TempDirTest {
protected:
  static constexpr auto k_timeout = 2s;
  SilentRuntime m_runtime;
  RunningDashboard m_dashboard{m_temp.path() / "install", m_runtime.port(), k_timeout};

  [[nodiscard]] Timed get(std::string_view target, std::chrono::milliseconds limit) const {
    const auto start = Clock::now();
    auto answer =
        test::raw_exchange(m_dashboard.port(),
                           fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n",
                                       target, m_dashboard.host()),
                           limit);
    return {std::move(answer), Clock::now() - start};
  }
};

TEST_F(RuntimeStallTest, QueuedCallsEndTogetherAndNothingElseWaits) {
  std::vector<std::future<Timed>> calls;
  for (std::size_t i = 0; i < k_worker_threads + 10; ++i) {
    calls.push_back(std::async(std::launch::async, [this] { return get("/api/health", 60s); }));
  }
  // Every call is in: the first waits on the runtime, the queue is full behind it, and each
  // one more has been refused at once.
  const auto answered = [&calls] {
    return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [](auto& call) {
      return call.wait_for(0s) == std::future_status::ready;
    }));
  };
  ASSERT_TRUE(test::eventually(
      [&] {
        return m_runtime.has_waiting_connection() &&
               answered() >= calls.size() - k_mcp_queue_limit - 1;
      },
      k_timeout))
      << answered() << " calls answered while the runtime stalls";
  for (const char* target : {"/api/dashboard/identity", "/", "/app.js", "/api/path-info?path=/"}) {
    const Timed quick = get(target, 1s);
    EXPECT_EQ(quick.answer.status, 200) << target;
    EXPECT_LT(quick.took, 1s) << target;
  }
  std::size_t busy = 0;
  for (auto& call : calls) {
    const Timed health = call.get();
    const json body = json::parse(health.answer.body, nullptr, false);
    if (health.answer.status == 503 && body.value("error", "") == "lumetra_busy") {
      ++busy;
      EXPECT_LT(health.took, 1s);
      continue;
    }
    // Each waited for its own deadline, not for the calls queued before it.
    EXPECT_EQ(health.answer.status, 504) << health.answer.body;
    EXPECT_EQ(body.value("error", ""), "timed_out");
    EXPECT_LT(health.took, k_timeout + 1500ms);
  }
  EXPECT_GE(busy, calls.size() - k_mcp_queue_limit - 1);
  EXPECT_LT(busy, calls.size());
}

} // namespace
} // namespace lumetra::dashboard
