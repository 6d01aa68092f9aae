#include "dashboard/server.hpp"

#include "common/overloaded.hpp"
#include "platform/socket.hpp"

#include <fmt/format.h>

#include <httplib.h>

#include <exception>
#include <system_error>

namespace lumetra::dashboard {
namespace {

// Requests whose body the HTTP layer reads before they are handled: those of the methods
// that carry one and say that they do. Every other request is handled before any body is
// read (a request without Content-Length would otherwise wait for the connection to close).
bool has_body_to_read(const httplib::Request& req) {
  const bool body_method = req.method == "POST" || req.method == "PUT" || req.method == "DELETE" ||
                           req.method == "PATCH";
  if (!body_method) {
    return false;
  }
  if (req.has_header("Transfer-Encoding")) {
    return true;
  }
  return req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0";
}

IncomingRequest incoming_from(const httplib::Request& req) {
  IncomingRequest incoming{
      .method = req.method, .target = req.target, .headers = {}, .body = req.body};
  incoming.headers.reserve(req.headers.size());
  for (const auto& [name, value] : req.headers) {
    incoming.headers.emplace_back(name, value);
  }
  return incoming;
}

// The security headers come with the server's default headers, which every answer gets.
void write_reply(const Reply& reply, httplib::Response& res) {
  std::visit(Overloaded{
                 [&](const Answer& answer) {
                   res.status = answer.status;
                   if (!answer.body.empty() || !answer.content_type.empty()) {
                     res.set_content(answer.body, answer.content_type);
                   }
                 },
                 [&](const EmbeddedAnswer& answer) {
                   res.status = answer.status;
                   const std::string_view body = answer.body;
                   // The bytes live as long as the program; nothing is copied into the answer.
                   res.set_content_provider(
                       body.size(), std::string(answer.content_type),
                       [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                         return sink.write(body.data() + offset, length);
                       });
                 },
             },
             reply);
}

} // namespace

struct Server::Impl {
  httplib::Server http;
  platform::NativeSocket listening = -1;
};

Server::Server(std::unique_ptr<Impl> impl, std::uint16_t port)
    : m_impl(std::move(impl)), m_port(port) {}

Server::~Server() {
  stop();
}

Result<std::unique_ptr<Server>> Server::bind(std::uint16_t port) {
  auto impl = std::make_unique<Impl>();
  httplib::Server& http = impl->http;
  http.set_socket_options([state = impl.get()](socket_t socket) {
    state->listening = static_cast<platform::NativeSocket>(socket);
    (void)platform::allow_address_reuse(state->listening);
  });
  http.new_task_queue = [] { return new httplib::ThreadPool(k_worker_threads); };
  http.set_payload_max_length(k_max_body_bytes);
  http.set_keep_alive_max_count(1000);
  // An answer leaves in two writes, head then body: with Nagle's algorithm the body waits for
  // the peer to acknowledge the head, which a client delays by up to 40 ms, so every request
  // on a kept-alive connection would take that long. Accepted sockets inherit the option.
  http.set_tcp_nodelay(true);
  httplib::Headers defaults;
  for (const auto& [name, value] : k_security_headers) {
    defaults.emplace(std::string(name), std::string(value));
  }
  http.set_default_headers(std::move(defaults));
  int bound = 0;
  if (port == 0) {
    bound = http.bind_to_any_port("127.0.0.1");
  } else {
    bound = http.bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (bound <= 0) {
    const std::error_code code = platform::last_socket_error();
    return fail(Error::os(code).context(fmt::format("failed to bind 127.0.0.1:{}", port)));
  }
  // The library listens with a queue of 5: connections arriving faster than they are
  // accepted (a page's parallel requests, clients reconnecting after their keep-alive limit)
  // would have their handshake dropped and retried a second later.
  LUMETRA_TRY(with_context(platform::widen_listen_backlog(impl->listening, k_listen_backlog),
                           fmt::format("failed to listen on 127.0.0.1:{}", bound)));
  return std::unique_ptr<Server>(new Server(std::move(impl), static_cast<std::uint16_t>(bound)));
}

Status Server::serve(const Router& router) {
  httplib::Server& http = m_impl->http;
  const auto handle = [&router](const httplib::Request& req, httplib::Response& res) {
    write_reply(router.handle(incoming_from(req)), res);
  };
  http.set_pre_routing_handler([handle](const httplib::Request& req, httplib::Response& res) {
    if (has_body_to_read(req)) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    handle(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  // Requests with a body arrive here once it is read; the pattern takes every path, and the
  // router matches the raw target itself.
  const std::string everything = R"([\s\S]*)";
  http.Post(everything, handle);
  http.Put(everything, handle);
  http.Delete(everything, handle);
  http.Patch(everything, handle);
  try {
    if (!http.listen_after_bind()) {
      return fail(Error::os(platform::last_socket_error()).context("dashboard server error"));
    }
  } catch (const std::system_error& e) {
    return fail(Error::os(e.code()).context("failed to start async runtime"));
  } catch (const std::exception& e) {
    return fail(Error(e.what()).context("dashboard server error"));
  }
  return {};
}

bool Server::running() const {
  return m_impl->http.is_running();
}

void Server::stop() {
  m_impl->http.stop();
}

} // namespace lumetra::dashboard
