/*
 * Performs blocking HTTP requests over libcurl with a body cap, an optional deadline, cancellation
 * and redirects that are checked one by one. The public calls wrap a reader or sink and hand it to
 * perform, which validates the URL, configures a single easy handle and then runs hops until an
 * answer is final. The callbacks share one Transfer with perform_hop: they store a failure, a
 * redirect target or an early finish there and stop libcurl by returning an unexpected value.
 * perform_hop must therefore read those fields before it judges libcurl's own result code. An HTTP
 * error status is a normal result, not an error.
 */
#include "net/http_client.hpp"

#include "net/transfer.hpp"

#include "common/display_text.hpp"
#include "common/product.hpp"
#include "common/strings.hpp"
#include "platform/env.hpp"
#include "platform/ownership.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace lumetra::net {
namespace {

using detail::body_cap_error;
using detail::cancelled_error;
using detail::deadline_message;
using detail::Transfer;
using detail::transfer_error;

// The result is written inside call_once and read only after call_once has returned, so threads
// need no further lock to read it.
std::once_flag g_init_once;
CURLcode g_init_result = CURLE_OK;

// Must succeed before the first easy handle is made. A failed initialisation is not retried: the
// stored code makes each later request fail with the same error.
[[nodiscard]] Status ensure_initialised() {
  global_init();
  if (g_init_result != CURLE_OK) {
    return fail(
        Error(curl_easy_strerror(g_init_result)).context("cannot initialise the HTTP library"));
  }
  return {};
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// What a redirect must keep when it may not leave the origin of the first URL.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

// On failure libcurl has handed out no string, so there is nothing to free.
[[nodiscard]] Result<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags) {
  char* value = nullptr;
  const CURLUcode rc = curl_url_get(url, part, &value, flags);
  if (rc != CURLUE_OK) {
    return fail(curl_url_strerror(rc));
  }
  // The string was allocated by libcurl, so it is copied and then released with curl_free, not
  // with delete or free.
  std::string text(value);
  curl_free(value);
  return text;
}

// Parses `url` and refuses every scheme but https, and http unless `https_only`. The
// library would refuse them too, but with a text that does not say why.
[[nodiscard]] Result<Origin> allowed_origin(const std::string& url, bool https_only) {
  UrlHandle handle(curl_url());
  if (!handle) {
    return fail("cannot parse URL: out of memory");
  }
  // Any scheme parses here, so that a refused one is named below.
  const CURLUcode rc =
      curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  // Text without a scheme already fails here, because neither a default scheme nor guessing is
  // asked for.
  if (rc != CURLUE_OK) {
    return fail(Error(curl_url_strerror(rc)).context("invalid URL"));
  }
  Origin origin;
  // Scheme and host are lowered so that origins compare equal whatever case a server uses in its
  // redirect.
  origin.scheme = strings::ascii_lower(LUMETRA_TRY(url_part(handle.get(), CURLUPART_SCHEME, 0)));
  if (origin.scheme != "http" && origin.scheme != "https") {
    return fail(fmt::format("unsupported URL scheme \"{}\"", escaped_for_display(origin.scheme)));
  }
  if (https_only && origin.scheme == "http") {
    return fail("plain http refused (https required)");
  }
  origin.host = strings::ascii_lower(
      LUMETRA_TRY(with_context(url_part(handle.get(), CURLUPART_HOST, 0), "invalid URL")));
  // With the default port filled in, an https URL without a port and one that names port 443 give
  // the same origin. Without the flag a URL that names no port would give an error here.
  origin.port = LUMETRA_TRY(
      with_context(url_part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT), "invalid URL"));
  return origin;
}

// The loopback names always bypass a proxy; the user's own exceptions are kept. A lone "*"
// turns every proxy off, but the library honours it only as the whole list.
[[nodiscard]] std::string no_proxy_list() {
  std::optional<std::string> user = platform::get_env("no_proxy");
  if (!user) {
    user = platform::get_env("NO_PROXY");
  }
  std::string own = "localhost,127.0.0.1,::1";
  if (!user || strings::trim(*user).empty()) {
    return own;
  }
  if (strings::trim(*user) == "*") {
    return "*";
  }
  return own + "," + *user;
}

