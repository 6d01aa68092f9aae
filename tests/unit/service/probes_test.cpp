// The /healthz and /status probes against a small HTTP server on 127.0.0.1, the waits, and
// the running test that combines the pid file with the probe.
#include "service/probes.hpp"

#include "service/service_files.hpp"
#include "support/process.hpp"
#include "support/result_matchers.hpp"
#include "support/standin_runtime.hpp"

#include "platform/process.hpp"

#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace lumetra::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// One canned answer per path; `hold` keeps requests waiting until the server stops.
struct CannedAnswer {
  int status = 200;
  std::string body;
  bool hold = false;
};

// The runtime's two read-only endpoints, answering what a test sets.
class FakeRuntimeEndpoints {
public:
  // The routes are registered and the port is bound before the thread starts, so port() is valid
  // once the constructor returns and the handlers never change while requests run.
  FakeRuntimeEndpoints() {
    for (const char* path : {"/healthz", "/status"}) {
      // The path is captured by value because the loop variable is gone when a request arrives;
      // the pointer stays valid since it points to a string literal.
      m_server.Get(path, [this, path](const httplib::Request&, httplib::Response& response) {
        // next() locks the mutex and releases it before returning a copy. The branch below locks
        // the same mutex, which is not recursive, so holding it across both would deadlock.
        const CannedAnswer answer = next(path);
        if (answer.hold) {
          std::unique_lock lock(m_mutex);
          // The mutex is free during the wait, so other requests and the destructor can go on. The
          // predicate also covers a stop that was set before the wait began, and the 10 seconds
          // bound a request that nobody releases.
          m_released.wait_for(lock, 10s, [this] { return m_stopping; });
          return;
        }
        response.status = answer.status;
        response.set_content(answer.body, "application/json");
      });
    }
    m_port = static_cast<std::uint16_t>(m_server.bind_to_any_port("127.0.0.1"));
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
  }
  // The order matters: the flag is set under the lock and held requests are woken first, or the
  // join would wait for them until their 10 seconds are over. The join has to happen before
  // m_thread is destroyed, since destroying a joinable thread ends the program.
  ~FakeRuntimeEndpoints() {
    {
      std::lock_guard lock(m_mutex);
      m_stopping = true;
    }
    m_released.notify_all();
    m_server.stop();
    m_thread.join();
  }
  [[nodiscard]] std::uint16_t port() const { return m_port; }
  // The answer from now on; `first` answers come before it, one request each.
  void answer(const std::string& path, CannedAnswer always, std::vector<CannedAnswer> first = {}) {
    // Both entries change under one lock, so a request never sees the new answer with the old
    // queue. Leaving out `first` empties what an earlier call queued. The request count carries
    // on.
    std::lock_guard lock(m_mutex);
    m_always[path] = std::move(always);
    m_first[path] = std::move(first);
  }
  // Not const, because it locks the mutex and operator[] inserts a zero for a path nobody has
  // asked for.
  [[nodiscard]] int requests(const std::string& path) {
    std::lock_guard lock(m_mutex);
    return m_count[path];
  }

private:
  // Runs on the server's threads. It counts the request, then hands out the queued answers in
  // order and after them the lasting one. With three queued, requests 1 to 3 use them up and
  // request 4 gets the lasting answer.
  CannedAnswer next(const std::string& path) {
    std::lock_guard lock(m_mutex);
    ++m_count[path];
    auto& first = m_first[path];
    if (!first.empty()) {
      CannedAnswer answer = first.front();
      first.erase(first.begin());
      return answer;
    }
    // Looked up with find because operator[] would insert a default answer, which has status 200;
    // a path without an answer has to give 404.
    const auto found = m_always.find(path);
    return found == m_always.end() ? CannedAnswer{404, ""} : found->second;
  }

  httplib::Server m_server;
  std::thread m_thread;
  std::uint16_t m_port = 0;
  // Guards m_stopping and the three maps, which the test's thread and the server's threads share.
  std::mutex m_mutex;
  std::condition_variable m_released;
  bool m_stopping = false;
  std::map<std::string, CannedAnswer> m_always;
  std::map<std::string, std::vector<CannedAnswer>> m_first;
  // Counted when a request arrives, so a held request is included.
  std::map<std::string, int> m_count;
};

