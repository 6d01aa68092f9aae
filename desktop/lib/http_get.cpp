// HTTP GET through libcurl.

#include "http_get.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

namespace lumetra::desktop_lib {
namespace {

// Performs one blocking GET and collects the body in a Sink on http_get's stack, which libcurl
// fills through on_data while curl_easy_perform runs. The limit acts twice: libcurl refuses a body
// whose announced length is too large, and on_data stops one that grows past it. A status such as
// 404 is still a successful result, so callers must look at the status.
struct Sink {
  std::string body;
  std::uint64_t max_bytes = 0;
  bool too_large = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t bytes = size * count;
  if (sink->body.size() + bytes > sink->max_bytes) {
    sink->too_large = true;
    // Taking fewer bytes than offered makes libcurl abort the transfer; the flag lets http_get
    // name the size as the cause.
    return 0;
  }
  sink->body.append(data, bytes);
  return bytes;
}

} // namespace

Result<HttpAnswer> http_get(std::string_view url, std::uint64_t max_bytes) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    return fail("cannot start an HTTP request");
  }
  Sink sink;
  sink.max_bytes = max_bytes;
  const std::string target(url);
  curl_easy_setopt(curl.get(), CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
  const CURLcode code = curl_easy_perform(curl.get());
  // Tested before the general failure, because an abort by on_data also arrives as a code other
  // than CURLE_OK.
  if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return fail(fmt::format("the download is larger than {} bytes", max_bytes));
  }
  if (code != CURLE_OK) {
    return fail(fmt::format("request to {} failed: {}", target, curl_easy_strerror(code)));
  }
  HttpAnswer answer;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(sink.body);
  return answer;
}

} // namespace lumetra::desktop_lib