// The statuses that send a GET elsewhere; other 3xx answers are final.
[[nodiscard]] bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// `location` made absolute against `base`, as a browser would.
[[nodiscard]] Result<std::string> resolve_location(const std::string& base,
                                                   const std::string& location) {
  UrlHandle handle(curl_url());
  if (!handle) {
    return fail("cannot parse URL: out of memory");
  }
  // Setting a URL on a handle that already holds one resolves the second against the first, so the
  // base has to go in first. A base path of /a/b with the location "c" gives /a/c, while an
  // absolute location replaces the base entirely.
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK) {
    rc = curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME);
  }
  if (rc != CURLUE_OK) {
    return fail(Error(curl_url_strerror(rc))
                    .context(fmt::format("invalid redirect location \"{}\"",
                                         escaped_for_display(location))));
  }
  return url_part(handle.get(), CURLUPART_URL, 0);
}

// Called once per header line; the empty line ends an answer's headers. There the answer is
// known: a redirect stops the transfer (it is followed by a fresh request, once its target
// has been checked), and a declared length above the cap stops it before any body byte.
std::size_t take_header(Transfer& transfer, std::string_view line) {
  // Returning this length tells libcurl to go on. The returns of 0 make it end the transfer with a
  // write error, and perform_hop then finds the real reason in `failure` or `redirect_target`.
  const std::size_t length = line.size();
  // The status-line branch below clears the collected headers but not this count, so interim
  // answers use up the same allowance as the final one.
  transfer.header_bytes += length;
  if (transfer.header_bytes > k_max_header_bytes) {
    transfer.failure = Error(fmt::format("response headers exceed {} bytes", k_max_header_bytes));
    return 0;
  }
  if (line.starts_with("HTTP/")) {
    transfer.location.reset(); // a new answer begins
    transfer.headers.clear();
    return length;
  }
  // Splits at the first colon, so a value may contain more of them. Status lines have already
  // returned, and the empty line has no colon and adds nothing.
  if (const std::size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    transfer.headers.push_back(HttpHeader{std::string(strings::trim(line.substr(0, colon))),
                                          std::string(strings::trim(line.substr(colon + 1)))});
  }
  // A line shorter than the name yields a shorter piece and cannot match. If the header is
  // repeated, the last one wins.
  if (constexpr std::string_view name = "location:";
      strings::iequals_ascii(line.substr(0, name.size()), name)) {
    transfer.location = std::string(strings::trim(line.substr(name.size())));
    return length;
  }
  if (line != "\r\n" && line != "\n") {
    return length;
  }
  long status = 0;
  (void)curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) {
    return length; // an interim answer; the real one follows
  }
  // A redirect status without a location, or one that answers a POST or DELETE, falls through and
  // is treated as the final answer, so the caller sees the 3xx status itself.
  if (transfer.follow_redirects && is_redirect(status) && transfer.location) {
    Result<std::string> target = resolve_location(transfer.url, *transfer.location);
    if (target) {
      transfer.redirect_target = std::move(*target);
    } else {
      transfer.failure = std::move(target).error();
    }
    return 0;
  }
  // Set before the length check, so that an oversized declared body also counts as a failure after
  // an answer; perform_hop uses the flag to attach the status to the error.
  transfer.final_answer = true;
  curl_off_t declared = -1;
  (void)curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  // libcurl reports -1 when no length was declared, and then only the running check in on_body
  // enforces the cap. With a cap of 1000, a declared 1000 passes and 1001 stops the transfer.
  if (declared >= 0) {
    transfer.declared_length = static_cast<std::uint64_t>(declared);
    if (*transfer.declared_length > transfer.cap) {
      transfer.failure =
          body_cap_error({.limit = transfer.cap, .declared = transfer.declared_length});
      return 0;
    }
  }
  return length;
}

