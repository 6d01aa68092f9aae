#include "common/json_reader.hpp"

#include "common/display_text.hpp"
#include "common/json_document.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace lumetra::json {
namespace {

constexpr std::string_view k_byte_order_mark = "\xEF\xBB\xBF";

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Line and column of a byte offset; moves forward only, so the whole parse costs one pass.
class LineCounter {
public:
  explicit LineCounter(std::string_view text) : m_text(text) {}

  Position at(std::size_t offset) {
    offset = std::min(offset, m_text.size());
    if (offset < m_offset) {
      m_offset = 0;
      m_line = 1;
      m_line_start = 0;
    }
    for (; m_offset < offset; ++m_offset) {
      if (m_text[m_offset] == '\n') {
        ++m_line;
        m_line_start = m_offset + 1;
      }
    }
    return Position{m_line, offset - m_line_start};
  }

private:
  std::string_view m_text;
  std::size_t m_offset = 0;
  std::size_t m_line = 1;
  std::size_t m_line_start = 0;
};

// An input iterator that publishes how far the lexer has read, so that each SAX event can be
// given the place in the text where it happened.
class CountingIterator {
public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, const char** read_to) : m_at(at), m_read_to(read_to) {}
  reference operator*() const { return *m_at; }
  CountingIterator& operator++() {
    *m_read_to = ++m_at;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return m_at == other.m_at; }

private:
  const char* m_at;
  const char** m_read_to;
};

// The cleaned wording of a fault that nlohmann's parser reports.
std::string syntax_fault(const std::string& last_token, const nlohmann::json::exception& ex) {
  if (ex.id == 406) {
    return "number out of range";
  }
  std::string what = ex.what();
  // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
  if (const auto tag_end = what.find("] ");
      what.starts_with("[json.exception.") && tag_end != std::string::npos) {
    what.erase(0, tag_end + 2);
  }
  if (what.starts_with("parse error")) {
    if (const auto colon = what.find(": "); colon != std::string::npos) {
      what.erase(0, colon + 2);
    }
  }
  // The token read so far can be as long as the document; the position says where it is.
  const std::string echo = "; last read: '" + last_token + "'";
  if (const auto at = what.find(echo); at != std::string::npos) {
    what.erase(at, echo.size());
  }
  return what;
}

// Builds the tree from nlohmann's SAX events, each value with its bytes in the text. Below
// `keep_depth` levels of containers nothing is kept but the container itself; members named
// `find_key` are reported by their path wherever they are.
class TreeBuilder {
public:
  TreeBuilder(std::string_view text, const char** read_to, const OutlineOptions& options)
      : m_text(text), m_read_to(read_to), m_lines(text), m_keep_depth(options.keep_depth),
        m_find_key(options.find_key) {}

  bool null() { return add(Value{}, offset()); }
  bool boolean(bool flag) {
    Value value{.kind = Kind::Boolean, .boolean = flag};
    return add(std::move(value), offset());
  }
  // Only texts with a minus sign arrive here; "-0" arrives as 0.
  bool number_integer(std::int64_t n) { return add_number(n == 0 ? "-0" : fmt::format("{}", n)); }
  // JSON allows no leading zeros, so the decimal form of the value is the text as written.
  bool number_unsigned(std::uint64_t n) { return add_number(fmt::format("{}", n)); }
  // Also every integer beyond 64 bits, with its text.
  bool number_float(double, const std::string& raw) { return add_number(raw); }
  bool string(std::string& text) {
    Value value{.kind = Kind::String};
    if (m_skipped == 0) {
      value.text = std::move(text);
    }
    return add(std::move(value), offset());
  }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Kind::Object); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Kind::Array); }
  bool end_array() { return close(); }
  bool key(std::string& text) {
    const std::size_t end = offset();
    m_key_extent = Extent{token_start(), end};
    m_key = std::move(text);
    m_key_end = m_lines.at(end);
    m_logical = end;
    if (!m_find_key.empty() && m_key == m_find_key) {
      remember_path();
    }
    return true;
  }
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::json::exception& ex) {
    if (!m_error) {
      // nlohmann counts the end of input as one byte read; the text has no such byte.
      m_error = error_at(syntax_fault(last_token, ex), LineCounter(m_text).at(position));
    }
    return false;
  }

  [[nodiscard]] std::optional<Error> take_error() { return std::move(m_error); }
  [[nodiscard]] Value take_root() { return std::move(m_root); }
  [[nodiscard]] std::size_t root_end() const { return m_root_end; }
  [[nodiscard]] std::vector<std::vector<std::string>> take_found() { return std::move(m_found); }

