// Reading deep links and the deep-link event's payload.

#include "deep_link_payload.hpp"

#include "config.hpp"
#include "url.hpp"

#include "common/json_document.hpp"

#include <nlohmann/json.hpp>

namespace lumetra::desktop_lib {
namespace {

// One JSON array of texts, or a discarded value. The JSON reader skips a byte-order mark,
// which is not JSON white space.
nlohmann::json text_list(std::string_view payload) {
  if (payload.starts_with("\xEF\xBB\xBF")) {
    return nlohmann::json::value_t::discarded;
  }
  auto read = json::parse_document(payload);
  if (!read || !read->is_array()) {
    return nlohmann::json::value_t::discarded;
  }
  nlohmann::json list = std::move(*read);
  for (const auto& item : list) {
    if (!item.is_string()) {
      return nlohmann::json::value_t::discarded;
    }
  }
  return list;
}

} // namespace

bool is_deep_link(std::string_view text) {
  return url::is_absolute_url_of(text, k_deep_link_scheme);
}

bool is_url_list(std::string_view payload) {
  const nlohmann::json list = text_list(payload);
  if (list.is_discarded()) {
    return false;
  }
  for (const auto& item : list) {
    if (!is_deep_link(item.get_ref<const std::string&>())) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> deep_link_event_payload(std::string_view forwarded) {
  const nlohmann::json list = text_list(forwarded);
  if (list.is_discarded()) {
    return std::nullopt;
  }
  nlohmann::json links = nlohmann::json::array();
  for (const auto& item : list) {
    if (is_deep_link(item.get_ref<const std::string&>())) {
      links.push_back(item);
    }
  }
  if (links.empty() && !list.empty()) {
    return std::nullopt;
  }
  return links.dump();
}

} // namespace lumetra::desktop_lib