// `user` is the Transfer that configure registered. An exception, such as a failed allocation,
// becomes the transfer's failure and reaches the caller as an ordinary error.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  // Nothing may unwind through the library's C frames.
  try {
    return take_header(transfer, std::string_view(data, size * count));
  } catch (const std::exception& e) {
    transfer.failure = Error(e.what()).context("cannot take the response headers");
    return 0;
  }
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  // Subtracting keeps the comparison from overflowing; it relies on `received` never passing
  // `cap`, which holds because the count grows only after this check. With a cap of 10 and 8
  // received, 2 more bytes pass and 3 are refused before the reader sees them.
  if (length > transfer.cap - transfer.received) {
    transfer.failure =
        body_cap_error({.limit = transfer.cap, .received = transfer.received + length});
    return 0;
  }
  transfer.received += length;
  // Nothing may unwind through the library's C frames.
  try {
    // A zero status means the head has not been filled yet. The first chunk fills it, as the
    // headers are complete by then. The headers are copied, not moved, because perform still hands
    // the originals to the caller. An answer without a body never gets here, so its reader is not
    // called.
    if (transfer.head.status == 0) {
      long status = 0;
      (void)curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
      transfer.head.status = static_cast<int>(status);
      transfer.head.headers = transfer.headers;
    }
    Result<Reading> taken = (*transfer.reader)(transfer.head, std::string_view(data, length));
    if (!taken) {
      transfer.failure = std::move(taken).error();
      return 0;
    }
    // Returning 0 looks like a write error to libcurl; the flag is what lets perform_hop report
    // the early stop as success.
    if (*taken == Reading::Enough) {
      transfer.enough = true;
      return 0;
    }
  } catch (const std::exception& e) {
    transfer.failure = Error(e.what()).context("cannot take the response body");
    return 0;
  }
  return length;
}

// Called by the library about once a second even while nothing arrives; a non-zero answer
// aborts the transfer.
bool is_loopback(std::string_view address) {
  return address.starts_with("127.") || address == "::1" || address.starts_with("::ffff:127.");
}

// Called once a connection is made (or reused), before a byte is sent on it. The loopback
// address is every account's, and another account may listen on any port of it: a peer
// there is talked to only when the kernel says it is this user's.
int on_connected(void* user, char* remote_ip, char* local_ip, int remote_port, int local_port) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (!is_loopback(remote_ip)) {
    return CURL_PREREQFUNC_OK;
  }
  // The connection is identified by both of its ends, this side's first and the peer's second; the
  // port alone would not single out one connection.
  const auto owner =
      platform::connection_peer_owner({local_ip, static_cast<std::uint16_t>(local_port)},
                                      {remote_ip, static_cast<std::uint16_t>(remote_port)});
  if (platform::is_this_users(owner)) {
    return CURL_PREREQFUNC_OK;
  }
  // An owner that cannot be determined has its own message, and ForeignPeer carries the optional
  // uid so that callers can recognise this refusal without reading the text. As it is stored in
  // `failure`, perform_hop does not confuse the abort with a cancellation, which ends with the
  // same libcurl code.
  transfer.failure =
      Error(owner ? fmt::format("port {} is held by another user's process (uid {})", remote_port,
                                *owner)
                  : fmt::format("port {} is held by a process whose owner cannot be seen",
                                remote_port))
          .attach(ForeignPeer{owner});
  return CURL_PREREQFUNC_ABORT;
}

// The abort surfaces as CURLE_ABORTED_BY_CALLBACK, which perform_hop reports as a cancellation
// only while a stop is in fact requested.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& transfer = *static_cast<const Transfer*>(user);
  return transfer.stop.stop_requested() ? 1 : 0;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// The request's own header lines; for a POST also an empty "Expect:", so that the library
// sends the body at once instead of waiting for a "100 Continue".
[[nodiscard]] Result<HeaderList> header_list(const HttpRequest& request, bool post) {
  HeaderList list;
  const auto add = [&list](const std::string& line) -> Status {
    // Appending returns the head of the list, usually the pointer already held. That pointer must
    // be released before the reset, or the reset would free the list it is about to keep. If the
    // append fails, the old list is untouched and still owned.
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) {
      return fail("cannot build the request headers: out of memory");
    }
    (void)list.release();
    list.reset(grown);
    return {};
  };
  for (const HttpHeader& header : request.headers) {
    // A line break would end the header early and turn the rest into another header line, and a
    // colon in the name would move the split between name and value. Such a header fails the
    // request instead of being altered.
    if (header.name.find_first_of(":\r\n") != std::string::npos ||
        header.value.find_first_of("\r\n") != std::string::npos) {
      return fail(fmt::format("invalid request header \"{}\"", header.name));
    }
    LUMETRA_TRY(add(fmt::format("{}: {}", header.name, header.value)));
  }
  if (post) {
    LUMETRA_TRY(add("Expect:"));
  }
  // With no headers and no POST the pointer is null, and configure_exchange then leaves the option
  // unset.
  return list;
}

