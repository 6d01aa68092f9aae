// The JSON side of the editor configurations: reading with a nesting bound, the presence
// walks, and the pretty form that is written back.

#include "editors/ide_config.hpp"

#include "common/json_document.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "editors/user_file.hpp"
#include "platform/fs.hpp"

#include <system_error>

#include <fmt/format.h>

namespace lumetra::editors::ide_config {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// One application of the section walk of has_lumetra_json at `depth`.
template <class Test>
bool walk_sections(const json& object, std::string_view key, const Test& test, std::size_t depth) {
  if (!object.is_object() || depth > lumetra::json::k_max_depth) {
    return false;
  }
  if (auto it = object.find(key); it != object.end() && it->is_object()) {
    return test(*it);
  }
  for (const auto& [name, value] : object.items()) {
    if (value.is_object() && walk_sections(value, key, test, depth + 1)) {
      return true;
    }
  }
  return false;
}

} // namespace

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
  auto refuse = [&](std::string why) -> std::optional<json> {
    if (problem != nullptr) {
      *problem = std::move(why);
    }
    return std::nullopt;
  };
  if (!utf8::is_valid(text)) {
    return refuse("it is not valid UTF-8");
  }
  const std::string_view body = strings::trim(text);
  if (body.empty()) {
    return json::object();
  }
  // The parser would skip a byte-order mark; strict JSON has none. The one a file starts
  // with is taken off before (without_byte_order_mark).
  if (body.starts_with("\xEF\xBB\xBF")) {
    return refuse("it starts with a byte-order mark");
  }
  auto document = lumetra::json::parse_document(body);
  if (!document) {
    return refuse(fmt::format("it is not valid JSON: {}", document.error().message()));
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
  return walk_sections(
      document, key, [](const json& section) { return section.contains("lumetra"); }, 0);
}

bool has_lumetra_json_bridge(const json& document, std::string_view key) {
  auto is_bridge = [](const json& section) {
    auto entry = section.find("lumetra");
    if (entry == section.end() || !entry->is_object()) {
      return false;
    }
    auto command = entry->find("command");
    auto args = entry->find("args");
    return command != entry->end() && command->is_string() && *command == "npx" &&
           args != entry->end() && args->is_array() && has_mcp_remote_arg(*args);
  };
  return walk_sections(document, key, is_bridge, 0);
}

std::optional<json> json_lumetra_entry_of(const json& document, std::string_view section_key) {
  if (const json* entry = section_entry(document, section_key)) {
    return *entry;
  }
  if (!document.is_object()) {
    return std::nullopt;
  }
  for (const auto& [name, value] : document.items()) {
    if (const json* entry = section_entry(value, section_key)) {
      return *entry;
    }
  }
  return std::nullopt;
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

std::string pretty_json(const json& value) {
  // Strings come from parsed UTF-8 or from the program, so the strict handler never throws
  // on a document read here; replacing keeps the writer total for any other caller.
  return value.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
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
