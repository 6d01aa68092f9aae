#include "dashboard/server.hpp"

#include "common/overloaded.hpp"
#include "common/strings.hpp"
#include "platform/socket.hpp"

#include <fmt/format.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <optional>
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

// How long a closing connection goes on taking in what the client still sends, so that the
// answer before it is not lost to a reset.
constexpr std::chrono::seconds k_linger{2};
// How long the acceptor waits after the system refused a connection (out of descriptors).
constexpr std::chrono::milliseconds k_accept_pause{50};

// A request the parser refused for its bytes (not for a connection that ended).
bool is_malformed(error_code ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::need_more;
}

// The codings of every Transfer-Encoding field in the order they were applied (list elements
// trimmed, empty ones skipped), or none when the head has no such field.
std::optional<std::vector<std::string_view>> transfer_codings(const http::fields& head) {
  if (head.count(http::field::transfer_encoding) == 0) {
    return std::nullopt;
  }
  std::vector<std::string_view> codings;
  const auto [first, last] = head.equal_range(http::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    const std::string_view value(field->value().data(), field->value().size());
    for (std::string_view coding : strings::split(value, ',')) {
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) {
        coding.remove_prefix(1);
      }
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) {
        coding.remove_suffix(1);
      }
      if (!coding.empty()) {
        codings.push_back(coding);
      }
    }
  }
  return codings;
}

// The status that refuses a request for the way its body is framed, or none. Only chunked is
// read; a body whose codings do not end in chunked has no length that both ends agree on, so
// its bytes could be read as a request of their own: 400. Chunked over another coding is one
// this server does not decode: 501.
std::optional<int> framing_refusal(const http::fields& head) {
  const auto codings = transfer_codings(head);
  if (!codings) {
    return std::nullopt;
  }
  if (codings->empty() || !beast::iequals(codings->back(), "chunked")) {
    return 400;
  }
  const auto chunked = std::ranges::count_if(
      *codings, [](std::string_view coding) { return beast::iequals(coding, "chunked"); });
  if (chunked > 1) {
    return 400;
  }
  if (codings->size() > 1) {
    return 501;
  }
  return std::nullopt;
}

// One connection: idle wait, head, guards, body, answer; again while it is kept alive. Every
// step runs on the connection's own io thread; a handler that may block runs on the workers
// and hands its answer back to that thread.
class Session : public std::enable_shared_from_this<Session> {
public:
  Session(tcp::socket socket, const Router& router, asio::thread_pool& workers,
          const ServerLimits& limits)
      : m_stream(std::move(socket)), m_router(router), m_workers(workers), m_limits(limits) {}

  void start() { wait_for_request(); }

private:
  // Between requests the connection may be idle for a short while; the head's own deadline
  // starts with its first byte.
  void wait_for_request() {
    if (m_buffer.size() > 0) {
      read_head();
      return;
    }
    m_stream.expires_after(m_limits.idle);
    m_stream.async_read_some(m_buffer.prepare(4096),
                             [self = shared_from_this()](error_code ec, std::size_t n) {
                               if (ec) {
                                 self->close();
                                 return;
                               }
                               self->m_buffer.commit(n);
                               self->read_head();
                             });
  }

  void read_head() {
    m_request = {};
    m_parser.emplace();
    m_parser->header_limit(static_cast<std::uint32_t>(k_max_head_bytes));
    // The body's limit is set once the guards have let the head pass, so that a refused
    // request is refused for what it is, whatever length it announces.
    m_parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    m_stream.expires_after(m_limits.head);
    http::async_read_header(
        m_stream, m_buffer, *m_parser,
        [self = shared_from_this()](error_code ec, std::size_t) { self->on_head(ec); });
  }

