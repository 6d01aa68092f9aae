// The YAML styles, line by line: the `lumetra` item of an `mcpServers:` list and the
// `lumetra:` key of a Hermes `mcp_servers:` mapping, found, added, given the URL line they
// lack, and removed.

#include "editors/ide_text_styles.hpp"

#include "editors/ide_config.hpp"
#include "editors/text_lines.hpp"
#include "editors/yaml_tree.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace lumetra::editors::ide_config {
namespace {

// Each pattern is matched against one line without its line break.
//
// The name plain or in either kind of quotes, as YAML reads all three alike.
const Regex& yaml_name_line() {
  static const Regex k{R"re(^[\h-]*name:\h*(?:lumetra|"lumetra"|'lumetra')(?:\h+#.*)?\h*$)re"};
  return k;
}
const Regex& yaml_list_line() {
  static const Regex k{R"re(^\h*mcpServers:(?:\h+#.*)?\h*$)re"};
  return k;
}
const Regex& hermes_key_line() {
  static const Regex k{R"re(^\h*lumetra:(?:\h+#.*)?\h*$)re"};
  return k;
}
const Regex& hermes_mapping_line() {
  static const Regex k{R"re(^\h*mcp_servers:(?:\h+#.*)?\h*$)re"};
  return k;
}
// A `url:` key (after an optional list dash), its value quoted or plain; group 1 or 2.
const Regex& yaml_url_line() {
  static const Regex k{R"re(^[\h-]*url:\h*(?:"([^"]+)"|([^"\s][^"]*?))(?:\h+#.*)?\h*$)re"};
  return k;
}

constexpr std::string_view k_installer_comment =
    "# Lumetra MCP \u2014 added by lumetra-mcp installer";

// Line ranges [first, last) to delete, in any order.
using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

struct Item {
  std::size_t start = 0;      // the line of the list dash
  std::size_t dash = 0;       // column of the dash
  std::size_t key_column = 0; // column of the item's keys
  std::size_t end = 0;        // one past its last line
};

// The list item that holds the `name: lumetra` line `index`: the line itself when it
// starts with the dash, else the dash line above whose first key sits in the same column.
std::optional<Item> yaml_item(const TextLines& lines, std::size_t index) {
  const std::string_view line = lines.content(index);
  const std::size_t key = line.find("name:");
  Item item;
  item.key_column = key;
  if (const std::size_t dash = line.substr(0, key).rfind('-'); dash != std::string_view::npos) {
    item.start = index;
    item.dash = dash;
  } else {
    std::size_t j = index;
    while (true) {
      if (j == 0) {
        return std::nullopt;
      }
      --j;
      if (lines.is_blank(j) || lines.is_comment(j) || lines.indent(j) >= key) {
        continue;
      }
      const std::string_view above = lines.content(j);
      const std::size_t column = lines.indent(j);
      if (above[column] != '-' || above.find_first_not_of(' ', column + 1) != key ||
          column + 1 == key) {
        return std::nullopt;
      }
      item.start = j;
      item.dash = column;
      break;
    }
  }
  item.end = indented_block_end(lines, item.start, item.dash);
  if (index >= item.end) {
    return std::nullopt; // not inside that item after all
  }
  return item;
}

// The first `url:` line among the direct keys of the lines [first, end) whose keys sit in
// `key_column`; the range of its value.
std::optional<Span> url_in(const TextLines& lines, std::size_t first, std::size_t end,
                           std::size_t key_column) {
  for (std::size_t j = first; j < end; ++j) {
    const std::string_view line = lines.content(j);
    if (line.find("url:") != key_column) {
      continue;
    }
    auto match = yaml_url_line().find(line);
    if (!match || !*match) {
      continue;
    }
    for (const auto& group : (*match)->groups) {
      if (group) {
        return Span{lines[j].begin + group->begin, lines[j].begin + group->end};
      }
    }
  }
  return std::nullopt;
}

// Whether one of the lines [first, end) is a `url:` key in `key_column`.
bool has_url_key(const TextLines& lines, std::size_t first, std::size_t end,
                 std::size_t key_column) {
  for (std::size_t j = first; j < end; ++j) {
    if (lines.content(j).find("url:") == key_column) {
      return true;
    }
  }
  return false;
}

// The line that gives an entry its URL: `url: "<url>"` in `column`, after the file's break.
std::string url_line(const TextLines& lines, std::size_t column, std::string_view url) {
  return fmt::format("{}{}url: \"{}\"", lines.line_break(), blanks(column), url);
}

// The column of the entries under the line `parent`: that of its first content line when
// that one is deeper (or, for a list, a dash in the same column), else two deeper.
std::size_t child_column(const TextLines& lines, std::size_t parent, bool list) {
  const std::size_t column = lines.indent(parent);
  const std::size_t next = lines.next_content(parent + 1);
  if (next < lines.size()) {
    const std::size_t indent = lines.indent(next);
    const bool dash = lines.content(next)[indent] == '-';
    if (indent > column && (!list || dash)) {
      return indent;
    }
    if (list && dash && indent == column) {
      return indent;
    }
  }
  return column + 2;
}

bool in_ranges(const Ranges& ranges, std::size_t line) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const auto& range) { return range.first <= line && line < range.second; });
}

// Also removes what our own edit put above the entries when it made the list or mapping (our
// comment line right above the key line, and the key line), once the removal leaves nothing
// but blank lines under the key: the file is back to what it was before.
void take_our_key(const TextLines& lines, std::optional<std::size_t> key, Ranges& ranges) {
  if (!key || *key == 0 || lines.content(*key - 1) != k_installer_comment) {
    return;
  }
  const std::size_t end = indented_block_end(lines, *key, lines.indent(*key));
  for (std::size_t j = *key + 1; j < end; ++j) {
    if (!lines.is_blank(j) && !in_ranges(ranges, j)) {
      return;
    }
  }
  ranges.emplace_back(*key - 1, *key + 1);
}

// The list or mapping that configure appends to a file without one.
std::string yaml_block(const TextLines& lines, std::string_view url) {
  return fmt::format("{1}{0}mcpServers:{0}  - name: lumetra{0}    url: \"{2}\"{0}"
                     "    type: streamable-http{0}",
                     lines.line_break(), k_installer_comment, url);
}
std::string hermes_block(const TextLines& lines, std::string_view url) {
  return fmt::format("{1}{0}mcp_servers:{0}  lumetra:{0}    url: \"{2}\"{0}", lines.line_break(),
                     k_installer_comment, url);
}

// ---- our entry where the parser finds it ------------------------------------------------

using detail::YamlEntry;
using detail::YamlNode;
using detail::YamlServers;

// What cannot be edited line by line, and what the user can do instead.
Error written_in_flow_style(std::string_view what, std::string_view way_out) {
  return Error(fmt::format("{} is written in flow style, which is not edited line by line; {}",
                           what, way_out));
}

std::string_view servers_name(ConfigType style) {
  return style == ConfigType::Yaml ? "the mcpServers list" : "the mcp_servers mapping";
}

std::string_view entry_name(ConfigType style) {
  return style == ConfigType::Yaml ? "the lumetra item" : "the lumetra entry";
}

// One past the bracket that closes the flow collection opening at `open` ("[" or "{"), read
// as YAML reads it: quoted scalars and comments skipped. None when it is not closed.
std::optional<std::size_t> flow_end(std::string_view text, std::size_t open) {
  std::size_t depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        i += text[i] == '\\' ? std::size_t{1} : std::size_t{0};
      }
    } else if (c == '\'') {
      for (++i; i < text.size(); ++i) {
        if (text[i] == '\'' && (i + 1 >= text.size() || text[i + 1] != '\'')) {
          break;
        }
        i += text[i] == '\'' ? std::size_t{1} : std::size_t{0};
      }
    } else if (c == '#' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\t')) {
      i = std::min(text.find_first_of("\r\n", i), text.size());
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && --depth == 0) {
      return i + 1;
    }
  }
  return std::nullopt;
}