private:
  std::size_t offset() const { return static_cast<std::size_t>(*m_read_to - m_text.data()); }

  // The first byte after the previous token that is no blank or separator: where the token
  // of the event starts.
  std::size_t token_start() const {
    std::size_t start = m_logical;
    while (start < m_text.size() &&
           (is_blank(m_text[start]) || m_text[start] == ',' || m_text[start] == ':')) {
      ++start;
    }
    return start;
  }

  // The lexer reads one byte past a number (it may even be a digit: "01" is the number 0
  // followed by 1), so the number's place comes from its text.
  bool add_number(std::string raw) {
    const std::size_t end = std::min(token_start() + raw.size(), m_text.size());
    Value value{.kind = Kind::Number};
    if (m_skipped == 0) {
      value.text = std::move(raw);
    }
    return add(std::move(value), end);
  }

  // Places a finished scalar, or an opened container, in its parent.
  Value* place(Value value, std::size_t begin, std::size_t end) {
    value.end = m_lines.at(end);
    value.extent = Extent{begin, end};
    if (m_stack.empty()) {
      m_root = std::move(value);
      m_root_end = end;
      return &m_root;
    }
    Value& parent = *m_stack.back();
    if (parent.kind == Kind::Array) {
      parent.items.push_back(std::move(value));
      return &parent.items.back();
    }
    parent.members.push_back(Member{std::move(m_key), m_key_end, m_key_extent, std::move(value)});
    return &parent.members.back().value;
  }

  bool add(Value value, std::size_t end) {
    if (m_skipped == 0) {
      place(std::move(value), token_start(), end);
    }
    m_logical = end;
    return true;
  }

  bool open(Kind kind) {
    if (m_open.size() >= k_max_depth) {
      m_error = error_at("recursion limit exceeded", m_lines.at(offset()));
      return false;
    }
    const std::size_t begin = offset() - 1; // the bracket just read
    if (!m_find_key.empty()) {
      m_path.push_back(m_open.empty() || m_open.back() == Kind::Object
                           ? std::optional<std::string>(m_key)
                           : std::nullopt);
    }
    m_open.push_back(kind);
    if (m_skipped > 0) {
      ++m_skipped;
    } else {
      Value* value = place(Value{.kind = kind}, begin, offset());
      m_stack.push_back(value);
      if (m_stack.size() > m_keep_depth) {
        m_skipped = 1; // what it holds is read, not kept
      }
    }
    m_logical = offset();
    return true;
  }

  bool close() {
    const std::size_t end = offset();
    m_open.pop_back();
    if (!m_path.empty()) {
      m_path.pop_back();
    }
    if (m_skipped > 1) {
      --m_skipped;
    } else {
      m_skipped = 0;
      Value& value = *m_stack.back();
      value.end = m_lines.at(end);
      value.extent.end = end;
      if (m_stack.size() == 1) {
        m_root_end = end;
      }
      m_stack.pop_back();
    }
    m_logical = end;
    return true;
  }

  // The path of a member named `find_key`, when every container above it is an object.
  void remember_path() {
    if (m_found.size() >= k_max_found_paths || m_open.empty() || m_open.back() != Kind::Object) {
      return;
    }
    std::vector<std::string> path;
    path.reserve(m_path.size());
    // The first entry is the root's, which no name leads to.
    for (std::size_t i = 1; i < m_path.size(); ++i) {
      if (!m_path[i]) {
        return;
      }
      path.push_back(*m_path[i]);
    }
    path.push_back(m_key);
    m_found.push_back(std::move(path));
  }

  std::string_view m_text;
  const char** m_read_to;
  LineCounter m_lines;
  std::size_t m_keep_depth;
  std::string_view m_find_key;
  // Kept containers that are open, innermost last. Only the innermost one grows, so the
  // pointers into the vectors of the outer ones stay valid.
  std::vector<Value*> m_stack;
  std::vector<Kind> m_open; // every open container, kept or not
  // The name each open container is the value of (none for an array's item), when names are
  // looked for.
  std::vector<std::optional<std::string>> m_path;
  std::size_t m_skipped = 0; // open containers below the innermost kept one
  std::string m_key;
  Position m_key_end;
  Extent m_key_extent;
  Value m_root;
  std::size_t m_root_end = 0;
  std::size_t m_logical = 0; // just after the last token that gave an event
  std::vector<std::vector<std::string>> m_found;
  std::optional<Error> m_error;
};