const std::string k_ready =
    R"({"status":"ready","product":"lumetra-mcp","runtime_version":"4.7.0","database_schema":3})";
const std::string k_starting =
    R"({"status":"starting","product":"lumetra-mcp","runtime_version":"4.7.0","database_schema":3})";

TEST(HealthProbeTest, JudgesStatusAndProductAndRefusesInvalidBodies) {
  FakeRuntimeEndpoints runtime;
  // A row expects one of three outcomes: an error when `fault` has text, a success holding a
  // snapshot when `healthy` is true, and a success holding nothing otherwise. A well-formed body
  // that is not ready is therefore no error, and neither is a 503 or 404.
  const struct {
    const char* name;
    CannedAnswer answer;
    bool healthy;
    std::string fault; // an error whose cause holds this text
  } cases[] = {
      {"ready", {200, k_ready}, true, ""},
      {"any 2xx", {201, k_ready}, true, ""},
      {"2xx without a body", {204, k_ready}, false, "invalid /healthz response: "},
      {"ready with extra keys",
       {200, R"({"extra":[1],"status":"ready","product":"lumetra-mcp",
         "runtime_version":"0.1","database_schema":0})"},
       true,
       ""},
      {"starting", {200, k_starting}, false, ""},
      {"status in other case",
       {200, R"({"status":"Ready","product":"lumetra-mcp",
         "runtime_version":"4.7.0","database_schema":3})"},
       false,
       ""},
      {"another product",
       {200, R"({"status":"ready","product":"other",
         "runtime_version":"4.7.0","database_schema":3})"},
       false,
       ""},
      {"503 with a ready body", {503, k_ready}, false, ""},
      {"404", {404, "not found"}, false, ""},
      {"not JSON", {200, "<html>"}, false, "invalid /healthz response: "},
      {"missing schema",
       {200, R"({"status":"ready","product":"lumetra-mcp","runtime_version":"1"})"},
       false,
       "missing field `database_schema`"},
      {"negative schema",
       {200, R"({"status":"ready","product":"lumetra-mcp",
         "runtime_version":"1","database_schema":-1})"},
       false,
       "invalid value"},
      {"fractional schema",
       {200, R"({"status":"ready","product":"lumetra-mcp",
         "runtime_version":"1","database_schema":1.5})"},
       false,
       "invalid type"},
      {"repeated key",
       {200, R"({"status":"starting","status":"ready","product":"lumetra-mcp",
         "runtime_version":"1","database_schema":1})"},
       false,
       "duplicate field `status`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime.answer("/healthz", c.answer);
    const auto probed = service::probe_health(runtime.port());
    // The matcher looks for the detailed cause, while message() below has to be the bare outer
    // text, without the colon and the cause.
    if (!c.fault.empty()) {
      EXPECT_THAT(probed, failed_with(HasSubstr(c.fault)));
      // The expectation above does not stop the test, so error() is read only when there is an
      // error.
      if (!probed) {
        EXPECT_EQ(probed.error().message(), "invalid /healthz response");
      }
      continue;
    }
    ASSERT_THAT(probed, succeeded());
    EXPECT_EQ(probed->has_value(), c.healthy);
  }
  // The last row left an invalid body in place, so the good answer is set again before the fields
  // are compared.
  runtime.answer("/healthz", {200, k_ready});
  const auto healthy = service::probe_health(runtime.port());
  ASSERT_THAT(healthy, succeeded());
  // The first star opens the Result and the second the optional inside it.
  EXPECT_EQ(**healthy, (service::HealthSnapshot{"ready", "lumetra-mcp", "4.7.0", 3}));
}

