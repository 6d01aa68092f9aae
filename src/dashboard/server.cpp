#include "dashboard/server.hpp"

#include "common/display_text.hpp"
#include "dashboard/request_reader.hpp"
#include "platform/memory.hpp"
#include "platform/ownership.hpp"
#include "platform/socket.hpp"

#include <fmt/format.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <exception>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

namespace lumetra::dashboard {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// How long a closing connection goes on taking in what the client still sends, so that the
// answer before it is not lost to a reset.
constexpr std::chrono::seconds k_linger{2};
// How long the acceptor waits after the system refused a connection (out of descriptors).
constexpr std::chrono::milliseconds k_accept_pause{50};
// From this size on a block is mapped on its own: a body and its copies are such blocks.
constexpr std::size_t k_large_block_bytes = 128 * 1024;

// The answer of a request that the transport refuses for its framing or its size, or (503)
// because the bodies of other connections hold all the room there is.
Answer transport_refusal(int status) {
  switch (status) {
  case 413:
    return error_answer(413, "body_too_large",
                        "The request's body is larger than the dashboard takes (1 MiB).");
  case 431:
    return error_answer(431, "head_too_large",
                        "The request's header fields are larger than the dashboard takes.");
  case 501:
    return error_answer(501, "unsupported_encoding",
                        "The request's body is sent in an encoding the dashboard does not read.");
  case 503: {
    Answer busy = error_answer(503, "dashboard_busy",
                               "The dashboard is busy taking in other requests. Try again in a "
                               "moment.");
    busy.retry_after = "1";
    return busy;
  }
  default:
    return error_answer(status, "bad_request", "The dashboard could not read the request.");
  }
}

// One line in the log for a connection closed because its work threw `what`.
void log_failure(const ServerLog& log, std::string_view what) {
  if (log) {
    log(fmt::format("dashboard: closed a connection after an internal error: {}",
                    escaped_for_display(what)));
  }
}

// Whether the kernel names this user as the holder of the connection's other end: asked once,
// when it is accepted.
bool from_this_user(const tcp::socket& socket) {
  error_code local_ec;
  error_code remote_ec;
  const tcp::endpoint local = socket.local_endpoint(local_ec);
  const tcp::endpoint remote = socket.remote_endpoint(remote_ec);
  if (local_ec || remote_ec) {
    return false;
  }
  return platform::is_this_users(platform::connection_peer_owner(
      {local.address().to_string(), local.port()}, {remote.address().to_string(), remote.port()}));
}

// Runs `io` until `stop`; what a step throws past its connection is logged, and the context
// goes on with the others.
void run_until_stopped(asio::io_context& io, const ServerLog& log) {
  while (true) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      log_failure(log, e.what());
    } catch (...) {
      log_failure(log, "an unknown exception");
    }
  }
}

// One connection: idle wait, head, guards, body, answer; again while it is kept alive. Every
// step runs on the connection's own io thread; a handler that may block runs on the workers
// and hands its answer back to that thread.
class Session : public std::enable_shared_from_this<Session> {
public:
  Session(tcp::socket socket, const Router& router, asio::thread_pool& workers, BodyBudget& bodies,
          const ServerLimits& limits, const ServerLog& log)
      : m_stream(std::move(socket)), m_router(router), m_workers(workers), m_bodies(bodies),
        m_limits(limits), m_log(log) {}

  void start() {
    m_from_this_user = from_this_user(m_stream.socket());
    wait_for_request();
  }

private:
  // Runs one step of the connection's work; what it throws ends this connection alone.
  template <class Step> void guarded(Step&& step) {
    try {
      std::forward<Step>(step)();
    } catch (const std::exception& e) {
      log_failure(m_log, e.what());
      close();
    } catch (...) {
      log_failure(m_log, "an unknown exception");
      close();
    }
  }

  // Sets the deadline of what is read from now on: the stream's timer ends a read that
  // waits past it, and `read_more` a read that completes after it.
  void read_until(Clock::time_point deadline) {
    m_deadline = deadline;
    m_stream.expires_at(deadline);
  }

  // Reads what the connection sends next, then goes on with `then` (a member step). A read
  // that finds bytes waiting completes at once and may cancel a timer that has just expired,
  // so the deadline is checked here as well: a busy server must not let a slow head through.
  void read_more(void (Session::*then)()) {
    const std::span<char> room = m_reader.prepare();
    m_stream.async_read_some(asio::buffer(room.data(), room.size()),
                             [self = shared_from_this(), then](error_code ec, std::size_t n) {
                               self->guarded([&] {
                                 if (ec || Clock::now() >= self->m_deadline) {
                                   // Gone, or too slow: nothing to answer.
                                   self->close();
                                   return;
                                 }
                                 self->m_reader.commit(n);
                                 ((*self).*then)();
                               });
                             });
  }

  // Between requests the connection may be idle for a short while; the head's own deadline
  // starts with its first byte.
  void wait_for_request() {
    m_reader.start();
    if (m_reader.buffered() > 0) {
      start_head();
      return;
    }
    read_until(Clock::now() + m_limits.idle);
    read_more(&Session::start_head);
  }

