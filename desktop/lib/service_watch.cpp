// Asking our dashboard whether the service runs.

#include "service_watch.hpp"

#include "common/json_document.hpp"
#include "net/http_client.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>

namespace lumetra::desktop_lib {
namespace {

// The answer is a small JSON object; anything longer is no answer of ours.
constexpr std::uint64_t k_max_answer_bytes = 64 * 1024;

// A failed request counts as not running, so the watch simply asks again after the interval.
bool service_runs(std::uint16_t port, const std::stop_token& stop) {
  net::HttpRequest request;
  request.url = fmt::format("http://127.0.0.1:{}/api/service", port);
  request.max_body_bytes = k_max_answer_bytes;
  request.deadline = k_service_question_bound;
  // No redirect is followed, so only the loopback address above can supply the answer.
  request.max_redirects = 0;
  request.stop = stop;
  const auto answer = net::http_get(request);
  return answer && reports_service_running(answer->status, answer->body);
}

} // namespace

bool reports_service_running(int status, std::string_view body) {
  if (status != 200) {
    return false;
  }
  const auto document = json::parse_document(body);
  if (!document || !document->is_object()) {
    return false;
  }
  const auto found = document->find("status");
  // The type test must come before get, which throws on a value that is not a string.
  return found != document->end() && found->is_string() && found->get<std::string>() == "running";
}

ServiceWatch::ServiceWatch(Settings settings, std::function<void()> on_running)
    : m_thread([settings = std::move(settings),
                on_running = std::move(on_running)](const std::stop_token& stop) {
        std::mutex mutex;
        std::condition_variable_any woken;
        while (!stop.stop_requested()) {
          // Ownership is asked first, so no request goes to a port held by another program;
          // without the callback every question is sent.
          if ((!settings.ours || settings.ours()) && service_runs(settings.dashboard_port, stop)) {
            on_running();
            return;
          }
          std::unique_lock lock(mutex);
          // The predicate is never true, so only the interval or a stop request ends this wait; a
          // plain sleep would delay the destructor.
          woken.wait_for(lock, stop, settings.interval, [] { return false; });
        }
      }) {}

// on_running may still be executing when this begins, so whatever it uses must live until the join
// returns.
ServiceWatch::~ServiceWatch() {
  m_thread.request_stop();
  if (m_thread.joinable()) {
    m_thread.join();
  }
}

} // namespace lumetra::desktop_lib