// The method other than GET, and its body.
struct Exchange {
  std::optional<std::string_view> post_body; // a POST with this body
  bool delete_method = false;
  // Decides whether redirects are followed: perform follows them only for a request where this is
  // false.
  [[nodiscard]] bool sends() const { return post_body.has_value() || delete_method; }
};

// The method and its body, and the extra headers.
[[nodiscard]] Status configure_exchange(CURL* easy, const Exchange& exchange,
                                        const HeaderList& headers) {
  CURLcode rc = CURLE_OK;
  // The first failing option stays in `rc` and the remaining ones are skipped, so one check at the
  // end covers them all.
  const auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) {
      rc = curl_easy_setopt(easy, option, value);
    }
  };
  const std::optional<std::string_view>& post_body = exchange.post_body;
  // Replaces only the method word; the request otherwise stays the GET that configure set up,
  // without a body.
  if (exchange.delete_method) {
    set(CURLOPT_CUSTOMREQUEST, "DELETE");
  }
  // Has to come after configure, whose GET option would otherwise undo the POST. The size is given
  // explicitly because the view need not end in a zero byte and may contain some. libcurl does not
  // copy the body, so the caller's buffer must last for the whole transfer.
  if (post_body) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
    set(CURLOPT_POSTFIELDS, post_body->data());
  }
  // libcurl keeps only the pointer, so the list must live as long as the transfer; perform holds
  // it across all hops.
  if (headers) {
    set(CURLOPT_HTTPHEADER, headers.get());
  }
  if (rc != CURLE_OK) {
    return fail(Error(curl_easy_strerror(rc)).context("cannot configure the HTTP request"));
  }
  return {};
}

// libcurl copies the string options, so the local strings may die on return. The error buffer and
// the Transfer are kept as pointers and must stay in place while hops run.
[[nodiscard]] Status configure(CURL* easy, const HttpRequest& request, Transfer& transfer,
                               char* error_buffer) {
  const std::string protocols = request.https_only ? "https" : "http,https";
  const std::string agent = fmt::format("{}/{}", product::k_program_name, product::k_version);
  const std::string no_proxy = no_proxy_list();
  const long stall_time = static_cast<long>(request.stall_time.count());
  // A stall time of zero turns the check off, so the rate is zeroed too. With a time of 30 and a
  // rate of 100, a transfer that stays below 100 bytes per second for 30 seconds is ended.
  const long stall_rate = stall_time > 0 ? static_cast<long>(request.stall_bytes_per_second) : 0L;
  CURLcode rc = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) {
      rc = curl_easy_setopt(easy, option, value);
    }
  };
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_USERAGENT, agent.c_str());
  set(CURLOPT_PROTOCOLS_STR, protocols.c_str());
  set(CURLOPT_REDIR_PROTOCOLS_STR, protocols.c_str());
  set(CURLOPT_FOLLOWLOCATION, 0L); // followed by hand, to check every target first
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  set(CURLOPT_NOPROXY, no_proxy.c_str());
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  set(CURLOPT_LOW_SPEED_LIMIT, stall_rate);
  set(CURLOPT_LOW_SPEED_TIME, stall_time);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, &transfer);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, &transfer);
  set(CURLOPT_PREREQFUNCTION, &on_connected);
  set(CURLOPT_PREREQDATA, &transfer);
  // Progress calls are off by default in libcurl and are switched on only for a request that can
  // be stopped at all.
  if (request.stop.stop_possible()) {
    transfer.stop = request.stop;
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(CURLOPT_XFERINFODATA, &transfer);
  }
  if (rc != CURLE_OK) {
    return fail(Error(curl_easy_strerror(rc)).context("cannot configure the HTTP request"));
  }
  return {};
}

