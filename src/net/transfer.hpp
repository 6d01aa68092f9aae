#pragma once
// Inside the HTTP client: the state one request shares with the library's callbacks, and
// the texts of its failures.

#include "common/error.hpp"
#include "net/http_client.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace lumetra::net::detail {

// State of one request, shared with the library's callbacks; reset for every redirect hop.
struct Transfer {
  CURL* easy = nullptr;
  std::optional<std::chrono::steady_clock::time_point> deadline; // of the whole request
  std::uint64_t cap = 0;
  const AnswerReader* reader = nullptr;
  HttpResponse head;   // of the final answer, filled at its first body chunk
  bool enough = false; // the reader had what it needed and ended the transfer
  bool follow_redirects = true;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> declared_length;
  std::string url;                     // of this hop
  std::optional<std::string> location; // of the answer whose headers are arriving
  std::optional<std::string> redirect_target;
  bool final_answer = false;       // the headers of the answer that carries the body have ended
  std::optional<Error> failure;    // why a callback stopped the transfer
  std::vector<HttpHeader> headers; // of the answer whose headers are arriving
  std::size_t header_bytes = 0;
  std::stop_token stop;

  void start_hop(std::string hop_url) {
    url = std::move(hop_url);
    headers.clear();
    header_bytes = 0;
    received = 0;
    declared_length.reset();
    location.reset();
    redirect_target.reset();
    final_answer = false;
    failure.reset();
    head = HttpResponse{};
    enough = false;
  }
};

[[nodiscard]] Error body_cap_error(const BodyTooLarge& too_large);
[[nodiscard]] std::string deadline_message(std::chrono::milliseconds deadline);
[[nodiscard]] Error cancelled_error();

// The error of a transfer the library ended with `rc`; `error_buffer` holds its own text.
[[nodiscard]] Error transfer_error(CURL* easy, CURLcode rc, const char* error_buffer,
                                   const HttpRequest& request, const Transfer& transfer);

} // namespace lumetra::net::detail
