#pragma once
// Writes JSON documents in one fixed pretty layout, byte for byte:
//
//   {
//     "key": "value",
//     "record": {
//       "n": 1
//     },
//     "none": null
//   }
//
// A line break after each opening brace and after each member, two spaces of indentation
// per level, a colon and one space after a key, a comma at the end of every member line but
// the last, the closing brace on its own line at the indentation of the line that opened it
// (an empty object is "{}"). No final line break. Numbers are plain unsigned decimals, 128-bit
// ones included. Texts get the escapes JSON requires (lower-case \u00XX for other control
// characters) and are otherwise written as UTF-8.

#include "common/error.hpp"
#include "common/number.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra::json {

class PrettyWriter {
public:
  // A value: the whole document, or the value of the member whose key was written last.
  void begin_object();
  void end_object();
  void null();
  void number(number::u128 value);
  // Text that is not valid UTF-8 makes `finish` fail: a reader would refuse the document.
  void string(std::string_view text);

  // A member of the innermost open object; its value follows.
  void key(std::string_view name);

  // The document, or "text of `<key>` is not valid UTF-8" for the first such text.
  [[nodiscard]] Result<std::string> finish() &&;

private:
  void write_quoted(std::string_view text);

  std::string m_out;
  std::vector<bool> m_has_members; // one entry per open object
  std::string m_key;
  std::optional<Error> m_error;
};

} // namespace lumetra::json
