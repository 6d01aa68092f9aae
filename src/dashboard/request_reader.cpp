#include "dashboard/request_reader.hpp"

#include "common/strings.hpp"
#include "platform/memory.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace lumetra::dashboard {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using error_code = boost::system::error_code;
using Headers = std::vector<std::pair<std::string, std::string>>;

// How many bytes one read from the connection may bring.
constexpr std::size_t k_read_size = 16 * 1024;

// The parser's view of a request: the head's fields in their order, the body's data, and the
// trailer's fields counted against the head's limit and dropped (nothing reads them).
class Parser final : public http::basic_parser<true> {
public:
  IncomingRequest request;
  int version = 11;

private:
  void on_request_impl(http::verb, std::string_view method, std::string_view target, int v,
                       error_code&) override {
    request.method = std::string(method);
    request.target = std::string(target);
    version = v;
  }
  void on_response_impl(int, std::string_view, int, error_code& ec) override {
    ec = http::error::bad_version;
  }
  void on_field_impl(http::field, std::string_view name, std::string_view value,
                     error_code& ec) override {
    if (!m_head_done) {
      // Each field held costs more than its bytes: a head of many tiny fields would hold many
      // times what it sent.
      if (request.headers.size() >= k_max_head_fields) {
        ec = http::error::header_limit;
        return;
      }
      request.headers.emplace_back(name, value);
      return;
    }
    // ": " and the line end, as a head's field has.
    m_trailer_bytes += name.size() + value.size() + 4;
    if (m_trailer_bytes > k_max_head_bytes) {
      ec = http::error::header_limit;
    }
  }
  void on_header_impl(error_code&) override { m_head_done = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(std::string_view data, error_code&) override {
    request.body.append(data);
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, std::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, std::string_view data, error_code&) override {
    request.body.append(data);
    return data.size();
  }
  void on_finish_impl(error_code&) override {}

  bool m_head_done = false;
  std::size_t m_trailer_bytes = 0;
};

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// The codings of every Transfer-Encoding field in the order they were applied (list elements
// trimmed, empty ones skipped), or none when the head has no such field.
std::optional<std::vector<std::string_view>> transfer_codings(const Headers& headers) {
  std::optional<std::vector<std::string_view>> codings;
  for (const auto& [name, value] : headers) {
    if (!beast::iequals(name, "Transfer-Encoding")) {
      continue;
    }
    if (!codings) {
      codings.emplace();
    }
    for (const std::string_view coding : strings::split(value, ',')) {
      if (!trimmed(coding).empty()) {
        codings->push_back(trimmed(coding));
      }
    }
  }
  return codings;
}

// The status that refuses a request for the way its body is framed, or none. Only chunked is
// read; a body whose codings do not end in chunked has no length that both ends agree on, so
// its bytes could be read as a request of their own: 400. An HTTP/1.0 client knows no
// Transfer-Encoding, so whatever frames its body is faulty: 400. Chunked over another coding
// is one this server does not decode: 501.
std::optional<int> framing_refusal(const Headers& headers, int version) {
  const auto codings = transfer_codings(headers);
  if (!codings) {
    return std::nullopt;
  }
  const auto chunked = std::ranges::count_if(
      *codings, [](std::string_view coding) { return beast::iequals(coding, "chunked"); });
  if (version < 11 || codings->empty() || !beast::iequals(codings->back(), "chunked") ||
      chunked > 1) {
    return 400;
  }
  if (codings->size() > 1) {
    return 501;
  }
  return std::nullopt;
}

// A request the parser refused for its bytes (not for bytes that have not arrived yet).
int status_of(error_code ec) {
  if (ec == http::error::header_limit) {
    return 431;
  }
  if (ec == http::error::body_limit) {
    return 413;
  }
  return 400;
}

} // namespace

bool BodyBudget::take(std::size_t bytes) {
  std::size_t in_use = m_in_use.load();
  do {
    if (bytes > m_limit - std::min(in_use, m_limit)) {
      return false;
    }
  } while (!m_in_use.compare_exchange_weak(in_use, in_use + bytes));
  return true;
}

void BodyBudget::give_back(std::size_t bytes) {
  const std::size_t given = m_given_back += bytes;
  const std::size_t left = m_in_use -= bytes;
  if (left == 0 && given >= k_max_body_bytes) {
    m_given_back = 0;
    platform::release_free_memory();
  }
}

struct RequestReader::Impl {
  // Given back after the request that took it is gone (declared first: destroyed last).
  BodyBudget* budget = nullptr;
  std::size_t taken = 0;
  beast::flat_buffer buffer{k_max_buffered_bytes};
  std::optional<Parser> parser;
  // The head's bytes so far, from its first: the parser counts only those it has not taken
  // yet, and it takes every whole field of each piece.
  std::size_t head_bytes = 0;
  // The body's bytes on the wire so far, framing included.
  std::size_t body_bytes = 0;
  int refusal = 0;

  ReadStep refuse(int status) {
    refusal = status;
    return ReadStep::Refused;
  }

