// The rows of the JSON styles: where each keeps our entry, what the entry looks like, and
// how it is found, read, added and removed in a parsed document.

#include "editors/ide_styles.hpp"

#include "common/display_text.hpp"
#include "common/strings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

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
  return section_entry(document, section) != nullptr;
}

std::optional<std::string> bridge_url(const Candidate&, const json& document,
                                      std::string_view section) {
  const json* entry = section_entry(document, section);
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

constexpr JsonShape k_url_shape{"", url_entry_present, url_entry_url, url_entry, holds_url_entry};
constexpr JsonShape k_vscode_shape{"servers", url_entry_present, url_entry_url, vscode_entry,
                                   holds_vscode_entry};
constexpr JsonShape k_bridge_shape{"", bridge_present, bridge_url, bridge_entry,
                                   holds_bridge_entry};
constexpr JsonShape k_zed_shape{"context_servers", zed_present, bridge_url, zed_entry,
                                holds_zed_entry};

// ---- values a rewrite would change -------------------------------------------------------

// The decimal value of a JSON number's text as its digits without leading or trailing zeros
// and the power of ten of the last one: "1.50e2" and "150" both give {"15", 1}.
std::pair<std::string, long long> decimal_value(std::string_view number) {
  std::string digits;
  long long exponent = 0;
  std::size_t i = number.starts_with('-') ? 1 : 0;
  for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
    if (number[i] == '.') {
      continue;
    }
    digits += number[i];
  }
  if (const std::size_t dot = number.find('.'); dot != std::string_view::npos) {
    exponent -= static_cast<long long>(std::min(i, number.size()) - dot - 1);
  }
  if (i < number.size()) {
    exponent += std::strtoll(std::string(number.substr(i + 1)).c_str(), nullptr, 10);
  }
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  while (!digits.empty() && digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  return {digits, digits.empty() ? 0 : exponent};
}

// Reads a document as events and stops at the first value that writing the parsed document
// back would change or drop: a number that the parsed value does not hold exactly (an integer
// past 64 bits becomes a float), or a second member of one name (the first is dropped).
class ValueKeeper : public nlohmann::json_sax<json> {
public:
  std::string problem;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t value, const string_t& text) override {
    const std::string written = json(value).dump();
    if (decimal_value(text) == decimal_value(written)) {
      return true;
    }
    problem = fmt::format("it holds the number {}, which would be written back as {}",
                          escaped_for_display(text), written);
    return false;
  }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    m_names.emplace_back();
    return true;
  }
  bool key(string_t& name) override {
    if (m_names.empty() || m_names.back().insert(name).second) {
      return true;
    }
    problem = fmt::format("it holds the member \"{}\" twice in one object, and only the last "
                          "would be kept",
                          escaped_for_display(name));
    return false;
  }
  bool end_object() override {
    if (!m_names.empty()) {
      m_names.pop_back();
    }
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

private:
  std::vector<std::set<std::string>> m_names;
};

// Fails when writing back the document of `text` (which parsed) would change a value of it.
Status require_kept_values(std::string_view text) {
  ValueKeeper keeper;
  if (json::sax_parse(text, &keeper) || keeper.problem.empty()) {
    return {};
  }
  return fail(std::move(keeper.problem));
}

// ---- the operations, shared by the JSON styles ------------------------------------------

// The document of `text`; empty text gives an empty object, null too. Text that does not
// parse, or holds something other than an object or null, is an error, so that the file is
// never overwritten.
// The parsed document of `text`, or why it could not be parsed.
Result<json> parsed(std::string_view text) {
  auto document = detail::json_document(text);
  if (!document && document.error().find<detail::JsonComments>() == nullptr) {
    return fail(fmt::format("it could not be parsed ({})", document.error().display()));
  }
  return document;
}

Result<json> document_of(std::string_view text) {
  json document = LUMETRA_TRY(parsed(text));
  if (document.is_null()) {
    return json::object();
  }
  if (!document.is_object()) {
    return fail("it does not hold a JSON object");
  }
  return document;
}

// The new text of a changed document, when writing it keeps every value of the old text.
Result<std::optional<std::string>> rewritten(std::string_view before, const json& document) {
  LUMETRA_TRY(require_kept_values(before));
  return pretty_json_as_read(document);
}

// The section for our entry: a member that is there must be an object (or null), as the
// user's own entries in a list or a switch in a string would be lost under ours.
Result<json*> section_for_change(json& document, const std::string& key) {
  if (auto it = document.find(key); it != document.end() && !it->is_object() && !it->is_null()) {
    return fail(fmt::format("its member \"{}\" is not an object, so there is no place for our "
                            "entry beside what it holds",
                            escaped_for_display(key)));
  }
  return &ensure_section(document, key);
}

// The preview of an entry on one line, as an error message shows it.
std::string on_one_line(std::string_view preview) {
  std::string line;
  for (const std::string_view part : strings::split(preview, '\n')) {
    if (line.ends_with(',')) {
      line += ' ';
    }
    line += strings::trim(part);
  }
  return line;
}

template <const JsonShape& Shape>
std::string preview_entry(const Candidate& row, std::string_view url) {
  return format_json_preview(json{{"lumetra", Shape.entry_for(row, url)}});
}

// `error`, and when comments are its cause the way out: for a configure (`url` given) the
// entry to add by hand, for a removal the entry to remove.
template <const JsonShape& Shape>
Error with_way_out(Error error, const Candidate& row, std::optional<std::string_view> url) {
  if (error.find<detail::JsonComments>() == nullptr) {
    return error;
  }
  const std::string section = section_of(Shape, row);
  const std::string way_out =
      url ? fmt::format("add this entry to \"{}\" by hand: {}", section,
                        on_one_line(preview_entry<Shape>(row, *url)))
          : fmt::format("remove the \"lumetra\" entry from \"{}\" by hand", section);
  return Error::typed(detail::JsonComments{},
                      fmt::format("{}; remove them, or {}", error.message(), way_out));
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
    state.elsewhere = json_entry_elsewhere(*document, section);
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
  auto read = document_of(text);
  if (!read) {
    return fail(with_way_out<Shape>(std::move(read).error(), row, url));
  }
  json document = std::move(*read);
  json& section = *LUMETRA_TRY(section_for_change(document, section_of(Shape, row)));
  if (auto it = section.find("lumetra");
      it != section.end() && it->is_object() && Shape.holds(row, *it, url)) {
    return std::nullopt;
  }
  section["lumetra"] = Shape.entry_for(row, url);
  return rewritten(text, document);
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
  // A file that cannot be read may hold our entry: that is no "nothing to remove".
  auto document = parsed(text);
  if (!document) {
    return fail(with_way_out<Shape>(std::move(document).error(), row, std::nullopt));
  }
  if (!document->is_object()) {
    return std::nullopt;
  }
  if (!erase_entry(*document, section_of(Shape, row))) {
    return std::nullopt;
  }
  return rewritten(text, *document);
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
