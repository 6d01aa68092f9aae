#pragma once
// The HTTP/1 transport of the dashboard: cpp-httplib listening on 127.0.0.1 alone, handing
// every request to the `Router` with its raw request target.
//
// The socket takes SO_REUSEADDR and nothing more, so a second server can never share the
// port; it sends without Nagle's delay and queues up to `k_listen_backlog` connections not
// yet accepted. Requests run on a pool of `k_worker_threads` threads, enough that idle keep-alive
// connections (each holds a thread while it waits) cannot leave a new request waiting, and
// bodies over `k_max_body_bytes` are refused with 413.

#include "common/error.hpp"
#include "dashboard/router.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace lumetra::dashboard {

inline constexpr std::size_t k_worker_threads = 96;
inline constexpr std::size_t k_max_body_bytes = 1024 * 1024;
// Connections the system completes and queues before the server accepts them.
inline constexpr int k_listen_backlog = 128;

class Server {
public:
  // Binds 127.0.0.1:`port` (0: a port the system picks). Error: "failed to bind
  // 127.0.0.1:<port>" with the OS error under it.
  [[nodiscard]] static Result<std::unique_ptr<Server>> bind(std::uint16_t port);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // The port the socket is bound to.
  [[nodiscard]] std::uint16_t port() const { return m_port; }

  // Serves until `stop`; blocks the calling thread. Errors: "failed to start async runtime"
  // when the worker threads cannot be started, "dashboard server error" when accepting
  // connections fails.
  [[nodiscard]] Status serve(const Router& router);
  // True while `serve` accepts connections.
  [[nodiscard]] bool running() const;
  // Ends `serve` from another thread once it runs (see `running`).
  void stop();

private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl, std::uint16_t port);

  std::unique_ptr<Impl> m_impl;
  std::uint16_t m_port = 0;
};

} // namespace lumetra::dashboard
