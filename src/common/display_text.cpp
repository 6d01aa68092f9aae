/*
 * Replaces control characters with visible escapes, walking the text one UTF-8 step at a time.
 * Plain text and JSON values share one escaper, and the safety check uses the same tests, so it
 * agrees with what the escaper would change. Serialized JSON gets its own pass, because its
 * escapes must remain valid JSON.
 */
#include "common/display_text.hpp"

#include "common/utf8.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>

namespace lumetra {
namespace {

constexpr char32_t k_replacement = 0xFFFD;

bool is_c0_or_del(char32_t code_point) {
  return code_point < 0x20 || code_point == 0x7F;
}

bool is_c1(char32_t code_point) {
  return code_point >= 0x80 && code_point <= 0x9F;
}

} // namespace

std::string escaped_for_display(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // An ill-formed sequence also moves the walk on by its step's length, so one replacement
    // character stands for the whole step.
    const utf8::Step step = utf8::decode_next(text, pos);
    if (!step.valid) {
      utf8::append(out, k_replacement);
    } else if (is_c0_or_del(step.code_point)) {
      out += fmt::format("\\x{:02x}", static_cast<std::uint32_t>(step.code_point));
    } else if (is_c1(step.code_point)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(step.code_point));
    } else {
      out.append(text.substr(pos, step.length));
    }
    pos += step.length;
  }
  return out;
}

bool is_display_safe(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const utf8::Step step = utf8::decode_next(text, pos);
    if (!step.valid || is_c0_or_del(step.code_point) || is_c1(step.code_point)) {
      return false;
    }
    pos += step.length;
  }
  return true;
}

nlohmann::json escaped_json_for_display(const nlohmann::json& value) {
  if (value.is_string()) {
    return escaped_for_display(value.get_ref<const std::string&>());
  }
  if (value.is_array()) {
    nlohmann::json items = nlohmann::json::array();
    for (const nlohmann::json& item : value) {
      items.push_back(escaped_json_for_display(item));
    }
    return items;
  }
  if (value.is_object()) {
    nlohmann::json members = nlohmann::json::object();
    for (const auto& [key, member] : value.items()) {
      // Names that become equal once escaped share one member, and the later value replaces the
      // earlier.
      members[escaped_for_display(key)] = escaped_json_for_display(member);
    }
    return members;
  }
  // Numbers, booleans and null carry no text to escape.
  return value;
}

std::string escaped_json_text(std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size());
  std::size_t pos = 0;
  while (pos < json_text.size()) {
    const utf8::Step step = utf8::decode_next(json_text, pos);
    // C0 characters pass through because line breaks and indentation between JSON tokens are
    // legitimate. Ill-formed bytes are copied unchanged too, unlike in `escaped_for_display`.
    if (step.valid && (step.code_point == 0x7F || is_c1(step.code_point))) {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(step.code_point));
    } else {
      out.append(json_text.substr(pos, step.length));
    }
    pos += step.length;
  }
  return out;
}

} // namespace lumetra
