// The rows of the JSON styles: where each keeps our entry, what the entry looks like, and
// how it is found, read, added and removed in a parsed document.

#include "editors/ide_styles.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace lumetra::editors::ide_config {
namespace {

using json = nlohmann::json;

// What sets one JSON style apart from the others.
struct JsonShape {
  std::string_view section; // the member that holds the entries; empty: the row's section key
  // Whether the document holds our entry.
  bool (*present)(const json& document, std::string_view section);
  // The URL that the document's entry names.
  std::optional<std::string> (*url_of)(const Candidate& row, const json& document,
                                       std::string_view section);
  // The entry that configure writes, and whether an existing one already is it.
  json (*entry_for)(const Candidate& row, std::string_view url);
  bool (*holds)(const Candidate& row, const json& entry, std::string_view url);
  bool nested; // an entry one level down is removed too
};

std::string section_of(const JsonShape& shape, const Candidate& row) {
  return std::string(shape.section.empty() ? std::string_view(row.section_key) : shape.section);
}

std::optional<std::string> string_member(const json& object, std::string_view key) {
  if (!object.is_object()) {
    return std::nullopt;
  }
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

bool is_string(const json& object, std::string_view key, std::string_view value) {
  return string_member(object, key) == value;
}

bool args_contain(const json& entry, std::string_view url) {
  auto args = entry.find("args");
  if (args == entry.end() || !args->is_array()) {
    return false;
  }
  return std::any_of(args->begin(), args->end(), [&](const json& arg) {
    return arg.is_string() && arg.get_ref<const std::string&>() == url;
  });
}

json bridge_args(std::string_view url, bool allow_http) {
  json args = json::array({"-y", "mcp-remote", std::string(url)});
  if (allow_http) {
    args.push_back("--allow-http");
  }
  return args;
}

// The `lumetra` member of the document's own section.
const json* top_entry(const json& document, std::string_view section) {
  if (!document.is_object()) {
    return nullptr;
  }
  auto servers = document.find(section);
  if (servers == document.end() || !servers->is_object()) {
    return nullptr;
  }
  auto entry = servers->find("lumetra");
  return entry == servers->end() ? nullptr : &*entry;
}

// ---- the entry under a section, naming the URL (Json, JsonVsCode) ------------------------

bool url_entry_present(const json& document, std::string_view section) {
  return has_lumetra_json(document, section);
}

std::optional<std::string> url_entry_url(const Candidate& row, const json& document,
                                         std::string_view section) {
  auto entry = json_lumetra_entry_of(document, section);
  if (!entry) {
    return std::nullopt;
  }
  if (auto url = string_member(*entry, row.url_key.value_or("url"))) {
    return url;
  }
  return string_member(*entry, "url");
}

json url_entry(const Candidate& row, std::string_view url) {
  json entry = json::object();
  entry[row.url_key.value_or("url")] = url;
  if (row.transport_type) {
    entry["type"] = *row.transport_type;
  }
  return entry;
}

bool holds_url_entry(const Candidate& row, const json& entry, std::string_view url) {
  return is_string(entry, row.url_key.value_or("url"), url) &&
         (!row.transport_type || is_string(entry, "type", *row.transport_type));
}

json vscode_entry(const Candidate&, std::string_view url) {
  return json{{"type", "http"}, {"url", url}};
}

bool holds_vscode_entry(const Candidate&, const json& entry, std::string_view url) {
  return is_string(entry, "type", "http") && is_string(entry, "url", url);
}

// ---- the entry that runs the mcp-remote bridge (JsonBridge, Zed) -------------------------

bool bridge_present(const json& document, std::string_view section) {
  return has_lumetra_json_bridge(document, section);
}

bool zed_present(const json& document, std::string_view section) {
  return top_entry(document, section) != nullptr;
}

std::optional<std::string> bridge_url(const Candidate&, const json& document,
                                      std::string_view section) {
  const json* entry = top_entry(document, section);
  if (entry == nullptr || !entry->is_object()) {
    return std::nullopt;
  }
  auto args = entry->find("args");
  return args == entry->end() ? std::nullopt : first_http_arg(*args);
}

json bridge_entry(const Candidate&, std::string_view url) {
  return json{{"command", "npx"}, {"args", bridge_args(url, true)}};
}

json zed_entry(const Candidate&, std::string_view url) {
  return json{{"command", "npx"}, {"args", bridge_args(url, false)}};
}

bool holds_bridge_entry(const Candidate&, const json& entry, std::string_view url) {
  return is_string(entry, "command", "npx") && args_contain(entry, url);
}

// Zed runs the bridge through any command the user chose.
bool holds_zed_entry(const Candidate&, const json& entry, std::string_view url) {
  return args_contain(entry, url);
}

constexpr JsonShape k_url_shape{"",        url_entry_present, url_entry_url,
                                url_entry, holds_url_entry,   true};
constexpr JsonShape k_vscode_shape{"servers",    url_entry_present,  url_entry_url,
                                   vscode_entry, holds_vscode_entry, true};
constexpr JsonShape k_bridge_shape{"",           bridge_present,     bridge_url,
                                   bridge_entry, holds_bridge_entry, true};
constexpr JsonShape k_zed_shape{"context_servers", zed_present,     bridge_url,
                                zed_entry,         holds_zed_entry, false};

// ---- the operations, shared by the JSON styles ------------------------------------------

// The document of an existing file for changing; empty text gives an empty object. Text that
// does not parse, or holds something other than an object or null, is an error, so that the
// file is never overwritten.
Result<json> document_for_change(std::string_view text) {
  std::string problem;
  auto document = parse_json_text(text, &problem);
  if (!document) {
    return fail(fmt::format("it could not be parsed ({})", problem));
  }
  if (document->is_null()) {
    return json::object();
  }
  if (!document->is_object()) {
    return fail("it does not hold a JSON object");
  }
  return std::move(*document);
}

template <const JsonShape& Shape>
Result<detail::EntryState> read_entry(const Candidate& row, std::string_view text) {
  std::string problem;
  auto document = parse_json_text(text, &problem);
  if (!document) {
    return fail(std::move(problem));
  }
  const std::string section = section_of(Shape, row);
  detail::EntryState state;
  state.present = Shape.present(*document, section);
  if (!state.present) {
    return state;
  }
  state.url = Shape.url_of(row, *document, section);
  if (row.transport_type) {
    if (auto entry = json_lumetra_entry_of(*document, section)) {
      state.type = string_member(*entry, "type");
    }
  }
  return state;
}

template <const JsonShape& Shape>
Result<std::optional<std::string>> add_entry(const Candidate& row, std::string_view text,
                                             std::string_view url) {
  json document = LUMETRA_TRY(document_for_change(text));
  json& section = ensure_section(document, section_of(Shape, row));
  if (auto it = section.find("lumetra");
      it != section.end() && it->is_object() && Shape.holds(row, *it, url)) {
    return std::nullopt;
  }
  section["lumetra"] = Shape.entry_for(row, url);
  return pretty_json(document);
}

// Deletes `document[key].lumetra` when that exists.
bool erase_entry(json& document, std::string_view key) {
  if (!document.is_object()) {
    return false;
  }
  auto section = document.find(key);
  if (section == document.end() || !section->is_object() || !section->contains("lumetra")) {
    return false;
  }
  section->erase("lumetra");
  return true;
}

template <const JsonShape& Shape>
Result<std::optional<std::string>> remove_entry(const Candidate& row, std::string_view text) {
  auto document = parse_json_text(text);
  if (!document || !document->is_object()) {
    return std::nullopt;
  }
  const std::string key = section_of(Shape, row);
  bool removed = erase_entry(*document, key);
  if (!removed && Shape.nested) {
    for (auto& [name, value] : document->items()) {
      if (erase_entry(value, key)) {
        removed = true;
        break;
      }
    }
  }
  if (!removed) {
    return std::nullopt;
  }
  return pretty_json(*document);
}

template <const JsonShape& Shape>
std::string preview_entry(const Candidate& row, std::string_view url) {
  return format_json_preview(json{{"lumetra", Shape.entry_for(row, url)}});
}

template <const JsonShape& Shape> constexpr detail::StyleOps json_ops(std::string_view name) {
  return {name,   read_entry<Shape>, add_entry<Shape>, remove_entry<Shape>, preview_entry<Shape>,
          nullptr};
}

} // namespace

namespace detail {

constinit const StyleOps k_json_ops = json_ops<k_url_shape>("Json");
constinit const StyleOps k_json_vscode_ops = json_ops<k_vscode_shape>("JsonVsCode");
constinit const StyleOps k_json_bridge_ops = json_ops<k_bridge_shape>("JsonBridge");
constinit const StyleOps k_zed_ops = json_ops<k_zed_shape>("Zed");

const StyleOps& style_ops(ConfigType type) {
  // In the order of ConfigType's values.
  static constexpr std::array<const StyleOps*, 8> k_rows{
      &k_json_ops, &k_json_vscode_ops, &k_json_bridge_ops, &k_toml_ops,
      &k_yaml_ops, &k_zed_ops,         &k_hermes_ops,      &k_manual_ops};
  const auto index = static_cast<std::size_t>(type);
  return *k_rows.at(index < k_rows.size() ? index : k_rows.size() - 1);
}

} // namespace detail
} // namespace lumetra::editors::ide_config