  void start_head() {
    read_until(Clock::now() + m_limits.head);
    read_head();
  }

  // Goes on after a step of the reader: more bytes, then `again`; the refusal; or `done`.
  void go_on(ReadStep step, void (Session::*again)(), void (Session::*done)()) {
    switch (step) {
    case ReadStep::NeedMore:
      read_more(again);
      return;
    case ReadStep::Refused:
      answer_status(m_reader.refusal());
      return;
    case ReadStep::Done:
      (this->*done)();
      return;
    }
  }

  void read_head() { go_on(m_reader.read_head(), &Session::read_head, &Session::on_head); }

  void on_head() {
    m_keep_alive = m_reader.keep_alive();
    m_reader.request().from_this_user = m_from_this_user;
    if (auto refused = m_router.refusal(m_reader.request())) {
      m_keep_alive = false;
      answer(Reply(*std::move(refused)));
      return;
    }
    switch (m_reader.allow_body(m_bodies)) {
    case ReadStep::Done:
      dispatch();
      return;
    case ReadStep::Refused:
      answer_status(m_reader.refusal());
      return;
    case ReadStep::NeedMore:
      break;
    }
    read_until(Clock::now() + m_limits.head);
    if (!m_reader.expects_continue()) {
      read_body();
      return;
    }
    auto proceed = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
    http::async_write(m_stream, *proceed,
                      [self = shared_from_this(), proceed](error_code write_ec, std::size_t) {
                        self->guarded([&] {
                          if (write_ec) {
                            self->close();
                            return;
                          }
                          self->read_body();
                        });
                      });
  }

  void read_body() { go_on(m_reader.read_body(), &Session::read_body, &Session::dispatch); }

  void dispatch() {
    Routed routed = m_router.route(m_reader.request());
    // The handler has its own copy of the body, if it needs one.
    m_reader.drop_body();
    if (auto* reply = std::get_if<Reply>(&routed)) {
      answer(std::move(*reply));
      return;
    }
    asio::post(m_workers, [self = shared_from_this(),
                           call = std::get<HandlerCall>(std::move(routed))]() mutable {
      Reply reply = run_guarded(self->m_router, call);
      // The request's copies are freed before its body's room is given back.
      call = HandlerCall{};
      asio::post(self->m_stream.get_executor(), [self, reply = std::move(reply)]() mutable {
        self->guarded([&] { self->answer(std::move(reply)); });
      });
    });
  }

  static Reply run_guarded(const Router& router, const HandlerCall& call) {
    try {
      return router.run(call);
    } catch (const std::exception&) {
      return error_answer(500, "internal_error", "The dashboard failed to answer the request.");
    }
  }

  // An answer of the transport itself, after which the connection closes.
  void answer_status(int status) {
    m_keep_alive = false;
    answer(Reply(transport_refusal(status)));
  }

  void answer(Reply reply) {
    // The bytes of a handler's answer live with the write; embedded ones with the program.
    auto owner = std::make_shared<Reply>(std::move(reply));
    const auto [status, content_type, body] = std::visit(
        [](const auto& a) {
          return std::tuple<int, std::string_view, std::string_view>(a.status, a.content_type,
                                                                     a.body);
        },
        *owner);
    auto message = std::make_shared<http::response<http::span_body<const char>>>();
    message->result(static_cast<unsigned>(status));
    for (const auto& [name, value] : k_security_headers) {
      message->set(name, value);
    }
    const auto* built = std::get_if<Answer>(owner.get());
    if (built != nullptr) {
      for (const auto& [name, value] : k_api_headers) {
        message->set(name, value);
      }
    }
    if (!body.empty() || !content_type.empty()) {
      message->set(http::field::content_type, content_type);
    }
    if (built != nullptr && !built->allow.empty()) {
      message->set(http::field::allow, built->allow);
    }
    if (built != nullptr && !built->retry_after.empty()) {
      message->set(http::field::retry_after, built->retry_after);
    }
    if (built != nullptr) {
      for (const auto& [name, value] : built->fields) {
        message->set(name, value);
      }
    }
    message->keep_alive(m_keep_alive);
    message->content_length(body.size());
    if (m_reader.request().method != "HEAD") {
      message->body() = {body.data(), body.size()};
    }
    m_stream.expires_after(m_limits.head);
    http::async_write(m_stream, *message,
                      [self = shared_from_this(), message, owner](error_code ec, std::size_t) {
                        self->guarded([&] {
                          if (ec) {
                            self->close();
                          } else if (self->m_keep_alive) {
                            self->wait_for_request();
                          } else {
                            self->linger();
                          }
                        });
                      });
  }

  // Ends the sending side and takes in what the client still sends, briefly, before closing.
  void linger() {
    // Nothing more is read for a request: its body's room goes back now.
    m_reader.start();
    error_code ignored;
    m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    m_stream.expires_after(k_linger);
    keep_lingering(std::make_shared<Discarded>());
  }

  // What the client still sends while the connection closes, read and dropped.
  using Discarded = std::array<char, 16384>;