// One request of the redirect chain: none when the answer is final, else the redirect's
// target (absolute).
[[nodiscard]] Result<std::optional<std::string>>
perform_hop(CURL* easy, Transfer& transfer, const std::string& url, const HttpRequest& request,
            std::array<char, CURL_ERROR_SIZE>& errors) {
  transfer.start_hop(url);
  // libcurl may leave the buffer alone on some errors, and text from an earlier hop must not be
  // reported for this one.
  errors[0] = '\0';
  if (transfer.stop.stop_requested()) {
    return fail(cancelled_error());
  }
  if (const CURLcode rc = curl_easy_setopt(easy, CURLOPT_URL, url.c_str()); rc != CURLE_OK) {
    return fail(Error(curl_easy_strerror(rc)).context("invalid URL"));
  }
  if (transfer.deadline) {
    // What is left of the whole request's time; a hop never starts with none left.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        *transfer.deadline - std::chrono::steady_clock::now());
    // Rounding up matters because libcurl takes a timeout of 0 as no limit: 0.4 ms left becomes 1,
    // not 0. Once the deadline has passed, the hop fails here, marked as TimedOut.
    if (left.count() <= 0) {
      return fail(Error(deadline_message(request.deadline)).attach(TimedOut{}));
    }
    // The timeout is set anew for each hop. With a deadline of 10 seconds and 4 already used, the
    // next hop gets 6000 ms.
    if (const CURLcode rc =
            curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        rc != CURLE_OK) {
      return fail(Error(curl_easy_strerror(rc)).context("cannot configure the HTTP request"));
    }
  }
  const CURLcode rc = curl_easy_perform(easy);
  long status = 0;
  (void)curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // The order of these checks matters. A callback that stops the transfer leaves an error in `rc`
  // even when the stop was intended, so an early finish, a recorded failure and a redirect target
  // are looked at before it.
  if (transfer.enough) {
    return std::optional<std::string>{};
  }
  if (transfer.failure) {
    Error error = std::move(*transfer.failure);
    // The attached status tells callers that the server had answered before things went wrong;
    // outcome_of depends on it.
    if (transfer.final_answer) {
      error.attach(BodyReadFailed{static_cast<int>(status)});
    }
    return fail(std::move(error));
  }
  if (transfer.redirect_target) {
    return std::move(transfer.redirect_target);
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && transfer.stop.stop_requested()) {
    return fail(cancelled_error());
  }
  if (rc != CURLE_OK) {
    Error error = transfer_error(easy, rc, errors.data(), request, transfer);
    // A status above zero means that at least a status line arrived before libcurl failed. Without
    // one the error carries no status and outcome_of gives NotAnswered.
    if (status > 0) {
      error.attach(BodyReadFailed{static_cast<int>(status)});
    }
    return fail(std::move(error));
  }
  return std::optional<std::string>{};
}

// `origin` belongs to the first URL of the chain, not to the previous hop, so a chain cannot drift
// away step by step. The scheme rules apply to each target even when other origins are allowed.
[[nodiscard]] Status check_redirect(const Origin& origin, const std::string& target,
                                    const HttpRequest& request) {
  Result<Origin> next = allowed_origin(target, request.https_only);
  if (!next) {
    return fail(std::move(next).error().context(
        fmt::format("redirect to {} refused", escaped_for_display(target))));
  }
  if (request.same_origin_redirects_only && *next != origin) {
    return fail(fmt::format("redirect to another origin refused: {}", escaped_for_display(target)));
  }
  return {};
}

// The final answer's status; its header lines go to `headers` when given. A POST or DELETE
// follows no redirect.
[[nodiscard]] Result<int> perform(const HttpRequest& request, const AnswerReader& reader,
                                  const Exchange& exchange = {},
                                  std::vector<HttpHeader>* headers = nullptr) {
  LUMETRA_TRY(ensure_initialised());
  const Origin origin = LUMETRA_TRY(allowed_origin(request.url, request.https_only));
  // One handle serves the whole chain, which lets libcurl reuse a connection when a redirect stays
  // on the same host.
  EasyHandle easy(curl_easy_init());
  if (!easy) {
    return fail("cannot create an HTTP request");
  }
  std::array<char, CURL_ERROR_SIZE> errors{};
  Transfer transfer;
  transfer.easy = easy.get();
  transfer.cap = request.max_body_bytes;
  transfer.reader = &reader;
  // Fixed once, before the first hop, so that redirects share the time and do not extend it. Zero
  // or less means no deadline.
  if (request.deadline.count() > 0) {
    transfer.deadline = std::chrono::steady_clock::now() + request.deadline;
  }
  transfer.follow_redirects = !exchange.sends();
  LUMETRA_TRY(configure(easy.get(), request, transfer, errors.data()));
  const HeaderList header_lines = LUMETRA_TRY(header_list(request, exchange.post_body.has_value()));
  LUMETRA_TRY(configure_exchange(easy.get(), exchange, header_lines));
  std::string url = request.url;
  for (int redirects = 0;; ++redirects) {
    std::optional<std::string> target =
        LUMETRA_TRY(perform_hop(easy.get(), transfer, url, request, errors));
    if (!target) {
      long status = 0;
      (void)curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
      // Filled only on success. Each status line clears the collected headers, so these belong to
      // the last answer and not to a redirect before it.
      if (headers != nullptr) {
        *headers = std::move(transfer.headers);
      }
      return static_cast<int>(status);
    }
    // Checked before the target is followed. With a maximum of 5, the fifth redirect arrives with
    // the counter at 4 and is followed, and the sixth fails, so at most six requests are sent; a
    // maximum of 0 refuses the first redirect.
    if (redirects == request.max_redirects) {
      return fail(fmt::format("too many redirects (more than {})", request.max_redirects));
    }
    LUMETRA_TRY(check_redirect(origin, *target, request));
    url = std::move(*target);
  }
}

} // namespace

