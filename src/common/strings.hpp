#pragma once
// Small text helpers shared by every library.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra::strings {

// True for the code points of Unicode's White_Space property.
[[nodiscard]] bool is_unicode_white_space(char32_t code_point);

// `text` without Unicode White_Space at either end. Bytes that are not valid UTF-8 are kept.
[[nodiscard]] std::string_view trim(std::string_view text);

// ASCII-only case folding, for the yes/no answers and the like.
[[nodiscard]] std::string ascii_lower(std::string_view text);
[[nodiscard]] bool iequals_ascii(std::string_view a, std::string_view b);

// Splits at every `separator`, keeping empty pieces (also a trailing one).
[[nodiscard]] std::vector<std::string_view> split(std::string_view text, char separator);

} // namespace lumetra::strings