// The bytes of a flow collection that the parser found, its brackets included.
std::optional<Span> flow_span(std::string_view text, const YamlNode& node) {
  const std::size_t open = node.mark.pos;
  if (!node.flow || open >= text.size() || (text[open] != '[' && text[open] != '{')) {
    return std::nullopt;
  }
  const auto end = flow_end(text, open);
  return end ? std::optional(Span{open, *end}) : std::nullopt;
}

// The entry written in flow style into an empty flow list or mapping: what configure writes
// there, and what a removal leaves.
std::string flow_entry(ConfigType style, std::string_view url) {
  return style == ConfigType::Yaml
             ? fmt::format("[{{name: lumetra, type: streamable-http, url: \"{}\"}}]", url)
             : fmt::format("{{lumetra: {{url: \"{}\"}}}}", url);
}

std::optional<detail::TextForm> parsed_form(std::string_view text, ConfigType style) {
  if (text.find("lumetra") == std::string_view::npos) {
    return std::nullopt;
  }
  const auto documents = detail::parse_yaml(text);
  if (!documents) {
    return std::nullopt;
  }
  const auto entries = detail::yaml_entries(*documents, style);
  if (entries.empty()) {
    return std::nullopt;
  }
  const YamlNode& node = *entries.front().node;
  if (node.kind != YamlNode::Kind::Map) {
    return detail::TextForm{node.kind == YamlNode::Kind::Null ? "names no URL" : "is not a mapping",
                            {}};
  }
  const YamlNode* command = node.get("command");
  const YamlNode* args = node.get("args");
  const YamlNode* url = node.get("url");
  if (command == nullptr && args == nullptr) {
    const YamlNode* type = node.get("type");
    if (url == nullptr) {
      return detail::TextForm{"names no URL", {}};
    }
    if (style == ConfigType::Yaml && type != nullptr && !type->is_scalar("streamable-http")) {
      return detail::TextForm{
          fmt::format("is of type \"{}\", not \"streamable-http\"", type->value), {}};
    }
    return std::nullopt;
  }
  detail::TextForm form{"runs", {}};
  if (command != nullptr && command->kind == YamlNode::Kind::Scalar) {
    form.other_form += " " + command->value;
  }
  if (args != nullptr && args->kind == YamlNode::Kind::Sequence) {
    for (const YamlNode& arg : args->children) {
      if (arg.kind == YamlNode::Kind::Scalar) {
        form.other_form += " " + arg.value;
        if (!form.url && arg.value.starts_with("http")) {
          form.url = arg.value;
        }
      }
    }
  }
  if (url != nullptr) {
    form.other_form += " beside its URL";
    form.url.reset();
  }
  return form;
}