// May be called repeatedly and from several threads; only the first call does the work. It reports
// nothing itself: a failure shows up in the first request, through ensure_initialised.
void global_init() {
  std::call_once(g_init_once, [] { g_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

// A reader that keeps the whole body in `response`.
AnswerReader whole_body(HttpResponse& response) {
  // Holds a reference, so `response` must outlive the reader. The cap in on_body limits how far
  // the body can grow.
  return [&response](const HttpResponse&, std::string_view chunk) -> Result<Reading> {
    response.body.append(chunk);
    return Reading::More;
  };
}

} // namespace

// A status such as 404 is returned as a response with its body. If the transfer fails midway, the
// part already collected is dropped with the error.
Result<HttpResponse> http_get(const HttpRequest& request) {
  HttpResponse response;
  response.status = LUMETRA_TRY(perform(request, whole_body(response), {}, &response.headers));
  return response;
}

// The sink receives chunks as they arrive, also those of an error page, because it is not told the
// status. Chunks delivered before a failure are not taken back, so the caller must discard its
// partial output. An error from the sink ends the transfer and is returned.
Result<int> http_get_to(const HttpRequest& request, const BodySink& sink,
                        std::vector<HttpHeader>* headers) {
  const AnswerReader reader = [&sink](const HttpResponse&,
                                      std::string_view chunk) -> Result<Reading> {
    LUMETRA_TRY(sink(chunk));
    return Reading::More;
  };
  return perform(request, reader, {}, headers);
}

GetOutcome outcome_of(const Result<int>& status) {
  const BodyReadFailed* answered = status ? nullptr : status.error().find<BodyReadFailed>();
  // Takes the status from the result or, failing that, from the error; 0 means no answer. A
  // complete 404 and a 503 whose body broke off both give ErrorStatus, a 200 cut short gives
  // BodyFailed, and a refused connection gives NotAnswered.
  const int code = status ? *status : (answered != nullptr ? answered->status : 0);
  if (code >= 400 && code <= 599) {
    return GetOutcome::ErrorStatus;
  }
  // Any status outside 400 to 599 counts as success here, including a 3xx that was not followed.
  if (status) {
    return GetOutcome::Success;
  }
  return answered != nullptr ? GetOutcome::BodyFailed : GetOutcome::NotAnswered;
}

Result<HttpResponse> http_post(const HttpRequest& request, std::string_view body) {
  HttpResponse response;
  response.status =
      LUMETRA_TRY(perform(request, whole_body(response), {.post_body = body}, &response.headers));
  return response;
}

// The body goes to `reader` alone, so the returned response has a status and headers but an empty
// body. A reader that answers Enough ends the transfer early and the call still succeeds.
Result<HttpResponse> http_post_reading(const HttpRequest& request, std::string_view body,
                                       const AnswerReader& reader) {
  HttpResponse response;
  response.status = LUMETRA_TRY(perform(request, reader, {.post_body = body}, &response.headers));
  return response;
}

Result<HttpResponse> http_delete(const HttpRequest& request) {
  HttpResponse response;
  response.status = LUMETRA_TRY(
      perform(request, whole_body(response), {.delete_method = true}, &response.headers));
  return response;
}

// The first matching line wins when a name is repeated. The view points into this response, so it
// must not be used after the response is gone or its headers have changed.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const HttpHeader& line : headers) {
    if (strings::iequals_ascii(line.name, name)) {
      return line.value;
    }
  }
  return std::nullopt;
}

} // namespace lumetra::net