TEST(HealthProbeTest, NothingListeningAndASilentRuntimeAreNotHealthyWithinTheLimit) {
  // A refused connection counts as an answer, namely not healthy, and not as an error.
  const auto closed = service::probe_health(free_port());
  ASSERT_THAT(closed, succeeded());
  EXPECT_FALSE(closed->has_value());

  FakeRuntimeEndpoints runtime;
  // The request is accepted but stays unanswered for up to 10 seconds, longer than the probe is
  // allowed to wait.
  runtime.answer("/healthz", {.hold = true});
  const auto started = Clock::now();
  const auto silent = service::probe_health(runtime.port());
  const auto took = Clock::now() - started;
  ASSERT_THAT(silent, succeeded());
  EXPECT_FALSE(silent->has_value());
  // The lower bound shows that the probe really waited for an answer, and the upper one that its
  // own limit ended the wait and not the server's 10 seconds.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 4s);
}

TEST(AppStatusProbeTest, ReadsTheSnapshotKeepsDetailsAndJudgesTheProduct) {
  FakeRuntimeEndpoints runtime;
  // The members of `details` are deliberately out of alphabetical order (z, repos, m, and b before
  // a), so sorting them anywhere on the way would show. `other` is an unknown member the probe has
  // to accept.
  runtime.answer("/status", {200, R"({"schema_version":1,"product":"lumetra-mcp",
    "runtime_version":"4.7.0","status":"ok","summary":"2 repos","uptime_ms":1500,
    "details":{"z":null,"repos":[{"repo_id":"a","chunk_count":7}],"m":{"b":1,"a":2}},"other":true})"});
  auto full = service::probe_app_status(runtime.port());
  ASSERT_THAT(full, succeeded());
  ASSERT_TRUE(full->has_value());
  EXPECT_EQ((*full)->schema_version, 1u);
  EXPECT_EQ((*full)->summary, "2 repos");
  EXPECT_EQ((*full)->uptime_ms, 1500u);
  // Kept as sent, member order included, into the `status --json` document.
  constexpr std::string_view sent_details =
      R"({"z":null,"repos":[{"repo_id":"a","chunk_count":7}],"m":{"b":1,"a":2}})";
  EXPECT_EQ((*full)->details.dump(), sent_details);
  const auto document = service::status_report_json({.app = **full});
  ASSERT_THAT(document, succeeded());
  // Parsed as ordered_json because plain nlohmann::json sorts object members, which would hide or
  // cause a change of order.
  EXPECT_EQ(nlohmann::ordered_json::parse(*document)["app"]["details"].dump(), sent_details);

  const struct {
    const char* name;
    std::string body;
    bool accepted;
    std::string fault;
  } cases[] = {
      {"optional members absent",
       R"({"schema_version":1,"product":"lumetra-mcp","runtime_version":"1","status":"s","summary":""})",
       true, ""},
      {"optional members null",
       R"({"schema_version":1,"product":"lumetra-mcp","runtime_version":"1","status":"s",
         "summary":"","uptime_ms":null,"details":null})",
       true, ""},
      {"another product",
       R"({"schema_version":1,"product":"x","runtime_version":"1","status":"s","summary":""})",
       false, ""},
      {"missing summary",
       R"({"schema_version":1,"product":"lumetra-mcp","runtime_version":"1","status":"s"})", false,
       "missing field `summary`"},
      {"schema beyond 32 bits",
       R"({"schema_version":4294967296,"product":"lumetra-mcp","runtime_version":"1",
         "status":"s","summary":""})",
       false, "invalid value"},
      {"negative uptime",
       R"({"schema_version":1,"product":"lumetra-mcp","runtime_version":"1","status":"s",
         "summary":"","uptime_ms":-1})",
       false, "invalid value"},
      {"repeated details",
       R"({"schema_version":1,"product":"lumetra-mcp","runtime_version":"1","status":"s",
         "summary":"","details":1,"details":2})",
       false, "duplicate field `details`"},
  };
  // Each body is sent with status 200, so only its content decides the outcome. Another product is
  // a success without a snapshot, while a missing, repeated or out-of-range member is an error.
  // 4294967296 is 2^32, one more than a 32-bit schema version can hold.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime.answer("/status", {200, c.body});
    const auto probed = service::probe_app_status(runtime.port());
    if (!c.fault.empty()) {
      EXPECT_THAT(probed, failed_with(HasSubstr(c.fault)));
      if (!probed) {
        EXPECT_EQ(probed.error().message(), "invalid /status response");
      }
      continue;
    }
    ASSERT_THAT(probed, succeeded());
    // Fatal, because the lines below open the optional when the row is accepted.
    ASSERT_EQ(probed->has_value(), c.accepted);
    if (c.accepted) {
      // The accepted rows leave these members out or send them as null, and both have to read the
      // same.
      EXPECT_FALSE((*probed)->uptime_ms.has_value());
      EXPECT_TRUE((*probed)->details.is_null());
    }
  }
  // The body lacks every required member, yet this is no error: the status rules it out before the
  // body is judged.
  runtime.answer("/status", {500, "{}"});
  const auto failing = service::probe_app_status(runtime.port());
  ASSERT_THAT(failing, succeeded());
  EXPECT_FALSE(failing->has_value());
}