// Our entry without its `command` and `args` keys (each with the lines under it) and, in the
// list, with the type that configure writes.
Result<std::string> parsed_to_url_form(std::string_view text, ConfigType style) {
  const auto documents = detail::parse_yaml(text);
  const auto entries =
      documents ? detail::yaml_entries(*documents, style) : std::vector<YamlEntry>{};
  if (entries.empty() || entries.front().node->kind != YamlNode::Kind::Map) {
    return std::string(text);
  }
  const YamlNode& node = *entries.front().node;
  const YamlNode* type = node.get("type");
  const bool other_type =
      style == ConfigType::Yaml && type != nullptr && !type->is_scalar("streamable-http");
  if (node.key("command") == nullptr && node.key("args") == nullptr && !other_type) {
    return std::string(text); // nothing but the URL to add
  }
  if (detail::yaml_servers(*documents, style).value->flow || node.flow) {
    return fail(written_in_flow_style(entry_name(style), "write it by hand in the form configure "
                                                         "writes, with its url"));
  }
  std::string out(text);
  if (other_type) {
    const auto bytes = detail::scalar_bytes(text, *type);
    if (!bytes) {
      return fail("the type of the lumetra item is not written on one line; change it by hand");
    }
    // One line stays one line: the lines below keep their numbers.
    out.replace(bytes->span.begin, bytes->span.size(), "streamable-http");
  }
  const TextLines before(text);
  const TextLines lines(out);
  Ranges ranges;
  for (const std::string_view name : {"command", "args"}) {
    const YamlNode* key = node.key(name);
    if (key == nullptr) {
      continue;
    }
    const std::size_t line = key->mark.line;
    const std::string_view start = before.content(line).substr(0, key->mark.column);
    if (start.find_first_not_of(' ') != std::string_view::npos) {
      return fail(fmt::format("the {} key of the lumetra entry shares its line with another "
                              "key, which is not edited line by line; change it by hand",
                              name));
    }
    ranges.emplace_back(line, indented_block_end(before, line, key->mark.column));
  }
  return lines.without(ranges);
}

std::optional<detail::UrlValue>
parsed_url(std::string_view text, const std::vector<YamlNode>& documents, ConfigType style) {
  const auto entries = detail::yaml_entries(documents, style);
  if (entries.empty()) {
    return std::nullopt;
  }
  const YamlNode* url = entries.front().node->get("url");
  if (url == nullptr) {
    return std::nullopt;
  }
  const auto bytes = detail::scalar_bytes(text, *url);
  if (!bytes) {
    return std::nullopt;
  }
  return detail::UrlValue{bytes->span, url->value, bytes->verbatim};
}