  void give_back() {
    if (budget != nullptr && taken > 0) {
      budget->give_back(taken);
    }
    taken = 0;
  }

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    parser.reset();
    give_back();
  }

  // Feeds what is buffered to the parser until it is done or needs more.
  ReadStep parse(bool in_body) {
    while (!parser->is_done()) {
      if (buffer.size() == 0) {
        return ReadStep::NeedMore;
      }
      error_code ec;
      const std::size_t used = parser->put(buffer.data(), ec);
      buffer.consume(used);
      if (in_body) {
        body_bytes += used;
        if (body_bytes > k_max_body_bytes) {
          return refuse(413);
        }
      } else {
        head_bytes += used;
        // Until the head ends, every byte waiting is the head's.
        const std::size_t waiting = parser->is_header_done() ? 0 : buffer.size();
        if (head_bytes + waiting > k_max_head_bytes) {
          return refuse(431);
        }
      }
      if (ec == http::error::need_more) {
        return waiting_refusal(in_body).value_or(ReadStep::NeedMore);
      }
      if (ec) {
        return refuse(status_of(ec));
      }
      if (!in_body && parser->is_header_done()) {
        break;
      }
    }
    return ReadStep::Done;
  }

  // While a body is read, the parser waits with bytes unparsed only for a chunk-size line or
  // for a last chunk's trailer to end; each has its limit. A head waits under the parser's.
  [[nodiscard]] std::optional<ReadStep> waiting_refusal(bool in_body) {
    std::string_view waiting(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (!in_body) {
      return buffer.size() < buffer.max_size() ? std::nullopt : std::optional(refuse(431));
    }
    // The line end after the previous chunk's data.
    if (waiting.starts_with("\r\n")) {
      waiting.remove_prefix(2);
    }
    const bool line_whole =
        waiting.substr(0, k_max_chunk_line_bytes).find("\r\n") != std::string_view::npos;
    if (!line_whole && waiting.size() >= k_max_chunk_line_bytes) {
      return refuse(413);
    }
    // A whole line not parsed yet is the last chunk's, whose trailer has not ended.
    if (buffer.size() >= buffer.max_size()) {
      return refuse(431);
    }
    return std::nullopt;
  }
};

RequestReader::RequestReader() : m_impl(std::make_unique<Impl>()) {
  start();
}

RequestReader::~RequestReader() = default;

std::span<char> RequestReader::prepare() {
  auto& buffer = m_impl->buffer;
  const auto room = buffer.prepare(std::min(k_read_size, buffer.max_size() - buffer.size()));
  return {static_cast<char*>(room.data()), room.size()};
}

void RequestReader::commit(std::size_t count) {
  m_impl->buffer.commit(count);
}

std::size_t RequestReader::buffered() const {
  return m_impl->buffer.size();
}

void RequestReader::start() {
  Impl& impl = *m_impl;
  impl.parser.reset();
  impl.give_back();
  impl.parser.emplace();
  impl.parser->header_limit(static_cast<std::uint32_t>(k_max_head_bytes));
  // The body's limit is set once the guards have let the head pass, so that a refused
  // request is refused for what it is, whatever length it announces.
  impl.parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  impl.parser->eager(false);
  impl.head_bytes = 0;
  impl.body_bytes = 0;
  impl.refusal = 0;
}

ReadStep RequestReader::read_head() {
  Impl& impl = *m_impl;
  const ReadStep step = impl.parse(false);
  if (step != ReadStep::Done) {
    return step;
  }
  impl.parser->request.received = std::chrono::steady_clock::now();
  if (const auto status = framing_refusal(impl.parser->request.headers, impl.parser->version)) {
    return impl.refuse(*status);
  }
  return ReadStep::Done;
}

ReadStep RequestReader::allow_body(BodyBudget& budget) {
  Impl& impl = *m_impl;
  Parser& parser = *impl.parser;
  if (parser.is_done()) {
    return ReadStep::Done;
  }
  const auto length = parser.content_length();
  if (length && *length > k_max_body_bytes) {
    return impl.refuse(413);
  }
  // A chunked body's length is known only at its end: it may take the whole limit.
  const std::size_t room = length ? static_cast<std::size_t>(*length) : k_max_body_bytes;
  if (!budget.take(room)) {
    return impl.refuse(503);
  }
  impl.budget = &budget;
  impl.taken = room;
  if (length) {
    parser.request.body.reserve(room);
  }
  parser.body_limit(k_max_body_bytes);
  parser.eager(true);
  return ReadStep::NeedMore;
}

ReadStep RequestReader::read_body() {
  return m_impl->parse(true);
}

void RequestReader::drop_body() {
  std::string().swap(m_impl->parser->request.body);
}

int RequestReader::refusal() const {
  return m_impl->refusal;
}

bool RequestReader::keep_alive() const {
  return m_impl->refusal == 0 && m_impl->parser->keep_alive();
}

bool RequestReader::expects_continue() const {
  const Parser& parser = *m_impl->parser;
  return parser.version >= 11 && std::ranges::any_of(parser.request.headers, [](const auto& field) {
           return beast::iequals(field.first, "Expect") &&
                  beast::iequals(field.second, "100-continue");
         });
}

IncomingRequest& RequestReader::request() {
  return m_impl->parser->request;
}

} // namespace lumetra::dashboard