TEST(WaitForHealthTest, PollsUntilReadyAndStopsAtOnceOnAnInvalidBody) {
  FakeRuntimeEndpoints runtime;
  // Three answers that are not ready, one of them a 503 with an empty body, and then the ready
  // one: exactly four requests, so polling stops at the first success.
  runtime.answer("/healthz", {200, k_ready}, {{200, k_starting}, {503, ""}, {200, k_starting}});
  EXPECT_THAT(service::wait_for_health(runtime.port(), 10s), succeeded());
  EXPECT_EQ(runtime.requests("/healthz"), 4);

  // One starting answer comes first, so the invalid body is met while polling and not on the first
  // request.
  runtime.answer("/healthz", {200, "{"}, {{200, k_starting}});
  const auto started = Clock::now();
  EXPECT_THAT(service::wait_for_health(runtime.port(), 30s),
              failed_with(HasSubstr("invalid /healthz response: ")));
  // Far below the 30 seconds allowed, which shows that an invalid body ends the wait instead of
  // being retried.
  EXPECT_LT(Clock::now() - started, 5s);
}

TEST(WaitForHealthTest, GivesUpAtTheDeadlineNamingPortAndSeconds) {
  FakeRuntimeEndpoints runtime;
  runtime.answer("/healthz", {200, k_starting});
  const auto started = Clock::now();
  EXPECT_THAT(
      service::wait_for_health(runtime.port(), 2s),
      failed_with(fmt::format("Lumetra MCP did not become healthy on port {} within 2 seconds",
                              runtime.port())));
  // The wait must not give up early, even though every answer until then was a valid "starting".
  EXPECT_GE(Clock::now() - started, 2s);
  // It kept polling; how often depends on the machine's load, so only more than once.
  EXPECT_GE(runtime.requests("/healthz"), 2);
}

TEST(WaitForExitTest, WaitsForTheHeldProcessAndReportsWhetherItWent) {
  // Sleeps longer than the waits below take together, so only the kill can end it in time.
  auto child = platform::Child::spawn({.program = "/bin/sleep",
                                       .args = {"20"},
                                       .environment = platform::current_environment(),
                                       .input = platform::ChildStream::null()});
  ASSERT_THAT(child, succeeded());
  // Opened while the child is alive, because it is still used after the child has been reaped.
  const auto held = platform::ProcessHandle::open(child->pid());
  ASSERT_TRUE(held.has_value());
  const auto started = Clock::now();
  EXPECT_FALSE(service::wait_for_exit(*held, 400ms));
  EXPECT_GE(Clock::now() - started, 900ms); // the deadline and the final half second

  // The kill comes 300ms into the second wait, so that wait has to notice an exit that happens
  // while it runs. The lambda refers to `child`, which therefore has to outlive the thread.
  std::thread killer([&] {
    std::this_thread::sleep_for(300ms);
    (void)child->kill_group();
  });
  const auto before_kill = Clock::now();
  // Not fatal on purpose: returning before the join would destroy a joinable thread and end the
  // whole test program.
  EXPECT_TRUE(service::wait_for_exit(*held, 10s));
  EXPECT_LT(Clock::now() - before_kill, 3s);
  killer.join();
  (void)child->finish();
  // Ended and reaped: the handle still names it, and it is gone at once.
  const auto after = Clock::now();
  EXPECT_TRUE(service::wait_for_exit(*held, 5s));
  EXPECT_LT(Clock::now() - after, 1s);
}

} // namespace
} // namespace lumetra::test
