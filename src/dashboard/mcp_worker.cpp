/*
 * Passes calls from request threads to one worker thread and brings the results back. `call`
 * queues a shared `Job` and waits on its future; `run` takes jobs in order of arrival and fulfils
 * each promise, mostly with what `call_client` returns. The mutex guards the queue alone: the
 * client is touched only on the worker thread and needs no lock.
 */
#include "dashboard/mcp_worker.hpp"

#include <fmt/format.h>

#include <exception>
#include <future>
#include <string>
#include <utility>

namespace lumetra::dashboard {

using nlohmann::json;

struct McpWorker::Job {
  std::string tool;
  json arguments;
  Clock::time_point deadline;
  std::promise<Result<json>> result;
};

namespace {

Error timed_out(std::chrono::milliseconds timeout) {
  return service::McpCallError{service::McpCallError::Timeout{fmt::format(
                                   "no answer within {}", service::format_timeout(timeout))}}
      .to_error();
}

} // namespace

// The thread starts in the initializer list, so `m_thread` must stay the last member declared:
// `run` uses the queue, mutex and condition variable at once.
McpWorker::McpWorker(PortQuery runtime_port, std::chrono::milliseconds timeout,
                     std::size_t queue_limit)
    : m_runtime_port(std::move(runtime_port)), m_timeout(timeout), m_queue_limit(queue_limit),
      m_thread([this](const std::stop_token& stop) { run(stop); }) {}

McpWorker::~McpWorker() {
  m_thread.request_stop();
  m_thread.join();
  for (const auto& job : m_queue) {
    job->result.set_value(std::unexpected(Error("the dashboard is stopping")));
  }
}

Result<json> McpWorker::call(std::string_view tool, const json& arguments,
                             Clock::time_point received) {
  // Shared, because a caller that times out leaves while the queue or the worker still holds the
  // job. With a 30 s timeout and a request received 5 s ago, 25 s remain.
  auto job = std::make_shared<Job>(Job{.tool = std::string(tool),
                                       .arguments = arguments,
                                       .deadline = received + m_timeout,
                                       .result = {}});
  std::future<Result<json>> result = job->result.get_future();
  {
    const std::scoped_lock lock(m_mutex);
    // Checked under the same lock as the push, so callers at once cannot overshoot the limit. The
    // running job is already popped and does not count; an expired one counts until the worker
    // reaches it.
    if (m_queue.size() >= m_queue_limit) {
      return std::unexpected(Error::typed(McpBusy{}, "runtime calls are queued to their limit"));
    }
    m_queue.push_back(job);
  }
  m_wake.notify_one();
  if (result.wait_until(job->deadline) != std::future_status::ready) {
    return std::unexpected(timed_out(m_timeout));
  }
  return result.get();
}

void McpWorker::run(const std::stop_token& stop) {
  while (true) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(m_mutex);
      if (!m_wake.wait(lock, stop, [this] { return !m_queue.empty(); })) {
        return;
      }
      job = std::move(m_queue.front());
      m_queue.pop_front();
    }
    // Its caller has given up: nobody waits for this call any more.
    if (Clock::now() >= job->deadline) {
      job->result.set_value(std::unexpected(timed_out(m_timeout)));
      continue;
    }
    job->result.set_value(call_client(*job));
  }
}

Result<json> McpWorker::call_client(const Job& job) {
  // An exception leaving the thread function would end the whole process.
  try {
    const std::optional<std::uint16_t> port = m_runtime_port();
    if (!port) {
      return std::unexpected(
          service::McpCallError{service::McpCallError::Unreachable{"no service runs"}}.to_error());
    }
    if (!m_client || m_client->port() != *port) {
      m_client.emplace(*port, m_timeout);
    }
    return m_client->call(job.tool, job.arguments);
  } catch (const std::exception& e) {
    return std::unexpected(Error(fmt::format("dashboard worker thread panicked: {}", e.what())));
  } catch (...) {
    return std::unexpected(Error("dashboard worker thread panicked: unknown exception"));
  }
}

} // namespace lumetra::dashboard
