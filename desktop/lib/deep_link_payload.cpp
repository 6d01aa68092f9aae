// Reading a deep-link event's payload.

#include "deep_link_payload.hpp"

#include "common/strings.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace lumetra::desktop_lib {
namespace {

bool is_absolute_url(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return false;
  }
  const std::string scheme = strings::ascii_lower(text.substr(0, colon));
  if (scheme.front() < 'a' || scheme.front() > 'z') {
    return false;
  }
  for (char c : scheme) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) {
      return false;
    }
  }
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      return false;
    }
  }
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
      scheme == "ftp") {
    std::string_view rest = text.substr(colon + 1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) {
      rest.remove_prefix(1);
    }
    const auto host_end = rest.find_first_of("/\\?#:");
    return !rest.empty() && host_end != 0;
  }
  return true;
}

} // namespace

bool is_url_list(std::string_view payload) {
  // The JSON reader skips a byte-order mark, which is not JSON white space.
  if (payload.starts_with("\xEF\xBB\xBF")) {
    return false;
  }
  const nlohmann::json list = nlohmann::json::parse(payload, nullptr, false);
  if (list.is_discarded() || !list.is_array()) {
    return false;
  }
  for (const auto& item : list) {
    if (!item.is_string() || !is_absolute_url(item.get_ref<const std::string&>())) {
      return false;
    }
  }
  return true;
}

} // namespace lumetra::desktop_lib
