#pragma once
// A strict JSON reader for documents that cross a trust boundary (the update state, the
// release manifest, an editor's configuration file), with messages that say what is wrong and
// where.
//
// `parse` turns UTF-8 text into a tree of `Value`s. It refuses a byte-order mark, text after
// the value, invalid UTF-8 and nesting deeper than 128 levels. Objects keep every member in
// document order, repeated keys included, so that a typed reader can refuse them; numbers
// keep the text they were written as, so that each reader checks its own range. Every value
// and key also says which bytes of the text it is, so that a change of one value can leave
// every other byte of the text as it was (`parse_outline` keeps only the upper levels of a
// large document, and reads comments where the file's format allows them).
//
// Every error message ends with " at line L column C": L is 1-based, C counts the bytes of
// that line read when reading stopped (so it is the 1-based column of the last byte read,
// and 0 when nothing of the line was read). Typed faults use these forms:
//   missing field `<key>`
//   duplicate field `<key>`
//   invalid type: <found>, expected <what>      (found: null, boolean `true`, integer `5`,
//                                                floating point `1.5`, string "x", sequence, map)
//   invalid value: integer `<n>`, expected <what>  (negative, or too large for the width)
//   unknown variant `<text>`, expected one of `a`, `b`
//   trailing characters

#include "common/error.hpp"
#include "common/number.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace lumetra::json {

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  bool operator==(const Position&) const = default;
};

enum class Kind { Null, Boolean, Number, String, Array, Object };

// The bytes [begin, end) of the text that a value or a key is: a string with its quotes, a
// container from its opening to its closing bracket.
struct Extent {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const Extent&) const = default;
};

struct Member;

struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;            // String: the decoded text; Number: the text as written
  std::vector<Value> items;    // Array
  std::vector<Member> members; // Object: document order, repeated keys kept
  Position end;                // where reading stopped just after the value
  Extent extent;               // its bytes in the text
};

struct Member {
  std::string key;
  Position key_end; // just after the key's closing quote
  Extent key_extent;
  Value value;
};

// The tree of `text`, or the first syntax fault.
[[nodiscard]] Result<Value> parse(std::string_view text);

// How `parse_outline` reads a document.
struct OutlineOptions {
  // JSON with comments (JSONC): "//" to the end of the line and "/* */" are white space, and
  // so is a comma after the last value of an object or array.
  bool comments = false;
  // The levels of containers that keep their values: the root's own members at 1. Deeper
  // values are read and checked as the others, but a container there keeps only its kind and
  // extent, so that a large document takes little memory.
  std::size_t keep_depth = std::size_t(-1);
  // Every member with this name, at any depth, is reported by its path (`Outline::found`);
  // nothing when empty.
  std::string_view find_key;
};

// At most this many paths are reported in `Outline::found`.
inline constexpr std::size_t k_max_found_paths = 16;

struct Outline {
  Value root;
  bool comments = false; // comments or a comma before a closing bracket were read
  // The member names from the root to each member named `find_key` that is reached through
  // objects alone, the name itself last, in document order.
  std::vector<std::vector<std::string>> found;
};

// The document of `text` as OutlineOptions say, or the first syntax fault (an unclosed
// comment: "unterminated comment at line L column C").
[[nodiscard]] Result<Outline> parse_outline(std::string_view text, const OutlineOptions& options);

// An error whose message is "<what> at line L column C".
[[nodiscard]] Error error_at(std::string_view what, Position position);

// How a value is named in "invalid type" messages: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map.
[[nodiscard]] std::string describe(const Value& value);

// Conversions of one value; each error is placed at the value's end.
[[nodiscard]] Result<std::uint32_t> to_u32(const Value& value);
[[nodiscard]] Result<std::uint64_t> to_u64(const Value& value);
[[nodiscard]] Result<number::u128> to_u128(const Value& value);
[[nodiscard]] Result<bool> to_bool(const Value& value);
[[nodiscard]] Result<std::string> to_string(const Value& value);
// The index in `names` of a string value; `expected` names the type for other kinds
// ("enum UpdatePhase").
[[nodiscard]] Result<std::size_t>
to_variant(const Value& value, std::span<const std::string_view> names, std::string_view expected);

// Fails with "duplicate field `<key>`" at the first repeated key of any object in the tree,
// skipped members included (ObjectReader::open checks only the object it opens).
[[nodiscard]] Status check_unique_keys(const Value& value);

// Typed access to the members of one object. Members not asked for are ignored.
class ObjectReader {
public:
  // Fails unless `value` is an object ("invalid type: ..., expected <expected>") whose keys are
  // all distinct ("duplicate field `<key>`" at the first repeat). `value` must outlive the
  // reader.
  [[nodiscard]] static Result<ObjectReader> open(const Value& value, std::string_view expected);

  // The member's value; "missing field `<key>`" at the end of the object when absent.
  [[nodiscard]] Result<const Value*> required(std::string_view key) const;
  // The member's value; null when it is absent or JSON null.
  [[nodiscard]] const Value* optional(std::string_view key) const;

  // `convert(value)` of a required member; `convert` returns a Result.
  template <class Convert>
  [[nodiscard]] auto field(std::string_view key, Convert&& convert) const
      -> std::invoke_result_t<Convert, const Value&> {
    const Value* value = LUMETRA_TRY(required(key));
    return std::forward<Convert>(convert)(*value);
  }

  // `convert(value)` of an optional member, none when it is absent or null.
  template <class Convert>
  [[nodiscard]] auto optional_field(std::string_view key, Convert&& convert) const
      -> Result<std::optional<typename std::invoke_result_t<Convert, const Value&>::value_type>> {
    const Value* value = optional(key);
    if (value == nullptr) {
      return std::nullopt;
    }
    return LUMETRA_TRY(std::forward<Convert>(convert)(*value));
  }

  [[nodiscard]] Result<std::uint32_t> u32(std::string_view key) const { return field(key, to_u32); }
  [[nodiscard]] Result<std::uint64_t> u64(std::string_view key) const { return field(key, to_u64); }
  [[nodiscard]] Result<number::u128> u128(std::string_view key) const {
    return field(key, to_u128);
  }
  [[nodiscard]] Result<bool> boolean(std::string_view key) const { return field(key, to_bool); }
  [[nodiscard]] Result<std::string> string(std::string_view key) const {
    return field(key, to_string);
  }

  // Every member in document order (keys known to be distinct), for maps.
  [[nodiscard]] const std::vector<Member>& members() const { return m_value->members; }
  [[nodiscard]] const Value& value() const { return *m_value; }

private:
  explicit ObjectReader(const Value& value) : m_value(&value) {}
  const Value* m_value;
};

} // namespace lumetra::json
