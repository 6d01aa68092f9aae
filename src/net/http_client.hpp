#pragma once
// The program's one HTTP client: GET and POST requests over http and https.
//
// Every request has TLS peer and host verification on, allows only http and https (also as
// redirect targets), follows at most its `max_redirects` redirects, uses the system's proxy
// settings (http_proxy, https_proxy, all_proxy, no_proxy) for remote hosts and never for
// localhost, 127.0.0.1 or ::1, gives up when the connection is not made within the connect
// timeout, when the transfer stalls or when its deadline (if it has one) passes, and stops
// the transfer as soon as the body passes its size cap, so a hostile or broken server can
// neither fill memory nor hang the program.
//
// The answer's status is returned as it is: a 404 or a 500 is an answer, not an error, and
// callers write their own "returned non-success status" messages. Errors say what happened
// to the transfer ("response body exceeds 1048576 bytes", "failed to connect to 127.0.0.1
// port 9 after 0 ms: Connection refused"); callers add the URL in their own context.
//
// No type of the underlying library appears here, so that code which only includes this
// header does not depend on it.

#include "common/error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra::net {

// Caps of the documents the program fetches; an artifact's cap is its declared size.
inline constexpr std::uint64_t k_manifest_max_bytes = 1024 * 1024;
inline constexpr std::uint64_t k_signature_max_bytes = 4 * 1024;
inline constexpr int k_max_redirects = 10;
// The answer's header lines are refused past this many bytes in all.
inline constexpr std::size_t k_max_header_bytes = 64 * 1024;

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

struct HttpRequest {
  std::string url;
  // The transfer fails as soon as the body passes this many bytes, and before any body
  // byte when the declared Content-Length already does. A body of exactly this size passes.
  std::uint64_t max_body_bytes = k_manifest_max_bytes;
  // Time allowed for the TCP connection and the TLS handshake, per connection.
  std::chrono::milliseconds connect_timeout{15000};
  // The transfer fails when fewer than `stall_bytes_per_second` arrive per second for
  // `stall_time`, waiting for the answer included. A zero time turns the check off.
  std::uint32_t stall_bytes_per_second = 1024;
  std::chrono::seconds stall_time{60};
  // The whole request, redirects included, fails when it has not ended after this long.
  // Zero: no such limit.
  std::chrono::milliseconds deadline{0};
  // Sent besides the library's own (Host, User-Agent, and Accept unless given here).
  std::vector<HttpHeader> headers;
  // Redirects followed before the request fails with "too many redirects".
  int max_redirects = k_max_redirects;
  // Refuse a redirect whose scheme, host or port differs from those of `url`.
  bool same_origin_redirects_only = false;
  // Refuse plain http, for `url` and for every redirect target.
  bool https_only = false;
  // A stop requested here ends the transfer within about a second, whatever it is waiting
  // for (the connection, the answer or the body), with a `Cancelled` error.
  std::stop_token stop;
};

// Causes that callers find in a failed request's error with Error::find.
// The body passed its cap (declared or as it arrived).
struct BodyTooLarge {
  std::uint64_t limit = 0;
  std::optional<std::uint64_t> declared; // the Content-Length past the cap, when that was it
  std::uint64_t received = 0;            // body bytes read when the transfer was stopped
};
// The final answer had begun (its status line and headers arrived) when the transfer failed,
// its body past the cap included; `status` is that answer's status, so that callers report
// a 404 whose error page was cut off or too large as the 404 it is.
struct BodyReadFailed {
  int status = 0;
};
// A time limit ran out: the total timeout, the connect timeout or the stall check.
struct TimedOut {};
// The request's stop token asked the transfer to end.
struct Cancelled {};
// The peer on this machine's loopback address is not this user's (another account's, or one
// whose owner the kernel does not name): nothing was sent to it.
struct ForeignPeer {
  std::optional<std::uint32_t> owner;
};

// How a GET ended, in the terms its caller reports. An error status wins over a body that
// failed: an error page that was cut off or passed its cap is reported as the status it is.
enum class GetOutcome {
  Success,     // a final answer outside 400 to 599, its body whole
  ErrorStatus, // a final answer from 400 to 599, whatever happened to its body
  BodyFailed,  // the final answer had begun when its body failed
  NotAnswered, // no final answer arrived
};

[[nodiscard]] GetOutcome outcome_of(const Result<int>& status);

struct HttpResponse {
  int status = 0;
  std::string body;
  // The header lines of the final answer in the order received, names as sent, values
  // trimmed.
  std::vector<HttpHeader> headers;

  // The value of the first header named `name` (compared without regard to ASCII case).
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// Receives the body of the final answer in order, chunk by chunk, as it arrives; the body
// of a redirect is never passed on. An error stops the transfer and is returned unchanged.
using BodySink = std::function<Status(std::string_view chunk)>;

// What a reader of an answer says after each chunk of its body.
enum class Reading {
  More,   // go on reading
  Enough, // the reader has what it needs: the transfer ends here, and that is no failure
};
// Receives the final answer's status and header lines (in `head`, whose body stays empty) with
// each chunk of its body as it arrives. An error stops the transfer and is returned unchanged.
using AnswerReader =
    std::function<Result<Reading>(const HttpResponse& head, std::string_view chunk)>;

// Prepares the HTTP library. Call it from main before any thread starts; further calls do
// nothing. Requests call it themselves, so a program that never calls it still works as
// long as no other thread uses the library at that moment.
void global_init();

// GET with the whole body of the final answer in memory (up to `max_body_bytes`).
[[nodiscard]] Result<HttpResponse> http_get(const HttpRequest& request);

// POST of `body` with the whole answer in memory. Redirects are not followed: a 3xx is the
// answer.
[[nodiscard]] Result<HttpResponse> http_post(const HttpRequest& request, std::string_view body);

// POST of `body` whose answer's body goes to `reader` as it arrives: the answer's status and
// header lines, with an empty body. Redirects are not followed.
[[nodiscard]] Result<HttpResponse>
http_post_reading(const HttpRequest& request, std::string_view body, const AnswerReader& reader);

// DELETE, with the whole answer in memory. Redirects are not followed.
[[nodiscard]] Result<HttpResponse> http_delete(const HttpRequest& request);

// GET that streams the body of the final answer into `sink`; returns the final status, and
// the answer's header lines in `headers` when given. Memory stays flat whatever the body's
// size.
[[nodiscard]] Result<int> http_get_to(const HttpRequest& request, const BodySink& sink,
                                      std::vector<HttpHeader>* headers = nullptr);

} // namespace lumetra::net