  void keep_lingering(const std::shared_ptr<Discarded>& discarded) {
    m_stream.async_read_some(asio::buffer(*discarded),
                             [self = shared_from_this(), discarded](error_code ec, std::size_t) {
                               if (ec) {
                                 self->close();
                                 return;
                               }
                               self->keep_lingering(discarded);
                             });
  }

  void close() {
    error_code ignored;
    m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    m_stream.close();
  }

  beast::tcp_stream m_stream;
  Clock::time_point m_deadline;
  RequestReader m_reader;
  bool m_keep_alive = true;
  bool m_from_this_user = false;
  const Router& m_router;
  asio::thread_pool& m_workers;
  BodyBudget& m_bodies;
  const ServerLimits& m_limits;
  const ServerLog& m_log;
};

} // namespace

// Each io thread runs a context of its own, and a connection lives on one of them for its
// whole life: its steps need no strand, and the threads share no queue.
struct Server::Impl {
  explicit Impl(ServerLimits limits_in)
      : ios(make_contexts()), acceptor(*ios.front()), accept_pause(*ios.front()),
        limits(limits_in) {}

  static std::vector<std::unique_ptr<asio::io_context>> make_contexts() {
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    for (std::size_t i = 0; i < k_io_threads; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
    }
    return contexts;
  }

  // The context of the next connection, in turn.
  asio::io_context& next_context() { return *ios[next_io++ % ios.size()]; }

  void accept(const Router& router, asio::thread_pool& workers) {
    acceptor.async_accept(next_context(), [this, &router, &workers](error_code ec,
                                                                    tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
        return;
      }
      if (ec) {
        // Out of descriptors, or a connection that ended before it was taken: try again
        // shortly; the listen queue holds the others.
        accept_pause.expires_after(k_accept_pause);
        accept_pause.async_wait([this, &router, &workers](error_code) { accept(router, workers); });
        return;
      }
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<Session>(std::move(socket), router, workers, bodies, limits, log)->start();
      accept(router, workers);
    });
  }

  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::size_t next_io = 0; // touched by the acceptor's handlers alone
  tcp::acceptor acceptor;
  asio::steady_timer accept_pause;
  ServerLimits limits;
  BodyBudget bodies;
  ServerLog log; // set by `serve` before any connection is accepted
  std::atomic<bool> serving = false;
};

Server::Server(std::unique_ptr<Impl> impl, std::uint16_t port)
    : m_impl(std::move(impl)), m_port(port) {}

Server::~Server() {
  stop();
}

Result<std::unique_ptr<Server>> Server::bind(std::uint16_t port, ServerLimits limits) {
  auto impl = std::make_unique<Impl>(limits);
  tcp::acceptor& acceptor = impl->acceptor;
  const auto failed = [port](std::error_code code) {
    return fail(Error::os(code).context(fmt::format("failed to bind 127.0.0.1:{}", port)));
  };
  error_code ec;
  if (acceptor.open(tcp::v4(), ec); ec) {
    return failed(ec);
  }
  LUMETRA_TRY(with_context(platform::allow_address_reuse(acceptor.native_handle()),
                           fmt::format("failed to bind 127.0.0.1:{}", port)));
  if (acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec); ec) {
    return failed(ec);
  }
  if (acceptor.listen(k_listen_backlog, ec); ec) {
    return fail(Error::os(ec).context(fmt::format("failed to listen on 127.0.0.1:{}", port)));
  }
  const std::uint16_t bound = acceptor.local_endpoint().port();
  return std::unique_ptr<Server>(new Server(std::move(impl), bound));
}

Status Server::serve(const Router& router, ServerLog log) {
  Impl& impl = *m_impl;
  impl.log = std::move(log);
  // Bodies and their copies are large blocks: each goes back to the system when freed, so
  // a burst of them leaves nothing resident behind.
  platform::map_large_blocks_apart(k_large_block_bytes);
  try {
    asio::thread_pool workers(k_worker_threads);
    impl.accept(router, workers);
    std::vector<std::jthread> threads;
    for (std::size_t i = 1; i < impl.ios.size(); ++i) {
      threads.emplace_back([&io = *impl.ios[i], &log = impl.log] {
        // Kept running while it has no connection; `stop` ends it all the same.
        const auto idle = asio::make_work_guard(io);
        run_until_stopped(io, log);
      });
    }
    impl.serving = true;
    run_until_stopped(*impl.ios.front(), impl.log);
    impl.serving = false;
    threads.clear();
    // Handlers still running end before their router may go.
    workers.join();
  } catch (const std::system_error& e) {
    impl.serving = false;
    return fail(Error::os(e.code()).context("failed to start async runtime"));
  } catch (const std::exception& e) {
    impl.serving = false;
    return fail(Error(e.what()).context("dashboard server error"));
  }
  return {};
}

bool Server::running() const {
  return m_impl->serving;
}

void Server::stop() {
  for (const auto& io : m_impl->ios) {
    io->stop();
  }
}

} // namespace lumetra::dashboard
