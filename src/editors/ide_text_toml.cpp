// The TOML style, line by line: the `[mcp_servers.lumetra]` table found, added, given the
// URL line it lacks, and removed with its sub-tables.

#include "editors/ide_text_styles.hpp"

#include "editors/ide_config.hpp"
#include "editors/text_lines.hpp"

#include <fmt/format.h>

#include <toml++/toml.h>

#include <algorithm>

namespace lumetra::editors::ide_config {
namespace {

// Each pattern is matched against one line without its line break.
constexpr std::string_view k_table_header = R"re(\[\h*mcp_servers\.lumetra\h*\]\h*(?:#.*)?$)re";
constexpr std::string_view k_sub_table_header = R"re(\[\[?\h*mcp_servers\.lumetra\.)re";

const Regex& toml_header() {
  static const Regex k{fmt::format(R"re(^\h*{})re", k_table_header)};
  return k;
}
const Regex& toml_sub_header() {
  static const Regex k{fmt::format(R"re(^\h*{})re", k_sub_table_header)};
  return k;
}
// Our table's header or one of its sub-tables', wherever it stands in the file.
const Regex& toml_entry_header() {
  static const Regex k{fmt::format(R"re(^\h*(?:{}|{}))re", k_table_header, k_sub_table_header)};
  return k;
}
// A `url` key in any form of value.
const Regex& toml_url_key() {
  static const Regex k{R"re(^\h*url\h*=)re"};
  return k;
}
const Regex& toml_url_line() {
  static const Regex k{R"re(^\h*url\h*=\h*"([^"]+)")re"};
  return k;
}

bool is_toml_header(const TextLines& lines, std::size_t index) {
  const std::string_view line = lines.content(index);
  const std::size_t first = line.find_first_not_of(" \t");
  return first != std::string_view::npos && line[first] == '[';
}

// One past the last line of the table at `header`, its own sub-tables included.
std::size_t toml_table_end(const TextLines& lines, std::size_t header) {
  std::size_t j = header + 1;
  while (j < lines.size() &&
         (!is_toml_header(lines, j) || toml_sub_header().matches(lines.content(j)))) {
    ++j;
  }
  return j;
}

// The lines to delete for the table at `header`: the header and its lines up to the last
// one with content, with the blank lines after them; comments and blank lines in front of
// the next table stay with it. At the end of the file the blank lines before the header go
// too, so that adding and then removing the table gives the text back.
std::pair<std::size_t, std::size_t> toml_removal(const TextLines& lines, std::size_t header,
                                                 std::size_t end) {
  std::size_t last = end;
  while (last > header + 1 && (lines.is_blank(last - 1) || lines.is_comment(last - 1))) {
    --last;
  }
  while (last < end && lines.is_blank(last)) {
    ++last;
  }
  std::size_t first = header;
  if (last == lines.size()) {
    while (first > 0 && lines.is_blank(first - 1)) {
      --first;
    }
  }
  return {first, last};
}

// The document of `text`, none when toml++ does not read it.
std::optional<toml::table> parse_toml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// The byte offset of a position that toml++ reports (line and column from 1, the column in
// code points); none when it lies outside the text. A text that toml++ reads has no lone
// carriage return, so its lines are those of TextLines.
std::optional<std::size_t> offset_of(std::string_view text, const TextLines& lines,
                                     const toml::source_position& position) {
  if (position.line == 0 || position.line > lines.size() || position.column == 0) {
    return std::nullopt;
  }
  std::size_t at = lines[position.line - 1].begin;
  for (std::size_t column = 1; column < position.column; ++column) {
    if (at >= text.size()) {
      return std::nullopt;
    }
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0U) == 0x80U) {
      ++at;
    }
  }
  return at;
}

// The tables of a document that toml++ read, with the line of the header that defines each:
// the header lines of the whole file and those of our entry (its table and its sub-tables).
// A table that dotted keys make, or an inline one, has no header; one that only a sub-table's
// header makes has that header's position, not one of its own.
struct TomlHeaders {
  std::vector<std::size_t> all;   // every header line, in order
  std::vector<std::size_t> ours;  // the header lines of our table and its sub-tables
  std::optional<std::size_t> own; // the header line of our table itself
};

// The header line of `table`, none when no "[" header defines it.
std::optional<std::size_t> header_line(std::string_view text, const TextLines& lines,
                                       const toml::table& table) {
  if (table.is_inline()) {
    return std::nullopt;
  }
  const auto at = offset_of(text, lines, table.source().begin);
  if (!at || *at >= text.size() || text[*at] != '[') {
    return std::nullopt;
  }
  return table.source().begin.line - 1;
}

// Collects the header lines of `table`'s sub-tables (and of the tables in its arrays of
// tables), into `all` and, below our entry, into `ours`.
void collect_headers(std::string_view text, const TextLines& lines, const toml::table& table,
                     bool below_ours, std::size_t depth, TomlHeaders& headers) {
  if (depth > 64) {
    return;
  }
  auto visit = [&](const toml::table& child, bool ours) {
    if (auto line = header_line(text, lines, child)) {
      headers.all.push_back(*line);
      if (ours) {
        headers.ours.push_back(*line);
      }
    }
    collect_headers(text, lines, child, ours, depth + 1, headers);
  };
  for (const auto& [key, node] : table) {
    const bool ours = below_ours || (depth == 1 && key.str() == "lumetra");
    if (const toml::table* child = node.as_table()) {
      visit(*child, ours);
    } else if (const toml::array* array = node.as_array()) {
      for (const toml::node& element : *array) {
        if (const toml::table* item = element.as_table()) {
          visit(*item, ours);
        }
      }
    }
  }
}

TomlHeaders toml_headers(std::string_view text, const toml::table& document) {
  const TextLines lines(text);
  TomlHeaders headers;
  for (const auto& [key, node] : document) {
    const toml::table* table = node.as_table();
    const toml::array* array = node.as_array();
    if (table != nullptr) {
      if (auto line = header_line(text, lines, *table)) {
        headers.all.push_back(*line);
      }
      collect_headers(text, lines, *table, false, key.str() == "mcp_servers" ? 1 : 2, headers);
    } else if (array != nullptr) {
      for (const toml::node& element : *array) {
        if (const toml::table* item = element.as_table()) {
          if (auto line = header_line(text, lines, *item)) {
            headers.all.push_back(*line);
          }
          collect_headers(text, lines, *item, false, 2, headers);
        }
      }
    }
  }
  std::sort(headers.all.begin(), headers.all.end());
  headers.all.erase(std::unique(headers.all.begin(), headers.all.end()), headers.all.end());
  if (const toml::table* entry = document["mcp_servers"]["lumetra"].as_table()) {
    const auto own = header_line(text, lines, *entry);
    const bool shared = own && std::count(headers.ours.begin(), headers.ours.end(), *own) > 1;
    if (own && !shared) {
      headers.own = own;
    }
  }
  std::sort(headers.ours.begin(), headers.ours.end());
  headers.ours.erase(std::unique(headers.ours.begin(), headers.ours.end()), headers.ours.end());
  return headers;
}

// The url of our entry as toml++ reads it, in any string form and wherever the entry is
// written (a table, dotted keys, an inline table): the whole value is what a new url replaces.
std::optional<detail::UrlValue> parsed_url(std::string_view text, const toml::table& document) {
  const toml::node* url = document["mcp_servers"]["lumetra"]["url"].node();
  if (url == nullptr || !url->is_string()) {
    return std::nullopt;
  }
  const TextLines lines(text);
  const auto begin = offset_of(text, lines, url->source().begin);
  const auto end = offset_of(text, lines, url->source().end);
  if (!begin || !end || *end <= *begin) {
    return std::nullopt;
  }
  return detail::UrlValue{Span{*begin, *end}, *url->value<std::string>(), false};
}

// How the text writes our entry when no `[mcp_servers.lumetra]` header of its own defines it
// (which the line edits handle); none when one does, it holds none, or toml++ does not read
// the text.
std::optional<std::string_view> other_entry_form(std::string_view text) {
  auto document = parse_toml(text);
  if (!document || !(*document)["mcp_servers"]["lumetra"] || toml_headers(text, *document).own) {
    return std::nullopt;
  }
  const toml::table* entry = (*document)["mcp_servers"]["lumetra"].as_table();
  if (entry == nullptr) {
    return "a value that is not a table";
  }
  const toml::table* servers = (*document)["mcp_servers"].as_table();
  if (entry->is_inline() || (servers != nullptr && servers->is_inline())) {
    return "an inline table";
  }
  if (entry->empty() || std::all_of(entry->begin(), entry->end(), [](const auto& member) {
        return member.second.is_table() || member.second.is_array_of_tables();
      })) {
    return "sub-tables alone";
  }
  return "dotted keys";
}

// Refuses our entry in a form the line edits do not change. A removal also takes an entry
// that only sub-tables make.
Status require_table_form(std::string_view text, bool removal) {
  const auto form = other_entry_form(text);
  if (!form || (removal && *form == "sub-tables alone")) {
    return {};
  }
  return fail(fmt::format("the lumetra entry is written as {}, which is not edited line by line; "
                          "change it by hand",
                          *form));
}

} // namespace

bool has_lumetra_toml(std::string_view text) {
  if (text.find("lumetra") == std::string_view::npos) {
    return false;
  }
  if (auto document = parse_toml(text)) {
    return static_cast<bool>((*document)["mcp_servers"]["lumetra"]);
  }
  return first_matching_line(TextLines(text), toml_header(), "lumetra").has_value();
}

namespace detail {

std::optional<UrlValue> toml_url(std::string_view text) {
  if (auto document = parse_toml(text)) {
    return parsed_url(text, *document);
  }
  const TextLines lines(text);
  auto header = first_matching_line(lines, toml_header(), "lumetra");
  if (!header) {
    return std::nullopt;
  }
  const std::size_t end = toml_table_end(lines, *header);
  for (std::size_t j = *header + 1; j < end; ++j) {
    auto match = toml_url_line().find(lines.content(j));
    if (match && *match && (*match)->groups[0]) {
      const Span group = *(*match)->groups[0];
      const Span span{lines[j].begin + group.begin, lines[j].begin + group.end};
      return UrlValue{span, std::string(text.substr(span.begin, span.size())), true};
    }
  }
  return std::nullopt;
}

Result<std::string> toml_add(std::string_view text, std::string_view url) {
  const TextLines lines(text);
  const std::string_view br = lines.line_break();
  std::string out(text);
  if (!lines.ends_with_break()) {
    out += br;
  }
  // After the file's content a blank line sets the table apart; a file of nothing but white
  // space gets the table alone.
  const bool blank = text.find_first_not_of(" \t\r\n") == std::string_view::npos;
  const std::string_view apart = blank ? std::string_view() : br;
  out += fmt::format("{0}[mcp_servers.lumetra]{1}url = \"{2}\"{1}{0}", apart, br, url);
  return out;
}

std::optional<TextForm> toml_form(std::string_view text) {
  if (text.find("lumetra") == std::string_view::npos) {
    return std::nullopt;
  }
  auto document = parse_toml(text);
  if (!document) {
    return std::nullopt;
  }
  const toml::table* entry = (*document)["mcp_servers"]["lumetra"].as_table();
  if (entry == nullptr) {
    return std::nullopt;
  }
  const toml::node* command = entry->get("command");
  const toml::array* args = entry->get_as<toml::array>("args");
  const bool has_url = entry->contains("url");
  if (command == nullptr && !entry->contains("args")) {
    return has_url ? std::nullopt : std::optional<TextForm>(TextForm{"names no URL", {}});
  }
  TextForm form{"runs", {}};
  if (auto name = command != nullptr ? command->value<std::string>() : std::nullopt) {
    form.other_form += " " + *name;
  }
  for (std::size_t i = 0; args != nullptr && i < args->size(); ++i) {
    if (auto arg = args->get(i)->value<std::string>()) {
      form.other_form += " " + *arg;
      if (!form.url && arg->starts_with("http")) {
        form.url = *arg;
      }
    }
  }
  if (has_url) {
    form.other_form += " beside its URL";
    form.url.reset();
  }
  return form;
}

// Our table without its `command` and `args` keys, each with the lines its value takes.
Result<std::string> toml_to_url_form(std::string_view text) {
  LUMETRA_TRY(require_table_form(text, false));
  auto document = parse_toml(text);
  const toml::table* entry = document ? (*document)["mcp_servers"]["lumetra"].as_table() : nullptr;
  if (entry == nullptr) {
    return std::string(text);
  }
  const TextLines lines(text);
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (const std::string_view key : {"command", "args"}) {
    const toml::node* node = entry->get(key);
    if (node == nullptr) {
      continue;
    }
    const toml::source_region& where = node->source();
    const Regex key_line{fmt::format(R"re(^\h*{}\h*=)re", key)};
    const auto end = offset_of(text, lines, where.end);
    const bool own_lines = where.begin.line >= 1 && where.end.line <= lines.size() && end &&
                           key_line.matches(lines.content(where.begin.line - 1));
    const std::string_view rest =
        own_lines ? text.substr(*end, lines[where.end.line - 1].content_end - *end) : "";
    const std::size_t after = rest.find_first_not_of(" \t");
    if (!own_lines || (after != std::string_view::npos && rest[after] != '#')) {
      return fail(fmt::format("the {} key of the lumetra entry is not written as a bare key on "
                              "lines of its own, which is what is edited; change it by hand",
                              key));
    }
    ranges.emplace_back(where.begin.line - 1, where.end.line);
  }
  return lines.without(ranges);
}

// Our table with `url = "<url>"` right under its header, when it has no url key; none when
// it has a url in a form the URL search does not read.
Result<std::optional<std::string>> toml_add_url(std::string_view text, std::string_view url) {
  LUMETRA_TRY(require_table_form(text, false));
  const TextLines lines(text);
  if (auto document = parse_toml(text)) {
    const auto own = toml_headers(text, *document).own;
    if (!own || (*document)["mcp_servers"]["lumetra"]["url"]) {
      return std::nullopt;
    }
    return insert_after(text, lines, *own, fmt::format("{}url = \"{}\"", lines.line_break(), url));
  }
  auto header = first_matching_line(lines, toml_header(), "lumetra");
  if (!header) {
    return std::nullopt;
  }
  for (std::size_t j = *header + 1; j < lines.size() && !is_toml_header(lines, j); ++j) {
    if (toml_url_key().matches(lines.content(j))) {
      return std::nullopt;
    }
  }
  return insert_after(text, lines, *header, fmt::format("{}url = \"{}\"", lines.line_break(), url));
}

Result<std::string> toml_remove(std::string_view text) {
  LUMETRA_TRY(require_table_form(text, true));
  const TextLines lines(text);
  // A sub-table written apart from the table goes with it, or it would keep the entry.
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  if (auto document = parse_toml(text)) {
    const TomlHeaders headers = toml_headers(text, *document);
    for (const std::size_t header : headers.ours) {
      // Up to the next table that is not ours (a sub-table of ours goes with it).
      auto next = std::upper_bound(headers.all.begin(), headers.all.end(), header);
      while (next != headers.all.end() &&
             std::binary_search(headers.ours.begin(), headers.ours.end(), *next)) {
        ++next;
      }
      ranges.push_back(
          toml_removal(lines, header, next == headers.all.end() ? lines.size() : *next));
    }
    return lines.without(ranges);
  }
  for (std::size_t header : matching_lines(lines, toml_entry_header(), "lumetra")) {
    ranges.push_back(toml_removal(lines, header, toml_table_end(lines, header)));
  }
  return lines.without(ranges);
}

} // namespace detail
} // namespace lumetra::editors::ide_config