// `text` with its comments ("//" to the end of the line, "/* */") and the commas that end an
// object or array replaced by blanks byte for byte, line breaks kept, so that every byte
// stays where it was; none when it has neither. An unclosed "/*" is an error.
Result<std::optional<std::string>> without_comments(std::string_view text) {
  std::optional<std::string> plain; // a copy once something is blanked
  const auto edited = [&]() -> std::string& {
    if (!plain) {
      plain.emplace(text);
    }
    return *plain;
  };
  bool in_string = false;
  char last = 0;                    // the last byte of a token
  std::optional<std::size_t> comma; // a comma after a value, followed by blanks so far
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (in_string) {
      if (ch == '\\') {
        ++i;
      } else if (ch == '"') {
        in_string = false;
        last = ch;
      }
    } else if (ch == '"') {
      in_string = true;
      comma.reset();
    } else if (ch == '/' && i + 1 < text.size() && (text[i + 1] == '/' || text[i + 1] == '*')) {
      const bool to_line_end = text[i + 1] == '/';
      std::size_t end = to_line_end ? text.find_first_of("\r\n", i) : text.find("*/", i + 2);
      if (end == std::string_view::npos) {
        if (!to_line_end) {
          return fail(error_at("unterminated comment", LineCounter(text).at(i + 1)));
        }
        end = text.size();
      } else if (!to_line_end) {
        end += 2;
      }
      std::string& out = edited();
      for (std::size_t j = i; j < end; ++j) {
        if (out[j] != '\n' && out[j] != '\r') {
          out[j] = ' ';
        }
      }
      i = end - 1;
    } else if (ch == ',') {
      comma = last == '{' || last == '[' || last == ',' ? std::nullopt : std::optional(i);
      last = ch;
    } else if ((ch == '}' || ch == ']') && comma) {
      edited()[*comma] = ' ';
      comma.reset();
      last = ch;
    } else if (!is_blank(ch)) {
      comma.reset();
      last = ch;
    }
  }
  return plain;
}

Result<Outline> read_outline(std::string_view text, const OutlineOptions& options) {
  if (text.starts_with(k_byte_order_mark)) {
    return fail(error_at("unexpected byte-order mark", Position{1, 1}));
  }
  Outline outline;
  std::optional<std::string> plain;
  if (options.comments) {
    plain = LUMETRA_TRY(without_comments(text));
    outline.comments = plain.has_value();
  }
  const std::string_view read = plain ? std::string_view(*plain) : text;
  const char* read_to = read.data();
  TreeBuilder builder(read, &read_to, options);
  const CountingIterator first(read.data(), &read_to);
  const CountingIterator last(read.data() + read.size(), &read_to);
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                       /*strict=*/false, /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& ex) {
    return fail(
        error_at(ex.what(), LineCounter(read).at(static_cast<std::size_t>(read_to - read.data()))));
  }
  if (auto error = builder.take_error()) {
    return fail(std::move(*error));
  }
  if (!parsed) {
    return fail(error_at("invalid JSON", Position{}));
  }
  std::size_t rest = builder.root_end();
  while (rest < read.size() && is_blank(read[rest])) {
    ++rest;
  }
  if (rest < read.size()) {
    return fail(error_at("trailing characters", LineCounter(read).at(rest + 1)));
  }
  outline.root = builder.take_root();
  outline.found = builder.take_found();
  return outline;
}

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (byte < 0x20) {
      out += fmt::format("\\u{:04x}", byte);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

bool has_fraction_or_exponent(std::string_view number) {
  return number.find_first_of(".eE") != std::string_view::npos;
}

// The unsigned value of an integer number that fits `max`, else the error for it.
Result<number::u128> to_unsigned(const Value& value, number::u128 max, std::string_view expected) {
  if (value.kind != Kind::Number || has_fraction_or_exponent(value.text)) {
    return fail(error_at(fmt::format("invalid type: {}, expected {}", describe(value), expected),
                         value.end));
  }
  const auto parsed =
      value.text.starts_with('-') ? std::nullopt : number::parse_digits_u128(value.text);
  if (!parsed || *parsed > max) {
    return fail(error_at(
        fmt::format("invalid value: integer `{}`, expected {}", value.text, expected), value.end));
  }
  return *parsed;
}

// The first repeated key of one object, in document order.
Status unique_member_keys(const Value& object) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(object.members.size());
  for (const Member& member : object.members) {
    if (!seen.insert(member.key).second) {
      return fail(error_at(fmt::format("duplicate field `{}`", member.key), member.key_end));
    }
  }
  return {};
}

} // namespace