  void on_head(error_code ec) {
    if (ec) {
      refuse_unread(ec);
      return;
    }
    const auto& head = m_parser->get();
    m_request = IncomingRequest{.method = std::string(head.method_string()),
                                .target = std::string(head.target()),
                                .headers = {},
                                .body = {},
                                .received = std::chrono::steady_clock::now()};
    for (const auto& field : head) {
      m_request.headers.emplace_back(field.name_string(), field.value());
    }
    m_keep_alive = head.keep_alive();
    if (const auto status = framing_refusal(head)) {
      answer_status(*status);
      return;
    }
    if (auto refused = m_router.refusal(m_request)) {
      m_keep_alive = false;
      answer(Reply(*std::move(refused)));
      return;
    }
    if (m_parser->is_done()) {
      dispatch();
      return;
    }
    if (m_parser->content_length() && *m_parser->content_length() > k_max_body_bytes) {
      answer_status(413);
      return;
    }
    m_parser->body_limit(k_max_body_bytes);
    if (beast::iequals(head[http::field::expect], "100-continue")) {
      auto go_on = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                      head.version());
      http::async_write(m_stream, *go_on,
                        [self = shared_from_this(), go_on](error_code write_ec, std::size_t) {
                          if (write_ec) {
                            self->close();
                            return;
                          }
                          self->read_body();
                        });
      return;
    }
    read_body();
  }

  void read_body() {
    m_stream.expires_after(m_limits.head);
    http::async_read(m_stream, m_buffer, *m_parser,
                     [self = shared_from_this()](error_code ec, std::size_t) {
                       if (ec) {
                         self->refuse_unread(ec);
                         return;
                       }
                       self->m_request.body = std::move(self->m_parser->get().body());
                       self->dispatch();
                     });
  }

  // A request that could not be read whole: too large, malformed, too slow or gone.
  void refuse_unread(error_code ec) {
    if (ec == http::error::header_limit) {
      answer_status(431);
    } else if (ec == http::error::body_limit) {
      answer_status(413);
    } else if (is_malformed(ec)) {
      answer_status(400);
    } else {
      close();
    }
  }

  void dispatch() {
    Routed routed = m_router.route(m_request);
    if (auto* reply = std::get_if<Reply>(&routed)) {
      answer(std::move(*reply));
      return;
    }
    asio::post(m_workers, [self = shared_from_this(),
                           call = std::get<HandlerCall>(std::move(routed))]() {
      Reply reply = run_guarded(self->m_router, call);
      asio::post(self->m_stream.get_executor(),
                 [self, reply = std::move(reply)]() mutable { self->answer(std::move(reply)); });
    });
  }

  static Reply run_guarded(const Router& router, const HandlerCall& call) {
    try {
      return router.run(call);
    } catch (const std::exception&) {
      return Answer{.status = 500, .content_type = "", .body = ""};
    }
  }

  // An answer of the transport itself, after which the connection closes.
  void answer_status(int status) {
    m_keep_alive = false;
    answer(Reply(Answer{.status = status, .content_type = "", .body = ""}));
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
    if (!body.empty() || !content_type.empty()) {
      message->set(http::field::content_type, content_type);
    }
    if (const auto* built = std::get_if<Answer>(owner.get()); built && !built->allow.empty()) {
      message->set(http::field::allow, built->allow);
    }
    message->keep_alive(m_keep_alive);
    message->content_length(body.size());
    if (m_request.method != "HEAD") {
      message->body() = {body.data(), body.size()};
    }
    m_stream.expires_after(m_limits.head);
    http::async_write(m_stream, *message,
                      [self = shared_from_this(), message, owner](error_code ec, std::size_t) {
                        if (ec) {
                          self->close();
                        } else if (self->m_keep_alive) {
                          self->wait_for_request();
                        } else {
                          self->linger();
                        }
                      });
  }

  // Ends the sending side and takes in what the client still sends, briefly, before closing.
  void linger() {
    error_code ignored;
    m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    m_stream.expires_after(k_linger);
    keep_lingering();
  }

  void keep_lingering() {
    m_buffer.clear();
    m_stream.async_read_some(m_buffer.prepare(16384),
                             [self = shared_from_this()](error_code ec, std::size_t) {
                               if (ec) {
                                 self->close();
                                 return;
                               }
                               self->keep_lingering();
                             });
  }

  void close() {
    error_code ignored;
    m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    m_stream.close();
  }

  beast::tcp_stream m_stream;
  beast::flat_buffer m_buffer;
  std::optional<http::request_parser<http::string_body>> m_parser;
  IncomingRequest m_request;
  bool m_keep_alive = true;
  const Router& m_router;
  asio::thread_pool& m_workers;
  const ServerLimits& m_limits;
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
      std::make_shared<Session>(std::move(socket), router, workers, limits)->start();
      accept(router, workers);
    });
  }

  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::size_t next_io = 0; // touched by the acceptor's handlers alone
  tcp::acceptor acceptor;
  asio::steady_timer accept_pause;
  ServerLimits limits;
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

Status Server::serve(const Router& router) {
  Impl& impl = *m_impl;
  try {
    asio::thread_pool workers(k_worker_threads);
    impl.accept(router, workers);
    std::vector<std::jthread> threads;
    for (std::size_t i = 1; i < impl.ios.size(); ++i) {
      threads.emplace_back([&io = *impl.ios[i]] {
        // Kept running while it has no connection; `stop` ends it all the same.
        const auto idle = asio::make_work_guard(io);
        io.run();
      });
    }
    impl.serving = true;
    impl.ios.front()->run();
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
