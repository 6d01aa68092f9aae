// The JSON side of the editor configurations: reading with a nesting bound, the presence
// walks, and the pretty form that is written back.

#include "editors/ide_config.hpp"

#include "common/json_document.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "editors/ide_styles.hpp"
#include "editors/user_file.hpp"
#include "platform/fs.hpp"

#include <algorithm>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace lumetra::editors::ide_config {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The path (member names) of the first object under `object`, depth first in name order,
// whose `key` member is an object with a `lumetra` member; `object` itself is not looked at.
bool find_elsewhere(const json& object, std::string_view key, std::size_t depth,
                    std::vector<std::string>& path) {
  if (!object.is_object() || depth > lumetra::json::k_max_depth) {
    return false;
  }
  for (const auto& [name, value] : object.items()) {
    path.push_back(name);
    if (section_entry(value, key) != nullptr || find_elsewhere(value, key, depth + 1, path)) {
      return true;
    }
    path.pop_back();
  }
  return false;
}

// `text` with its comments ("//" to the end of the line, "/* */") and trailing commas (a
// last one before "}" or "]") blanked out byte for byte, line breaks kept; none when it has
// neither.
std::optional<std::string> without_comments(std::string_view text) {
  std::string plain(text);
  bool in_string = false;
  bool changed = false;
  std::optional<std::size_t> comma; // a comma followed by nothing but blanks so far
  for (std::size_t i = 0; i < plain.size(); ++i) {
    const char ch = plain[i];
    if (in_string) {
      i += ch == '\\' ? 1 : 0;
      in_string = ch != '"';
    } else if (ch == '"') {
      in_string = true;
      comma.reset();
    } else if (ch == '/' && i + 1 < plain.size() && (plain[i + 1] == '/' || plain[i + 1] == '*')) {
      const bool to_line_end = plain[i + 1] == '/';
      std::size_t end = to_line_end ? plain.find('\n', i) : plain.find("*/", i + 2);
      end = end == std::string::npos ? plain.size() : end + (to_line_end ? 0 : 2);
      for (std::size_t j = i; j < end; ++j) {
        plain[j] = plain[j] == '\n' ? '\n' : ' ';
      }
      changed = true;
      i = end - 1;
    } else if (ch == ',') {
      comma = i;
    } else if ((ch == '}' || ch == ']') && comma) {
      plain[*comma] = ' ';
      changed = true;
      comma.reset();
    } else if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') {
      comma.reset();
    }
  }
  return changed ? std::optional<std::string>(std::move(plain)) : std::nullopt;
}

// "line <n>, column <n>" of the byte at `offset` of `text`; a column counts characters.
std::string place_of(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, std::min(offset, text.size()));
  const std::size_t line_break = before.rfind('\n');
  const std::size_t line_start = line_break == std::string_view::npos ? 0 : line_break + 1;
  return fmt::format("line {}, column {}", std::ranges::count(before, '\n') + 1,
                     utf8::count_code_points(before.substr(line_start)) + 1);
}

} // namespace

namespace detail {

Result<json> json_document(std::string_view text) {
  if (const std::optional<std::string_view> problem = text_problem(text)) {
    return fail(fmt::format("it {}", *problem));
  }
  const std::string_view body = strings::trim(text);
  if (body.empty()) {
    return json::object();
  }
  // The parser would skip a byte-order mark; strict JSON has none. The one a file starts
  // with is taken off before (without_byte_order_mark).
  if (body.starts_with(k_byte_order_mark)) {
    return fail("it starts with a byte-order mark");
  }
  auto document = lumetra::json::parse_document(body);
  if (document) {
    return std::move(*document);
  }
  if (auto plain = without_comments(body); plain && lumetra::json::parse_document(*plain)) {
    return fail(Error::typed(
        JsonComments{}, "it has comments or trailing commas, which this program does not edit"));
  }
  const auto* syntax = document.error().find<lumetra::json::SyntaxError>();
  if (syntax == nullptr) {
    return fail(fmt::format("it is not valid JSON: {}", document.error().message()));
  }
  // The parser counts from the trimmed text, and its count ends with the byte it stopped at.
  const auto offset = static_cast<std::size_t>(body.data() - text.data()) +
                      std::max<std::size_t>(syntax->bytes_read, 1) - 1;
  return fail(
      fmt::format("it is not valid JSON: {} at {}", syntax->reason, place_of(text, offset)));
}

} // namespace detail

const json* section_entry(const json& object, std::string_view key) {
  if (!object.is_object()) {
    return nullptr;
  }
  auto section = object.find(key);
  if (section == object.end() || !section->is_object()) {
    return nullptr;
  }
  auto entry = section->find("lumetra");
  return entry == section->end() ? nullptr : &*entry;
}