// Our entry with the `url:` key it lacks, right under the line of its name (Yaml) or key
// (Hermes), in the column of its keys.
Result<std::optional<std::string>> parsed_add_url(std::string_view text,
                                                  const std::vector<YamlNode>& documents,
                                                  ConfigType style, std::string_view url) {
  const auto entries = detail::yaml_entries(documents, style);
  if (entries.empty()) {
    return std::nullopt;
  }
  const YamlEntry& entry = entries.front();
  const YamlNode& node = *entry.node;
  if (detail::yaml_servers(documents, style).value->flow || node.flow) {
    return fail(written_in_flow_style(entry_name(style),
                                      fmt::format("add url: \"{}\" to it by hand", url)));
  }
  if (node.get("url") != nullptr) {
    return std::nullopt; // a url the URL search does not read is left alone
  }
  std::size_t column = entry.key->mark.column + 2;
  if (node.kind == YamlNode::Kind::Map) {
    column = style == ConfigType::Yaml ? entry.key->mark.column : node.mark.column;
  } else if (node.kind != YamlNode::Kind::Null) {
    return fail(fmt::format("the lumetra entry holds no mapping; write it by hand as lumetra: "
                            "{{url: \"{}\"}}",
                            url));
  }
  const TextLines lines(text);
  return insert_after(text, lines, entry.key->mark.line, url_line(lines, column, url));
}

// The line of a list item's dash in `column`, at or above the line where the item starts.
std::size_t dash_line(const TextLines& lines, const YamlNode& item, std::size_t column) {
  for (std::size_t j = std::min(item.mark.line, lines.size() - 1);; --j) {
    const std::string_view line = lines.content(j);
    if (lines.indent(j) == column && line.size() > column && line[column] == '-') {
      return j;
    }
    if (j == 0) {
      return item.mark.line;
    }
  }
}

Result<std::string> parsed_remove(std::string_view text, const std::vector<YamlNode>& documents,
                                  ConfigType style) {
  const YamlServers servers = detail::yaml_servers(documents, style);
  if (servers.value == nullptr) {
    return std::string(text);
  }
  if (servers.value->flow) {
    // A flow list or mapping that holds our entry alone is emptied, as configure filled it.
    const std::size_t ours = detail::yaml_entries(documents, style).size();
    const std::size_t held = style == ConfigType::Yaml ? servers.value->children.size()
                                                       : servers.value->children.size() / 2;
    if (const auto span = flow_span(text, *servers.value); span && ours == held) {
      std::string out(text);
      return out.replace(span->begin, span->size(), style == ConfigType::Yaml ? "[]" : "{}");
    }
    return fail(written_in_flow_style(servers_name(style),
                                      fmt::format("remove {} from it by hand", entry_name(style))));
  }
  const TextLines lines(text);
  Ranges ranges;
  for (const YamlEntry& entry : detail::yaml_entries(documents, style)) {
    std::size_t start = entry.key->mark.line;
    std::size_t column = entry.key->mark.column;
    if (style == ConfigType::Yaml) {
      column = servers.value->mark.column;
      start = dash_line(lines, *entry.node, column);
    }
    ranges.emplace_back(start, indented_block_end(lines, start, column));
  }
  take_our_key(lines, servers.key->mark.line, ranges);
  return lines.without(ranges);
}

