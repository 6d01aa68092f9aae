#pragma once
// The dashboard's one MCP client and the thread that alone calls it: runtime calls are queued
// to it and run one at a time, so a slow or stalled runtime holds this thread and the
// requests that wait for it, never the server's other threads.
//
// Each call has a deadline: the client's timeout counted from when its request arrived, the
// time in the queue included. A caller waits for its call's result until then and then fails
// with a timeout, so calls that queued behind a stalled one end together, at their own
// deadlines, not one after another. A call still queued at its deadline is dropped unrun; one
// that has started runs to its end (bounded by the client's timeout for each exchange) and
// its result is dropped. At most `k_mcp_queue_limit` calls wait; one more fails at once as
// `McpBusy`.
//
// The runtime's port is asked at each call (`PortQuery`), so a service that moved to another
// port is reached there; the client, with its session, is made again when the port changes.
// Where there is no runtime to reach, the call fails unsent.

#include "common/error.hpp"
#include "service/mcp_client.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

namespace lumetra::dashboard {

inline constexpr std::size_t k_mcp_queue_limit = 16;

// The typed cause of a call refused because the queue was full.
struct McpBusy {
  bool operator==(const McpBusy&) const = default;
};

// The port the runtime is reached on now; none while no service runs.
using PortQuery = std::function<std::optional<std::uint16_t>()>;

class McpWorker {
public:
  using Clock = std::chrono::steady_clock;

  McpWorker(PortQuery runtime_port, std::chrono::milliseconds timeout,
            std::size_t queue_limit = k_mcp_queue_limit);
  McpWorker(const McpWorker&) = delete;
  McpWorker& operator=(const McpWorker&) = delete;
  // Ends the thread after the call it runs, if any; queued calls fail.
  ~McpWorker();

  // Runs `tool` with `arguments` on the worker thread for a request that arrived at
  // `received`, and waits for its result until the deadline. Errors: those of
  // `McpClient::call`; `McpCallError::Unreachable` "no service runs" while there is no
  // runtime to reach; `McpCallError::Timeout` "no answer within <timeout>" at the
  // deadline; `McpBusy` "runtime calls are queued to their limit" when the queue is full;
  // "dashboard worker thread panicked: <what>" when the call threw.
  [[nodiscard]] Result<nlohmann::json> call(std::string_view tool, const nlohmann::json& arguments,
                                            Clock::time_point received);

  [[nodiscard]] std::chrono::milliseconds timeout() const { return m_timeout; }

private:
  struct Job;
  void run(const std::stop_token& stop);
  [[nodiscard]] Result<nlohmann::json> call_client(const Job& job);

  PortQuery m_runtime_port;
  std::optional<service::McpClient> m_client; // of the port of the last call
  std::chrono::milliseconds m_timeout;
  std::size_t m_queue_limit;
  std::mutex m_mutex;
  std::condition_variable_any m_wake;
  std::deque<std::shared_ptr<Job>> m_queue;
  std::jthread m_thread;
};

} // namespace lumetra::dashboard