std::optional<json> parse_json_text(std::string_view text, std::string* problem) {
  auto document = detail::json_document(text);
  if (!document) {
    if (problem != nullptr) {
      *problem = document.error().display();
    }
    return std::nullopt;
  }
  return std::move(*document);
}

std::optional<json> read_json(const fs::path& path) {
  if (!path_exists(path)) {
    return std::nullopt;
  }
  auto bytes = platform::read_file(path, platform::k_max_user_file_bytes);
  if (!bytes) {
    return std::nullopt;
  }
  return parse_json_text(without_byte_order_mark(*bytes).text);
}

bool has_lumetra_json(const json& document, std::string_view key) {
  return section_entry(document, key) != nullptr;
}

bool has_lumetra_json_bridge(const json& document, std::string_view key) {
  const json* entry = section_entry(document, key);
  if (entry == nullptr || !entry->is_object()) {
    return false;
  }
  auto command = entry->find("command");
  auto args = entry->find("args");
  return command != entry->end() && command->is_string() && *command == "npx" &&
         args != entry->end() && args->is_array() && has_mcp_remote_arg(*args);
}

std::optional<json> json_lumetra_entry_of(const json& document, std::string_view section_key) {
  if (const json* entry = section_entry(document, section_key)) {
    return *entry;
  }
  return std::nullopt;
}

std::optional<std::string> json_entry_elsewhere(const json& document,
                                                std::string_view section_key) {
  std::vector<std::string> path;
  if (!find_elsewhere(document, section_key, 0, path)) {
    return std::nullopt;
  }
  path.emplace_back(section_key);
  path.emplace_back("lumetra");
  return fmt::format("{}", fmt::join(path, " \u203a "));
}

std::optional<json> json_lumetra_entry(const fs::path& path, std::string_view section_key) {
  auto document = read_json(path);
  if (!document) {
    return std::nullopt;
  }
  return json_lumetra_entry_of(*document, section_key);
}

std::optional<std::string> first_http_arg(const json& args) {
  if (!args.is_array()) {
    return std::nullopt;
  }
  for (const json& arg : args) {
    if (arg.is_string() && arg.get_ref<const std::string&>().starts_with("http")) {
      return arg.get<std::string>();
    }
  }
  return std::nullopt;
}

bool has_mcp_remote_arg(const json& args) {
  if (!args.is_array()) {
    return false;
  }
  for (const json& arg : args) {
    if (arg.is_string() && arg == "mcp-remote") {
      return true;
    }
  }
  return false;
}

namespace {

// Whether `value` is the number a file wrote as -0: the reader keeps every integer written
// without a sign as unsigned, so a signed zero can only be that.
bool is_negative_zero(const json& value) {
  return value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() == 0;
}

// The pretty form of `value` at `indent`, as nlohmann's writer makes it; with `as_read` (a
// document read from a file) a -0 of the user's is kept as they wrote it. The reader bounds the
// nesting, so the recursion is bounded.
void append_pretty(const json& value, std::size_t indent, bool as_read, std::string& out) {
  const bool object = value.is_object();
  if ((!object && !value.is_array()) || value.empty()) {
    // Strings come from parsed UTF-8 or from the program, so the strict handler never throws
    // on a document read here; replacing keeps the writer total for any other caller.
    out += as_read && is_negative_zero(value)
               ? "-0"
               : value.dump(-1, ' ', false, json::error_handler_t::replace);
    return;
  }
  out += object ? "{\n" : "[\n";
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) {
      out += ",\n";
    }
    first = false;
    out.append(indent + 2, ' ');
    if (object) {
      out += json(it.key()).dump(-1, ' ', false, json::error_handler_t::replace);
      out += ": ";
    }
    append_pretty(*it, indent + 2, as_read, out);
  }
  out += '\n';
  out.append(indent, ' ');
  out += object ? '}' : ']';
}

} // namespace

std::string pretty_json(const json& value) {
  std::string out;
  append_pretty(value, 0, false, out);
  return out + "\n";
}

std::string pretty_json_as_read(const json& document) {
  std::string out;
  append_pretty(document, 0, true, out);
  return out + "\n";
}

std::string format_json_preview(const json& value) {
  std::string pretty = value.dump(2, ' ', false, json::error_handler_t::replace);
  std::vector<std::string_view> lines = strings::split(pretty, '\n');
  std::string out;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    std::string_view line = lines[i];
    line.remove_prefix(std::min<std::size_t>(2, line.size()));
    if (!out.empty() || i > 1) {
      out += '\n';
    }
    out += line;
  }
  return out;
}

Status write_json(const fs::path& path, const json& value) {
  return write_user_file(path, pretty_json(value));
}

json& ensure_section(json& document, const std::string& key) {
  json& section = document[key];
  if (!section.is_object()) {
    section = json::object();
  }
  return section;
}

} // namespace lumetra::editors::ide_config
