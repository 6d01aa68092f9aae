// The watch that takes the window's line about a service that did not start away: it asks
// our dashboard, and only ours, until the answer says that the service runs.
#include "lib/service_watch.hpp"

#include "support/eventually.hpp"
#include "support/free_port.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumetra::desktop_lib {
namespace {

using namespace std::chrono_literals;

TEST(ServiceWatch, OnlyAnAnswerThatTheServiceRunsCounts) {
  struct Row {
    int status;
    const char* body;
    bool running;
  };
  // All of it must hold: status 200, a JSON object, and a "status" that is the string "running".
  // Plain text, an array, a boolean or an empty body count as not running and raise no error.
  const std::vector<Row> rows = {
      {200, R"({"status":"running","pid":7})", true},
      {200, R"({"status":"stopped","pid":null})", false},
      {404, R"({"status":"running"})", false},
      {200, "running", false},
      {200, R"(["running"])", false},
      {200, R"({"status":true})", false},
      {200, "", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(reports_service_running(row.status, row.body), row.running) << row.body;
  }
}

// A dashboard stand-in on 127.0.0.1 whose /api/service answer the test sets.
class Dashboard {
public:
  Dashboard() {
    // The handler runs on the server's threads while the test changes the answer and reads the
    // count, hence the lock.
    m_server.Get("/api/service", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(m_mutex);
      ++m_questions;
      res.set_content(m_answer, "application/json");
    });
    // Binding comes before the thread starts, so the port is already held when the constructor
    // returns.
    EXPECT_TRUE(m_server.bind_to_port("127.0.0.1", m_port));
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
  }
  ~Dashboard() {
    // The thread uses this object's server, so it must be stopped and joined before the members
    // go.
    m_server.stop();
    m_thread.join();
  }
  void answer(std::string body) {
    std::lock_guard lock(m_mutex);
    m_answer = std::move(body);
  }
  int questions() {
    std::lock_guard lock(m_mutex);
    return m_questions;
  }
  [[nodiscard]] std::uint16_t port() const { return m_port; }

private:
  std::uint16_t m_port = test::free_port();
  httplib::Server m_server;
  std::thread m_thread;
  std::mutex m_mutex;
  std::string m_answer = R"({"status":"stopped"})";
  int m_questions = 0;
};

TEST(ServiceWatch, TellsWhenTheServiceRuns) {
  Dashboard dashboard;
  std::atomic<int> told{0};
  // Declared last, so it is destroyed first, while the counter and the dashboard that it uses
  // still exist.
  ServiceWatch watch({dashboard.port(), 10ms, [] { return true; }}, [&] { ++told; });
  // A second question shows that the watch goes on after the answer "stopped".
  ASSERT_TRUE(test::eventually([&] { return dashboard.questions() >= 2; }, test::k_event_wait));
  EXPECT_EQ(told, 0) << "the service is stopped";
  dashboard.answer(R"({"status":"running"})");
  ASSERT_TRUE(test::eventually([&] { return told == 1; }, test::k_event_wait));
}

TEST(ServiceWatch, AsksNothingOfAPortThatOurDashboardDoesNotHold) {
  Dashboard dashboard;
  dashboard.answer(R"({"status":"running"})");
  std::atomic<int> looks{0};
  std::atomic<bool> told{false};
  {
    // The dashboard would answer "running", so only the predicate's false keeps the watch silent.
    // Five looks show that it kept turning and did not merely start late.
    ServiceWatch watch({dashboard.port(), 10ms,
                        [&] {
                          ++looks;
                          return false;
                        }},
                       [&] { told = true; });
    ASSERT_TRUE(test::eventually([&] { return looks >= 5; }, test::k_event_wait));
  }
  EXPECT_FALSE(told);
  // Counted at the dashboard itself: the port was not even asked, rather than asked and its answer
  // ignored.
  EXPECT_EQ(dashboard.questions(), 0);
}

} // namespace
} // namespace lumetra::desktop_lib
