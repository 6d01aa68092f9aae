// Checks that an edit of a TOML or YAML file keeps it readable and changes nothing but our
// entry. toml++ and yaml-cpp only validate here; the edits themselves are line edits.

#include "editors/ide_text.hpp"

#include "common/display_text.hpp"

#include <toml++/toml.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <set>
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
  if (!old_doc) {
    return {};
  }
  std::string problem;
  auto new_doc = parse_toml(after, &problem);
  if (!new_doc) {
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
  if (toml_without_entry(std::move(*old_doc)) != toml_without_entry(std::move(*new_doc))) {
    return fail("the edit would change other entries of the file");
  }
  return {};
}

// ---- YAML ------------------------------------------------------------------------------

// A YAML document as its events build it; aliases stay references, so a document with many
// aliases does not grow.
struct YamlNode {
  enum class Kind : std::uint8_t { Null, Scalar, Alias, Sequence, Map };
  Kind kind = Kind::Null;
  std::string tag;
  std::string value;
  YAML::anchor_t anchor = 0;
  std::vector<YamlNode> children; // a map's keys and values alternate
  bool operator==(const YamlNode&) const = default;

  [[nodiscard]] bool is_scalar(std::string_view text) const {
    return kind == Kind::Scalar && value == text;
  }
  // The value of the first key `key` of a map, or null.
  [[nodiscard]] const YamlNode* get(std::string_view key) const {
    if (kind != Kind::Map) {
      return nullptr;
    }
    for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
      if (children[i].is_scalar(key)) {
        return &children[i + 1];
      }
    }
    return nullptr;
  }
};

class TreeBuilder : public YAML::EventHandler {
public:
  std::vector<YamlNode> documents;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    add({YamlNode::Kind::Null, {}, {}, anchor, {}});
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    add({YamlNode::Kind::Alias, {}, {}, anchor, {}});
  }
  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    add({YamlNode::Kind::Scalar, tag, value, anchor, {}});
  }
  void OnSequenceStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    m_open.push_back({YamlNode::Kind::Sequence, tag, {}, anchor, {}});
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    m_open.push_back({YamlNode::Kind::Map, tag, {}, anchor, {}});
  }
  void OnMapEnd() override { close(); }

private:
  void add(YamlNode node) {
    if (m_open.empty()) {
      documents.push_back(std::move(node));
    } else {
      m_open.back().children.push_back(std::move(node));
    }
  }
  void close() {
    if (m_open.empty()) {
      return;
    }
    YamlNode node = std::move(m_open.back());
    m_open.pop_back();
    add(std::move(node));
  }
  std::vector<YamlNode> m_open;
};

// The text with every carriage return that is not followed by a line feed turned into one.
// YAML reads a lone carriage return as a line break, as the editors' own readers do; yaml-cpp
// would take it for a character of the line, and read `mcpServers:\r  - name: x` as one key.
std::string with_lone_cr_as_lf(std::string_view text) {
  std::string out(text);
  for (std::size_t i = out.find('\r'); i != std::string::npos; i = out.find('\r', i + 1)) {
    if (i + 1 == out.size() || out[i + 1] != '\n') {
      out[i] = '\n';
    }
  }
  return out;
}

std::optional<std::vector<YamlNode>> parse_yaml(std::string_view text, std::string* problem) {
  try {
    std::istringstream in{with_lone_cr_as_lf(text)};
    YAML::Parser parser(in);
    TreeBuilder builder;
    // yaml-cpp can report empty documents forever without reading on (a stray "," at the
    // start, for one); no real file holds more documents than it has bytes.
    std::size_t documents = 0;
    while (parser.HandleNextDocument(builder)) {
      if (++documents > text.size() + 1) {
        if (problem != nullptr) {
          *problem = "the YAML reader stopped making progress";
        }
        return std::nullopt;
      }
    }
    return std::move(builder.documents);
  } catch (const YAML::Exception& error) {
    if (problem != nullptr) {
      *problem = fmt::format("{} at line {}", escaped_for_display(error.msg), error.mark.line + 1);
    }
  } catch (const std::exception& error) {
    if (problem != nullptr) {
      *problem = escaped_for_display(error.what());
    }
  }
  return std::nullopt;
}

// Whether some map of the tree has two equal scalar keys. Walks without recursion.
bool has_duplicate_keys(const std::vector<YamlNode>& documents) {
  std::vector<const YamlNode*> pending;
  pending.reserve(documents.size());
  for (const YamlNode& document : documents) {
    pending.push_back(&document);
  }
  while (!pending.empty()) {
    const YamlNode* node = pending.back();
    pending.pop_back();
    std::set<std::string_view> keys;
    for (std::size_t i = 0; i < node->children.size(); ++i) {
      const YamlNode& child = node->children[i];
      if (node->kind == YamlNode::Kind::Map && i % 2 == 0 && child.kind == YamlNode::Kind::Scalar &&
          !keys.insert(child.value).second) {
        return true;
      }
      pending.push_back(&child);
    }
  }
  return false;
}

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

// The url that our entry names in the parsed document, and whether the entry is there.
std::pair<bool, std::optional<std::string>> yaml_entry(std::vector<YamlNode>& documents,
                                                       ConfigType style) {
  const YamlNode* root = root_map(documents);
  if (root == nullptr) {
    return {false, std::nullopt};
  }
  const YamlNode* entry = nullptr;
  if (style == ConfigType::Yaml) {
    const YamlNode* list = root->get("mcpServers");
    if (list != nullptr && list->kind == YamlNode::Kind::Sequence) {
      auto it = std::find_if(list->children.begin(), list->children.end(), is_lumetra_item);
      entry = it == list->children.end() ? nullptr : &*it;
    }
  } else if (const YamlNode* mapping = root->get("mcp_servers")) {
    entry = mapping->get("lumetra");
  }
  if (entry == nullptr) {
    return {false, std::nullopt};
  }
  const YamlNode* url = entry->get("url");
  if (url == nullptr || url->kind != YamlNode::Kind::Scalar) {
    return {true, std::nullopt};
  }
  return {true, url->value};
}

Status check_yaml(ConfigType style, std::string_view before, std::string_view after,
                  std::optional<std::string_view> url) {
  auto old_docs = parse_yaml(before, nullptr);
  if (!old_docs) {
    return {};
  }
  std::string problem;
  auto new_docs = parse_yaml(after, &problem);
  if (!new_docs) {
    return fail(fmt::format("the edited file would not be valid YAML ({})", problem));
  }
  if (has_duplicate_keys(*new_docs) && !has_duplicate_keys(*old_docs)) {
    return fail("the edit would repeat a key of the file (is the server list written in "
                "another form?)");
  }
  const auto [present, found_url] = yaml_entry(*new_docs, style);
  if (url && found_url != std::string(*url)) {
    return fail("the edited file would not read back with the lumetra entry naming the url");
  }
  if (!url && present) {
    return fail("the lumetra entry is not written in a form that can be removed line by line");
  }
  prune_entry(*old_docs, style);
  prune_entry(*new_docs, style);
  // A file without content and one whose mapping lost its last key hold the same.
  for (auto* docs : {&*old_docs, &*new_docs}) {
    if (docs->empty()) {
      docs->push_back({YamlNode::Kind::Map, "?", {}, 0, {}});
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