Error error_at(std::string_view what, Position position) {
  // `what` may quote the document (a key, a variant name).
  return Error(fmt::format("{} at line {} column {}", escaped_for_display(what), position.line,
                           position.column));
}

Result<Value> parse(std::string_view text) {
  Outline outline = LUMETRA_TRY(read_outline(text, OutlineOptions{}));
  return std::move(outline.root);
}

Result<Outline> parse_outline(std::string_view text, const OutlineOptions& options) {
  return read_outline(text, options);
}

std::string describe(const Value& value) {
  switch (value.kind) {
  case Kind::Null:
    return "null";
  case Kind::Boolean:
    return value.boolean ? "boolean `true`" : "boolean `false`";
  case Kind::Number:
    return has_fraction_or_exponent(value.text) ? fmt::format("floating point `{}`", value.text)
                                                : fmt::format("integer `{}`", value.text);
  case Kind::String:
    return "string " + quote_text(value.text);
  case Kind::Array:
    return "sequence";
  case Kind::Object:
    return "map";
  }
  return "value";
}

Result<std::uint32_t> to_u32(const Value& value) {
  const auto n = LUMETRA_TRY(to_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32"));
  return static_cast<std::uint32_t>(n);
}

Result<std::uint64_t> to_u64(const Value& value) {
  const auto n = LUMETRA_TRY(to_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64"));
  return static_cast<std::uint64_t>(n);
}

Result<number::u128> to_u128(const Value& value) {
  return to_unsigned(value, ~number::u128{0}, "u128");
}

Result<bool> to_bool(const Value& value) {
  if (value.kind != Kind::Boolean) {
    return fail(
        error_at(fmt::format("invalid type: {}, expected a boolean", describe(value)), value.end));
  }
  return value.boolean;
}

Result<std::string> to_string(const Value& value) {
  if (value.kind != Kind::String) {
    return fail(
        error_at(fmt::format("invalid type: {}, expected a string", describe(value)), value.end));
  }
  return value.text;
}

Result<std::size_t> to_variant(const Value& value, std::span<const std::string_view> names,
                               std::string_view expected) {
  if (value.kind != Kind::String) {
    return fail(error_at(fmt::format("invalid type: {}, expected {}", describe(value), expected),
                         value.end));
  }
  const auto found = std::find(names.begin(), names.end(), value.text);
  if (found != names.end()) {
    return static_cast<std::size_t>(found - names.begin());
  }
  std::string accepted;
  for (const std::string_view name : names) {
    accepted += accepted.empty() ? "" : ", ";
    accepted += fmt::format("`{}`", name);
  }
  return fail(error_at(
      fmt::format("unknown variant `{}`, expected one of {}", value.text, accepted), value.end));
}

Status check_unique_keys(const Value& value) {
  // An object's own keys are checked before the values of its members.
  if (value.kind == Kind::Object) {
    LUMETRA_TRY(unique_member_keys(value));
  }
  for (const Value& item : value.items) {
    LUMETRA_TRY(check_unique_keys(item));
  }
  for (const Member& member : value.members) {
    LUMETRA_TRY(check_unique_keys(member.value));
  }
  return {};
}

Result<ObjectReader> ObjectReader::open(const Value& value, std::string_view expected) {
  if (value.kind != Kind::Object) {
    return fail(error_at(fmt::format("invalid type: {}, expected {}", describe(value), expected),
                         value.end));
  }
  LUMETRA_TRY(unique_member_keys(value));
  return ObjectReader(value);
}

Result<const Value*> ObjectReader::required(std::string_view key) const {
  for (const Member& member : m_value->members) {
    if (member.key == key) {
      return &member.value;
    }
  }
  return fail(error_at(fmt::format("missing field `{}`", key), m_value->end));
}

const Value* ObjectReader::optional(std::string_view key) const {
  for (const Member& member : m_value->members) {
    if (member.key == key) {
      return member.value.kind == Kind::Null ? nullptr : &member.value;
    }
  }
  return nullptr;
}

} // namespace lumetra::json
