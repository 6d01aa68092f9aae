// Checks that an edit of a TOML or YAML file keeps it readable and changes nothing but our
// entry. toml++ and yaml-cpp only validate here; the edits themselves are line edits.

#include "editors/ide_text.hpp"

#include "common/display_text.hpp"
#include "editors/yaml_tree.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <sstream>

#include <fmt/format.h>

namespace lumetra::editors::ide_config {
namespace {

// ---- TOML ------------------------------------------------------------------------------

std::optional<toml::table> parse_toml(std::string_view text, std::string* problem) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& error) {
    if (problem != nullptr) {
      *problem = fmt::format("{} at line {}", escaped_for_display(error.description()),
                             error.source().begin.line);
    }
    return std::nullopt;
  }
}

// The document without mcp_servers.lumetra (and without an mcp_servers left empty), in
// toml++'s canonical form, so that two documents compare member by member.
std::string toml_without_entry(toml::table table) {
  if (toml::table* servers = table["mcp_servers"].as_table()) {
    servers->erase("lumetra");
    if (servers->empty()) {
      table.erase("mcp_servers");
    }
  }
  std::ostringstream out;
  out << toml::toml_formatter(table);
  return out.str();
}

Status check_toml(std::string_view before, std::string_view after,
                  std::optional<std::string_view> url) {
  auto old_doc = parse_toml(before, nullptr);
  std::string problem;
  auto new_doc = parse_toml(after, &problem);
  if (!new_doc) {
    if (!old_doc) {
      return {}; // unreadable before and after: the lines are all there is to read
    }
    return fail(fmt::format("the edited file would not be valid TOML ({})", problem));
  }
  const auto entry = (*new_doc)["mcp_servers"]["lumetra"];
  if (url && entry["url"].value<std::string>() != std::string(*url)) {
    return fail(
        "the edited file would not read back with the [mcp_servers.lumetra] table naming the url");
  }
  if (!url && entry) {
    return fail("the [mcp_servers.lumetra] table is not written in a form that can be removed "
                "line by line");
  }
  // A file that reads only after the edit is read by the parser from then on, so the entry
  // must be there for it; what else it holds cannot be compared with what was unreadable.
  if (!old_doc) {
    return {};
  }
  if (toml_without_entry(std::move(*old_doc)) != toml_without_entry(std::move(*new_doc))) {
    return fail("the edit would change other entries of the file");
  }
  return {};
}

// ---- YAML ------------------------------------------------------------------------------

using detail::has_duplicate_keys;
using detail::parse_yaml;
using detail::YamlNode;

bool is_lumetra_item(const YamlNode& node) {
  const YamlNode* name = node.get("name");
  return name != nullptr && name->is_scalar("lumetra");
}

// The root map of the first document, or null.
YamlNode* root_map(std::vector<YamlNode>& documents) {
  if (documents.empty() || documents[0].kind != YamlNode::Kind::Map) {
    return nullptr;
  }
  return &documents[0];
}

// Removes our entry from the root's `list_key` list (Yaml) or `list_key` mapping (Hermes),
// and the key itself when nothing (or null) is left under it.
void prune_entry(std::vector<YamlNode>& documents, ConfigType style) {
  YamlNode* root = root_map(documents);
  if (root == nullptr) {
    return;
  }
  const std::string_view key = style == ConfigType::Yaml ? "mcpServers" : "mcp_servers";
  auto& pairs = root->children;
  for (std::size_t i = 0; i + 1 < pairs.size();) {
    YamlNode& value = pairs[i + 1];
    if (!pairs[i].is_scalar(key)) {
      i += 2;
      continue;
    }
    auto& items = value.children;
    if (style == ConfigType::Yaml && value.kind == YamlNode::Kind::Sequence) {
      std::erase_if(items, is_lumetra_item);
    } else if (style == ConfigType::Hermes && value.kind == YamlNode::Kind::Map) {
      for (std::size_t j = 0; j + 1 < items.size();) {
        if (items[j].is_scalar("lumetra")) {
          items.erase(items.begin() + static_cast<std::ptrdiff_t>(j),
                      items.begin() + static_cast<std::ptrdiff_t>(j + 2));
        } else {
          j += 2;
        }
      }
    }
    if (value.kind == YamlNode::Kind::Null ||
        (value.kind != YamlNode::Kind::Scalar && value.kind != YamlNode::Kind::Alias &&
         items.empty())) {
      pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(i),
                  pairs.begin() + static_cast<std::ptrdiff_t>(i + 2));
    } else {
      i += 2;
    }
  }
}

Status check_yaml(ConfigType style, std::string_view before, std::string_view after,
                  std::optional<std::string_view> url) {
  auto old_docs = parse_yaml(before, nullptr);
  std::string problem;
  auto new_docs = parse_yaml(after, &problem);
  if (!new_docs) {
    if (!old_docs) {
      return {}; // unreadable before and after: the lines are all there is to read
    }
    return fail(fmt::format("the edited file would not be valid YAML ({})", problem));
  }
  if (has_duplicate_keys(*new_docs) && (!old_docs || !has_duplicate_keys(*old_docs))) {
    return fail("the edit would repeat a key of the file (is the server list written in "
                "another form?)");
  }
  const auto entries = detail::yaml_entries(*new_docs, style);
  const bool present = !entries.empty();
  if (url && (!present || detail::yaml_entry_url(entries.front()) != std::string(*url))) {
    return fail("the edited file would not read back with the lumetra entry naming the url");
  }
  if (!url && present) {
    return fail("the lumetra entry is not written in a form that can be removed line by line");
  }
  // A file that reads only after the edit (an unclosed quote that the appended lines now
  // close, or that the reader takes to the end) is read by the parser from then on, so the
  // entry must be there for it; what else it holds cannot be compared with what was unreadable.
  if (!old_docs) {
    return {};
  }
  prune_entry(*old_docs, style);
  prune_entry(*new_docs, style);
  // A file without content and one whose mapping lost its last key hold the same.
  for (auto* docs : {&*old_docs, &*new_docs}) {
    if (docs->empty()) {
      docs->push_back({.kind = YamlNode::Kind::Map, .tag = "?"});
    }
  }
  if (*old_docs != *new_docs) {
    return fail("the edit would change other entries of the file");
  }
  return {};
}

} // namespace

bool text_parses(ConfigType style, std::string_view text) {
  if (style == ConfigType::Toml) {
    return parse_toml(text, nullptr).has_value();
  }
  return parse_yaml(text, nullptr).has_value();
}

Status check_text_edit(ConfigType style, std::string_view before, std::string_view after,
                       std::optional<std::string_view> url) {
  if (style == ConfigType::Toml) {
    return check_toml(before, after, url);
  }
  return check_yaml(style, before, after, url);
}

} // namespace lumetra::editors::ide_config
