#pragma once
// UTF-8 helpers. Texts are std::string holding UTF-8 bytes; "code point" means a Unicode
// scalar value.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra::utf8 {

// One step of decoding at `text[pos]` (pos < text.size()). A well-formed character gives its
// code point, its byte length and `valid`; an ill-formed sequence gives the length of its
// maximal subpart (at least 1, as the Unicode standard defines it) and `valid` false.
struct Step {
  char32_t code_point = 0;
  std::size_t length = 0;
  bool valid = false;
};
[[nodiscard]] Step decode_next(std::string_view text, std::size_t pos);

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
[[nodiscard]] bool is_valid(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD (maximal subparts, as the
// Unicode standard recommends).
[[nodiscard]] std::string decode_lossy(std::string_view text);

// The code points of valid UTF-8, or none when `text` is not valid.
[[nodiscard]] std::optional<std::u32string> to_code_points(std::string_view text);

// Appends the UTF-8 encoding of `code_point` to `out`; a surrogate or a value past U+10FFFF
// is appended as U+FFFD.
void append(std::string& out, char32_t code_point);

// Number of code points; each ill-formed subpart counts as one, as it would once decoded
// with `decode_lossy`.
[[nodiscard]] std::size_t count_code_points(std::string_view text);

// `text` padded with blanks on the right to `width` code points; longer texts unchanged.
[[nodiscard]] std::string pad_right(std::string_view text, std::size_t width);

// The first `max_code_points` code points of `text` (ill-formed subparts count as one).
[[nodiscard]] std::string cut_code_points(std::string_view text, std::size_t max_code_points);

// The longest prefix of `text` of at most `max_bytes` bytes that does not split a
// well-formed character; ill-formed bytes may be cut anywhere.
[[nodiscard]] std::string_view cut_bytes(std::string_view text, std::size_t max_bytes);

} // namespace lumetra::utf8
