#pragma once
// The HTTP/1 transport of the dashboard: Boost.Beast on Asio, listening on 127.0.0.1 alone and
// handing every request to the `Router` with its raw request target.
//
// Connections are served by a few event-driven threads (`k_io_threads`) that read heads and
// bodies and write answers, each connection by one of them in turn; a connection that is
// idle, slow or refused holds no thread. What the router answers from memory (the guards'
// refusals, identity, the page's files) is answered on those threads; every other handler runs on a
// pool of `k_worker_threads`, where it may block. Every connection is held to its limits while it
// is read:
//   - between requests it may stay idle for `ServerLimits::idle`, then it is closed;
//   - a request head must arrive whole within `ServerLimits::head` of its first byte, and its
//     body within another `ServerLimits::head`; sizes and framing are held to the limits of
//     the `RequestReader` (431, 413, 400, 501);
//   - the Host and cross-site guards judge the head before any body is read;
//   - "Expect: 100-continue" is answered with "100 Continue" for HTTP/1.1 clients alone;
// and a refused request (403, 413, 431, 400, 501) is answered with "Connection: close" and its
// connection closed once the answer has left. What a connection's work throws (reading,
// parsing, routing, answering) is logged once and closes that connection; the others go on.
//
// The listening socket takes SO_REUSEADDR and nothing more, so a second server can never
// share the port; it queues up to `k_listen_backlog` connections not yet accepted, and
// answers leave without Nagle's delay.

#include "common/error.hpp"
#include "dashboard/request_reader.hpp"
#include "dashboard/router.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace lumetra::dashboard {

inline constexpr std::size_t k_io_threads = 4;
inline constexpr std::size_t k_worker_threads = 32;
// Connections the system completes and queues before the server accepts them.
inline constexpr int k_listen_backlog = 128;

// How long a connection may take; tests shorten them.
struct ServerLimits {
  std::chrono::milliseconds idle{5000};  // a kept-alive connection between requests
  std::chrono::milliseconds head{10000}; // a request head, from its first byte; then its body
};

// Where the server writes what it notices, one line (without its line end) a call: a
// connection it closed because its work threw. Called from any of its threads.
using ServerLog = std::function<void(std::string_view line)>;

class Server {
public:
  // Binds 127.0.0.1:`port` (0: a port the system picks). Error: "failed to bind
  // 127.0.0.1:<port>" with the OS error under it.
  [[nodiscard]] static Result<std::unique_ptr<Server>> bind(std::uint16_t port,
                                                            ServerLimits limits = {});

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // The port the socket is bound to.
  [[nodiscard]] std::uint16_t port() const { return m_port; }

  // Serves until `stop`; blocks the calling thread, and returns once every handler that was
  // running has ended. Errors: "failed to start async runtime" when the threads cannot be
  // started, "dashboard server error" when serving fails.
  [[nodiscard]] Status serve(const Router& router, ServerLog log = {});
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