// The text with `entry` inserted under the server list's or mapping's key, when the parser
// finds one that can take it line by line; none when there is no such key.
Result<std::optional<std::string>> parsed_insert(std::string_view text,
                                                 const std::vector<YamlNode>& documents,
                                                 ConfigType style, std::string_view url) {
  const YamlServers servers = detail::yaml_servers(documents, style);
  const bool list = style == ConfigType::Yaml;
  const auto container = list ? YamlNode::Kind::Sequence : YamlNode::Kind::Map;
  if (servers.value == nullptr ||
      (servers.value->kind != container && servers.value->kind != YamlNode::Kind::Null)) {
    return std::nullopt;
  }
  if (servers.value->flow) {
    if (const auto span = flow_span(text, *servers.value);
        span && servers.value->children.empty() &&
        text.substr(span->begin + 1, span->size() - 2).find_first_not_of(' ') ==
            std::string_view::npos) {
      std::string out(text);
      return out.replace(span->begin, span->size(), flow_entry(style, url));
    }
    const std::string entry =
        list ? fmt::format("{{name: lumetra, type: streamable-http, url: \"{}\"}}", url)
             : fmt::format("lumetra: {{url: \"{}\"}}", url);
    return fail(
        written_in_flow_style(servers_name(style), fmt::format("add this {} to it by hand: {}",
                                                               list ? "item" : "entry", entry)));
  }
  const TextLines lines(text);
  const std::string_view br = lines.line_break();
  const std::size_t key = servers.key->mark.line;
  const std::string indent = blanks(child_column(lines, key, list));
  if (list) {
    return insert_after(text, lines, key,
                        fmt::format("{0}{1}- name: lumetra{0}{1}  type: streamable-http{0}{1}  "
                                    "url: \"{2}\"",
                                    br, indent, url));
  }
  return insert_after(text, lines, key,
                      fmt::format("{0}{1}lumetra:{0}{1}  url: \"{2}\"", br, indent, url));
}

bool has_parsed_entry(std::string_view text, ConfigType style, const Regex& line,
                      std::string_view needle) {
  if (text.find("lumetra") == std::string_view::npos) {
    return false;
  }
  if (auto documents = detail::parse_yaml(text)) {
    return !detail::yaml_entries(*documents, style).empty();
  }
  return first_matching_line(TextLines(text), line, needle).has_value();
}

} // namespace

bool has_lumetra_yaml(std::string_view text) {
  return has_parsed_entry(text, ConfigType::Yaml, yaml_name_line(), "lumetra");
}

bool has_lumetra_hermes(std::string_view text) {
  return has_parsed_entry(text, ConfigType::Hermes, hermes_key_line(), "lumetra");
}

