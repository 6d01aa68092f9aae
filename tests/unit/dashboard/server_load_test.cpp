// The dashboard's transport under hostile and careless clients, over real sockets: refused
// requests, oversized heads and bodies, slow and idle connections. Whatever they do, the
// identity endpoint keeps answering within a second.
#include "running_dashboard.hpp"

#include "support/eventually.hpp"
#include "support/resident_memory.hpp"
#include "support/standin_runtime.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

namespace lumetra::dashboard {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::RunningDashboard;

using test::RawPeer;

// The identity endpoint answers a fresh connection within a second.
void expect_identity_answers(const RunningDashboard& dashboard, std::string_view when) {
  const auto start = Clock::now();
  const auto answer = test::raw_exchange(
      dashboard.port(),
      fmt::format("GET /api/dashboard/identity HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n",
                  dashboard.host()),
      1s);
  EXPECT_EQ(answer.status, 200) << when;
  EXPECT_LT(Clock::now() - start, 1s) << when;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool k_sanitized = true;
#else
constexpr bool k_sanitized = false;
#endif

// More connections than the server has workers for its handlers.
constexpr std::size_t k_crowd = k_worker_threads + 10;

class ServerLoadTest : public test::TempDirTest {
protected:
  RunningDashboard m_dashboard{m_temp.path() / "install", test::free_port(), 5s,
                               testing::recording_routes()};

  [[nodiscard]] std::string request(std::string_view method, std::string_view target,
                                    std::string_view host, std::string_view more = {}) const {
    return fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n{}\r\n", method, target, host, more);
  }
};

TEST_F(ServerLoadTest, GuardRefusalsCloseTheirConnections) {
  // A page on another origin that fetches from fresh names of the loopback address gets a
  // refusal on each new connection; kept open, those connections would pile up.
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (std::size_t i = 0; i < k_crowd; ++i) {
    auto& peer = peers.emplace_back(std::make_unique<RawPeer>(m_dashboard.port()));
    ASSERT_TRUE(peer->connected());
    const std::string host = fmt::format("s{}-0.localhost:{}", i, m_dashboard.port());
    ASSERT_TRUE(peer->send(
        request("GET", "/api/dashboard/identity", host, "Origin: http://evil.example\r\n")));
  }
  for (auto& peer : peers) {
    const auto answer = peer->read_answer(10s);
    ASSERT_EQ(answer.status, 403);
    EXPECT_EQ(answer.header("Connection"), "close");
  }
  expect_identity_answers(m_dashboard, "with the refused connections");
  for (auto& peer : peers) {
    EXPECT_TRUE(peer->closed_within(2s));
  }
}

TEST_F(ServerLoadTest, TheGuardJudgesTheHeadBeforeAnyBodyIsRead) {
  const std::string foreign = "evil.example";
  const std::string heads[] = {
      request("POST", "/api/repos", foreign,
              "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n"),
      request("POST", "/api/repos", foreign,
              "Content-Type: application/json\r\nContent-Length: 104857600\r\n"),
      request("POST", "/api/service/stop", m_dashboard.host(),
              "Origin: http://evil.example\r\nContent-Length: 5000\r\n"),
  };
  for (const std::string& head : heads) {
    RawPeer peer(m_dashboard.port());
    ASSERT_TRUE(peer.send(head));
    const auto start = Clock::now();
    const auto answer = peer.read_answer(3s);
    EXPECT_EQ(answer.status, 403) << head;
    EXPECT_LT(Clock::now() - start, 3s) << head;
    EXPECT_TRUE(peer.closed_within(3s)) << head;
  }
}

TEST_F(ServerLoadTest, AChunkedBodyPastTheLimitIsRefusedWhileItIsRead) {
  RawPeer peer(m_dashboard.port());
  ASSERT_TRUE(
      peer.send(request("POST", "/api/repos", m_dashboard.host(),
                        "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n")));
  const std::size_t before = test::resident_kib();
  // Up to 64 MiB in chunks of 64 KiB, until the server stops taking them.
  std::atomic<std::size_t> sent = 0;
  std::thread writer([&] {
    const std::string chunk = fmt::format("10000\r\n{}\r\n", std::string(0x10000, 'x'));
    while (sent < 1024 && peer.send(chunk)) {
      ++sent;
    }
  });
  const auto answer = peer.read_answer(20s);
  const bool closed = peer.closed_within(20s);
  writer.join();
  EXPECT_EQ(answer.status, 413);
  EXPECT_EQ(answer.header("Connection"), "close");
  EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(closed);
  EXPECT_LT(test::resident_kib(), before + 32 * 1024) << sent << " chunks sent";
  expect_identity_answers(m_dashboard, "after the refused body");
}

TEST_F(ServerLoadTest, AHeadPastItsLimitIsRefusedWith431) {
  const auto head_with = [&](std::size_t fill) {
    std::string lines;
    for (std::size_t i = 0; lines.size() < fill; ++i) {
      lines += fmt::format("X-Fill-{}: {}\r\n", i, std::string(1000, 'h'));
    }
    return request("GET", "/api/dashboard/identity", m_dashboard.host(),
                   lines + "Connection: close\r\n");
  };
  EXPECT_EQ(test::raw_exchange(m_dashboard.port(), head_with(k_max_head_bytes - 4096)).status, 200);
  const auto refused = test::raw_exchange(m_dashboard.port(), head_with(k_max_head_bytes * 4));
  EXPECT_EQ(refused.status, 431);
  EXPECT_EQ(refused.header("X-Content-Type-Options"), "nosniff");
}

TEST_F(ServerLoadTest, BodiesPastTheSharedBoundAreRefusedAndTheirMemoryIsGivenBack) {
  // Every head first, so that all their bodies would be held at once.
  constexpr std::size_t body_size = k_max_body_bytes - 1;
  constexpr std::size_t connections = 3 * (k_max_bodies_bytes / body_size);
  const std::size_t idle = test::resident_kib();
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (std::size_t i = 0; i < connections; ++i) {
    auto& peer = peers.emplace_back(std::make_unique<RawPeer>(m_dashboard.port()));
    ASSERT_TRUE(peer->send(request("POST", "/api/repos", m_dashboard.host(),
                                   fmt::format("Content-Type: application/json\r\n"
                                               "Content-Length: {}\r\n",
                                               body_size))));
  }
  // The refused are answered at once; the others wait for their bodies, which are sent only
  // once every head has been judged.
  constexpr std::size_t fit = k_max_bodies_bytes / body_size;
  std::vector<RawPeer*> waiting(peers.size());
  std::ranges::transform(peers, waiting.begin(), [](const auto& peer) { return peer.get(); });
  const auto deadline = Clock::now() + 30s;
  while (waiting.size() > fit && Clock::now() < deadline) {
    std::erase_if(waiting, [](RawPeer* peer) {
      const auto answer = peer->read_answer(10ms);
      if (answer.status == 0) {
        return false;
      }
      EXPECT_EQ(answer.status, 503);
      EXPECT_EQ(answer.header("Retry-After"), "1");
      EXPECT_EQ(answer.header("Connection"), "close");
      EXPECT_EQ(nlohmann::json::parse(answer.body).value("error", ""), "dashboard_busy");
      return true;
    });
  }
  ASSERT_EQ(waiting.size(), fit);
  const std::vector<RawPeer*>& taken = waiting;
  const std::string body = "\"" + std::string(body_size - 2, 'x') + "\"";
  std::size_t peak = 0;
  for (RawPeer* peer : taken) {
    EXPECT_TRUE(peer->send(body));
    peak = std::max(peak, test::resident_kib());
  }
  for (RawPeer* peer : taken) {
    EXPECT_EQ(peer->read_answer(20s).status, 200);
    peak = std::max(peak, test::resident_kib());
  }
  peers.clear();
  RecordProperty("resident_kib_idle", static_cast<int>(idle));
  RecordProperty("resident_kib_peak", static_cast<int>(peak));
  // Near what it held before the burst, once the last body is gone. A sanitizer's allocator
  // keeps freed blocks for its own checks, so only a plain build can give them back.
  if (!k_sanitized) {
    EXPECT_LT(peak, idle + 3 * k_max_bodies_bytes / 1024);
    std::size_t after = 0;
    EXPECT_TRUE(test::eventually(
        [&] {
          after = test::resident_kib();
          return after < idle + 8 * 1024;
        },
        10s))
        << "idle " << idle << " KiB, after " << after << " KiB";
    RecordProperty("resident_kib_after", static_cast<int>(after));
  }
  expect_identity_answers(m_dashboard, "after the bodies");
}

TEST_F(ServerLoadTest, TricklingHeadsHoldNoWorker) {
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (std::size_t i = 0; i < k_crowd; ++i) {
    auto& peer = peers.emplace_back(std::make_unique<RawPeer>(m_dashboard.port()));
    ASSERT_TRUE(peer->connected());
    ASSERT_TRUE(peer->send(
        fmt::format("GET /api/dashboard/identity HTTP/1.1\r\nHost: {}\r\n", m_dashboard.host())));
  }
  for (int round = 0; round < 4; ++round) {
    std::this_thread::sleep_for(300ms);
    for (std::size_t i = 0; i < peers.size(); ++i) {
      (void)peers[i]->send(fmt::format("X-Trickle-{}: {}\r\n", round, i));
    }
    expect_identity_answers(m_dashboard, fmt::format("while heads trickle, round {}", round));
  }
}

TEST_F(ServerLoadTest, IdleKeptAliveConnectionsHoldNoWorker) {
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (std::size_t i = 0; i < k_crowd; ++i) {
    auto& peer = peers.emplace_back(std::make_unique<RawPeer>(m_dashboard.port()));
    ASSERT_TRUE(peer->send(request("GET", "/api/dashboard/identity", m_dashboard.host())));
    ASSERT_EQ(peer->read_answer(10s).status, 200);
  }
  expect_identity_answers(m_dashboard, "with idle kept-alive connections");
  // Each of them still serves its next request.
  ASSERT_TRUE(peers.front()->send(request("GET", "/app.js", m_dashboard.host())));
  EXPECT_EQ(peers.front()->read_answer(5s).status, 200);
}

TEST_F(ServerLoadTest, IdleAndSlowConnectionsAreClosedAtTheirDeadlines) {
  const ServerLimits limits{.idle = 300ms, .head = 1s};
  const RunningDashboard dashboard{m_temp.path() / "short", test::free_port(), 5s,
                                   testing::recording_routes(), limits};
  RawPeer silent(dashboard.port());
  RawPeer kept(dashboard.port());
  ASSERT_TRUE(kept.send(request("GET", "/api/dashboard/identity", dashboard.host())));
  ASSERT_EQ(kept.read_answer(5s).status, 200);
  RawPeer trickling(dashboard.port());
  ASSERT_TRUE(trickling.send(fmt::format("GET / HTTP/1.1\r\nHost: {}\r\n", dashboard.host())));
  const auto start = Clock::now();
  bool trickle_ended = false;
  while (!trickle_ended && Clock::now() - start < 5s) {
    trickle_ended = !trickling.send("X-Trickle: 1\r\n") || trickling.closed_within(200ms);
  }
  EXPECT_TRUE(trickle_ended);
  // The head's deadline counts from its first byte, however often more of it arrives.
  EXPECT_GE(Clock::now() - start, 900ms);
  EXPECT_TRUE(silent.closed_within(2s));
  EXPECT_TRUE(kept.closed_within(2s));
}

} // namespace
} // namespace lumetra::dashboard
