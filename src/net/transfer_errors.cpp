// The texts of the HTTP client's failures, in the terms of the request.

#include "net/transfer.hpp"

#include "common/display_text.hpp"
#include "common/strings.hpp"

#include <fmt/format.h>

#include <cctype>
#include <string_view>
#include <system_error>

namespace lumetra::net::detail {
namespace {

[[nodiscard]] std::string stall_message(const HttpRequest& request) {
  const auto seconds = request.stall_time.count();
  return fmt::format("transfer stalled below {} bytes per second for {} second{}",
                     request.stall_bytes_per_second, seconds, seconds == 1 ? "" : "s");
}

// The library's text of a failed attempt without its generic ending (": Couldn't connect to
// server", ": Timeout was reached"), as a context in this program's lower-case style.
[[nodiscard]] std::string attempt_message(std::string_view text, CURLcode rc) {
  if (const std::string generic = fmt::format(": {}", curl_easy_strerror(rc));
      text.ends_with(generic)) {
    text.remove_suffix(generic.size());
  }
  std::string message(text);
  if (!message.empty()) {
    message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
  }
  return message;
}

} // namespace

Error body_cap_error(const BodyTooLarge& too_large) {
  return Error::typed(too_large, fmt::format("response body exceeds {} bytes", too_large.limit));
}

std::string deadline_message(std::chrono::milliseconds deadline) {
  if (deadline.count() % 1000 == 0) {
    const auto seconds = deadline.count() / 1000;
    return fmt::format("transfer did not finish within {} second{}", seconds,
                       seconds == 1 ? "" : "s");
  }
  return fmt::format("transfer did not finish within {} ms", deadline.count());
}

Error cancelled_error() {
  return Error("transfer cancelled").attach(Cancelled{});
}

// The library's texts are clear for most failures; these few get a text that says what
// happened in the terms of the request.
Error transfer_error(CURL* easy, CURLcode rc, const char* error_buffer, const HttpRequest& request,
                     const Transfer& transfer) {
  // The library's own text can quote what the server sent (a host name, a header).
  const std::string text =
      escaped_for_display(error_buffer[0] != '\0' ? strings::trim(error_buffer)
                                                  : std::string_view(curl_easy_strerror(rc)));
  switch (rc) {
  case CURLE_COULDNT_CONNECT: {
    // The library names the address it tried but not why it failed; the OS error does.
    long os_error = 0;
    (void)curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error);
    if (os_error == 0) {
      return Error(text);
    }
    return Error::os(std::error_code(static_cast<int>(os_error), std::system_category()))
        .context(attempt_message(text, rc));
  }
  case CURLE_OPERATION_TIMEDOUT:
    // Three limits are set: the deadline, the stall check, and the connect timeout.
    // The library's timer may fire a moment before ours reads the deadline as passed.
    if (transfer.deadline && (text.starts_with("Operation timed out") ||
                              std::chrono::steady_clock::now() >= *transfer.deadline)) {
      return Error(deadline_message(request.deadline)).attach(TimedOut{});
    }
    if (text.starts_with("Operation too slow")) {
      return Error(stall_message(request)).attach(TimedOut{});
    }
    return Error::os(std::make_error_code(std::errc::timed_out))
        .context(attempt_message(text, rc))
        .attach(TimedOut{});
  case CURLE_PARTIAL_FILE:
    if (transfer.declared_length) {
      return Error(fmt::format("response body shorter than its Content-Length: got {} of {} bytes",
                               transfer.received, *transfer.declared_length));
    }
    return Error(text);
  default:
    return Error(text);
  }
}

} // namespace lumetra::net::detail