namespace detail {

// ---- YAML list -------------------------------------------------------------------------

// The value that the span of a `url:` line holds.
std::optional<UrlValue> value_at(std::string_view text, std::optional<Span> span) {
  if (!span) {
    return std::nullopt;
  }
  return UrlValue{*span, std::string(text.substr(span->begin, span->size())), true};
}

std::optional<UrlValue> yaml_url(std::string_view text) {
  if (auto documents = parse_yaml(text)) {
    return parsed_url(text, *documents, ConfigType::Yaml);
  }
  const TextLines lines(text);
  auto name = first_matching_line(lines, yaml_name_line(), "lumetra");
  if (!name) {
    return std::nullopt;
  }
  auto item = yaml_item(lines, *name);
  if (!item) {
    return std::nullopt;
  }
  return value_at(text, url_in(lines, item->start, item->end, item->key_column));
}

// Our item with a `url:` key right under its `name:` line, when it has none.
Result<std::optional<std::string>> yaml_add_url(std::string_view text, std::string_view url) {
  if (auto documents = parse_yaml(text)) {
    return parsed_add_url(text, *documents, ConfigType::Yaml, url);
  }
  const TextLines lines(text);
  const auto name = first_matching_line(lines, yaml_name_line(), "lumetra");
  if (!name) {
    return std::nullopt;
  }
  auto item = yaml_item(lines, *name);
  if (!item) {
    return fail(fmt::format("the `name: lumetra` line {} is not part of a list item that can "
                            "be changed line by line",
                            *name + 1));
  }
  if (has_url_key(lines, item->start, item->end, item->key_column)) {
    return std::nullopt;
  }
  return insert_after(text, lines, *name, url_line(lines, item->key_column, url));
}

Result<std::string> yaml_add(std::string_view text, std::string_view url) {
  if (auto documents = parse_yaml(text)) {
    if (auto inserted = LUMETRA_TRY(parsed_insert(text, *documents, ConfigType::Yaml, url))) {
      return std::move(*inserted);
    }
    return append_block(text, TextLines(text), yaml_block(TextLines(text), url));
  }
  const TextLines lines(text);
  const std::string_view br = lines.line_break();
  if (auto list = first_matching_line(lines, yaml_list_line(), "mcpServers")) {
    const std::string dash = blanks(child_column(lines, *list, true));
    const std::string keys = dash + "  ";
    return insert_after(text, lines, *list,
                        fmt::format("{0}{1}- name: lumetra{0}{2}type: streamable-http{0}{2}url: "
                                    "\"{3}\"",
                                    br, dash, keys, url));
  }
  return append_block(text, lines, yaml_block(lines, url));
}

Result<std::string> yaml_remove(std::string_view text) {
  if (auto documents = parse_yaml(text)) {
    return parsed_remove(text, *documents, ConfigType::Yaml);
  }
  const TextLines lines(text);
  Ranges ranges;
  for (std::size_t name : matching_lines(lines, yaml_name_line(), "lumetra")) {
    auto item = yaml_item(lines, name);
    if (!item) {
      return fail(fmt::format("the `name: lumetra` line {} is not part of a list item that can "
                              "be removed line by line",
                              name + 1));
    }
    // Two name lines can find the same item, or one holding the other.
    ranges.emplace_back(item->start, item->end);
  }
  take_our_key(lines, first_matching_line(lines, yaml_list_line(), "mcpServers"), ranges);
  return lines.without(ranges);
}

// ---- Hermes mapping --------------------------------------------------------------------

std::optional<UrlValue> hermes_url(std::string_view text) {
  if (auto documents = parse_yaml(text)) {
    return parsed_url(text, *documents, ConfigType::Hermes);
  }
  const TextLines lines(text);
  auto key = first_matching_line(lines, hermes_key_line(), "lumetra");
  if (!key) {
    return std::nullopt;
  }
  const std::size_t end = indented_block_end(lines, *key, lines.indent(*key));
  const std::size_t first = lines.next_content(*key + 1);
  if (first >= end) {
    return std::nullopt;
  }
  return value_at(text, url_in(lines, first, end, lines.indent(first)));
}

// Our key with a `url:` key right under it, in the column of its other keys, when it has none.
Result<std::optional<std::string>> hermes_add_url(std::string_view text, std::string_view url) {
  if (auto documents = parse_yaml(text)) {
    return parsed_add_url(text, *documents, ConfigType::Hermes, url);
  }
  const TextLines lines(text);
  const auto key = first_matching_line(lines, hermes_key_line(), "lumetra");
  if (!key) {
    return std::nullopt;
  }
  const std::size_t end = indented_block_end(lines, *key, lines.indent(*key));
  const std::size_t first = lines.next_content(*key + 1);
  const std::size_t column = first < end ? lines.indent(first) : lines.indent(*key) + 2;
  if (first < end && has_url_key(lines, first, end, column)) {
    return std::nullopt;
  }
  return insert_after(text, lines, *key, url_line(lines, column, url));
}

Result<std::string> hermes_add(std::string_view text, std::string_view url) {
  if (auto documents = parse_yaml(text)) {
    if (auto inserted = LUMETRA_TRY(parsed_insert(text, *documents, ConfigType::Hermes, url))) {
      return std::move(*inserted);
    }
    return append_block(text, TextLines(text), hermes_block(TextLines(text), url));
  }
  const TextLines lines(text);
  const std::string_view br = lines.line_break();
  if (auto mapping = first_matching_line(lines, hermes_mapping_line(), "mcp_servers")) {
    const std::string key = blanks(child_column(lines, *mapping, false));
    return insert_after(text, lines, *mapping,
                        fmt::format("{0}{1}lumetra:{0}{1}  url: \"{2}\"", br, key, url));
  }
  return append_block(text, lines, hermes_block(lines, url));
}

Result<std::string> hermes_remove(std::string_view text) {
  if (auto documents = parse_yaml(text)) {
    return parsed_remove(text, *documents, ConfigType::Hermes);
  }
  const TextLines lines(text);
  Ranges ranges;
  for (std::size_t key : matching_lines(lines, hermes_key_line(), "lumetra")) {
    ranges.emplace_back(key, indented_block_end(lines, key, lines.indent(key)));
  }
  take_our_key(lines, first_matching_line(lines, hermes_mapping_line(), "mcp_servers"), ranges);
  return lines.without(ranges);
}

std::optional<TextForm> yaml_form(std::string_view text) {
  return parsed_form(text, ConfigType::Yaml);
}
std::optional<TextForm> hermes_form(std::string_view text) {
  return parsed_form(text, ConfigType::Hermes);
}
Result<std::string> yaml_to_url_form(std::string_view text) {
  return parsed_to_url_form(text, ConfigType::Yaml);
}
Result<std::string> hermes_to_url_form(std::string_view text) {
  return parsed_to_url_form(text, ConfigType::Hermes);
}

} // namespace detail
} // namespace lumetra::editors::ide_config
