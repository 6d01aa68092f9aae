// YAML files as yaml-cpp reads them, with where each node starts.

#include "editors/yaml_tree.hpp"

#include "common/display_text.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <fmt/format.h>

#include <set>
#include <sstream>

namespace lumetra::editors::ide_config::detail {
namespace {

// Turns YAML text into trees of nodes that remember where they start, then looks up the `lumetra`
// entries in them and the bytes of a scalar. parse_yaml feeds the parser's events to TreeBuilder,
// which nests the nodes; yaml_servers and yaml_entries then search the first document. A map keeps
// its children as key, value, key, value, so the value of a key at `p` is `p + 1`. The lookups
// return pointers into the document list, so it must outlive them unchanged, and scalar_bytes
// needs the same text that was parsed.
YamlMark mark_of(const YAML::Mark& mark) {
  auto count = [](int value) {
    // yaml-cpp's null mark holds -1, which a bare cast would turn into a huge offset.
    return value < 0 ? std::size_t{0} : static_cast<std::size_t>(value);
  };
  return {count(mark.pos), count(mark.line), count(mark.column)};
}

// Builds the tree without recursion: a container waits on `m_open` from its start event to its end
// event, and whatever finishes meanwhile becomes a child of the innermost one. Children keep the
// order of the events, which is what makes keys and values alternate in a map.
class TreeBuilder : public YAML::EventHandler {
public:
  std::vector<YamlNode> documents;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    add({.kind = YamlNode::Kind::Null, .anchor = anchor, .mark = mark_of(mark)});
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    add({.kind = YamlNode::Kind::Alias, .anchor = anchor, .mark = mark_of(mark)});
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    add({.kind = YamlNode::Kind::Scalar,
         .tag = tag,
         .value = value,
         .anchor = anchor,
         .mark = mark_of(mark)});
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value style) override {
    open(YamlNode::Kind::Sequence, mark, tag, anchor, style);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value style) override {
    open(YamlNode::Kind::Map, mark, tag, anchor, style);
  }
  void OnMapEnd() override { close(); }

private:
  void open(YamlNode::Kind kind, const YAML::Mark& mark, const std::string& tag,
            YAML::anchor_t anchor, YAML::EmitterStyle::value style) {
    m_open.push_back({.kind = kind,
                      .tag = tag,
                      .anchor = anchor,
                      .mark = mark_of(mark),
                      .flow = style == YAML::EmitterStyle::Flow});
  }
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
    // Taken off the stack before `add`, which would otherwise make the node a child of itself
    // instead of its parent.
    YamlNode node = std::move(m_open.back());
    m_open.pop_back();
    add(std::move(node));
  }
  std::vector<YamlNode> m_open;
};

// The text with every carriage return that is not followed by a line feed turned into one.
// YAML reads a lone carriage return as a line break, as the editors' own readers do; yaml-cpp
// would take it for a character of the line, and read `mcpServers:\r  - name: x` as one key.
// Byte for byte, so the marks stay offsets into the text.
std::string with_lone_cr_as_lf(std::string_view text) {
  std::string out(text);
  for (std::size_t i = out.find('\r'); i != std::string::npos; i = out.find('\r', i + 1)) {
    // A carriage return that ends the text counts as lone too; "a\rb\r\n" becomes "a\nb\r\n".
    if (i + 1 == out.size() || out[i + 1] != '\n') {
      out[i] = '\n';
    }
  }
  return out;
}

bool is_line_break(char ch) {
  return ch == '\n' || ch == '\r';
}

// The end of a quoted scalar that starts at `open` (the offset of its closing quote), none
// when it goes on past its line.
std::optional<std::size_t> closing_quote(std::string_view text, std::size_t open) {
  const char quote = text[open];
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    const char ch = text[i];
    if (is_line_break(ch)) {
      return std::nullopt;
    }
    // The character after a backslash is skipped, so `\"` does not end the scalar. Single quotes
    // have no such escape.
    if (quote == '"' && ch == '\\') {
      ++i;
    } else if (ch == quote) {
      // A doubled single quote stands for one quote: in `'it''s'` the pair at offsets 3 and 4 is
      // passed over and 6 is returned.
      if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
        ++i;
        continue;
      }
      return i;
    }
  }
  return std::nullopt;
}

} // namespace

// `mark` and `flow` are left out, so the same content at another place or in another style
// compares equal.
bool YamlNode::operator==(const YamlNode& other) const {
  return kind == other.kind && tag == other.tag && value == other.value && anchor == other.anchor &&
         children == other.children;
}

const YamlNode* YamlNode::get(std::string_view name) const {
  const YamlNode* found = key(name);
  return found == nullptr ? nullptr : found + 1;
}

// With duplicate keys the first one wins. A key is returned only when a value follows it, which
// `get` and the other callers rely on for `+ 1`.
const YamlNode* YamlNode::key(std::string_view name) const {
  if (kind != Kind::Map) {
    return nullptr;
  }
  for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
    if (children[i].is_scalar(name)) {
      return &children[i];
    }
  }
  return nullptr;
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
      // For a text of 3 bytes the fifth document ends the parse.
      if (++documents > text.size() + 1) {
        if (problem != nullptr) {
          *problem = "the YAML reader stopped making progress";
        }
        return std::nullopt;
      }
    }
    // Without the move, returning a member of a local would copy the whole tree.
    return std::move(builder.documents);
  } catch (const YAML::Exception& error) {
    // `msg` is the bare reason, while `what()` would already name the position; marks count lines
    // from zero.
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

bool has_duplicate_keys(const std::vector<YamlNode>& documents) {
  std::vector<const YamlNode*> pending;
  pending.reserve(documents.size());
  for (const YamlNode& document : documents) {
    pending.push_back(&document);
  }
  while (!pending.empty()) {
    const YamlNode* node = pending.back();
    pending.pop_back();
    // One set for each node, so the same key in two different maps is no duplicate. Scalar keys
    // are compared by value alone: `1` and `"1"` clash.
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

YamlServers yaml_servers(const std::vector<YamlNode>& documents, ConfigType style) {
  if (documents.empty() || documents[0].kind != YamlNode::Kind::Map) {
    return {};
  }
  const YamlNode* key = documents[0].key(style == ConfigType::Yaml ? "mcpServers" : "mcp_servers");
  return key == nullptr ? YamlServers{} : YamlServers{key, key + 1};
}

std::vector<YamlEntry> yaml_entries(const std::vector<YamlNode>& documents, ConfigType style) {
  const YamlServers servers = yaml_servers(documents, style);
  std::vector<YamlEntry> entries;
  if (servers.value == nullptr) {
    return entries;
  }
  const auto& children = servers.value->children;
  if (style == ConfigType::Yaml && servers.value->kind == YamlNode::Kind::Sequence) {
    for (const YamlNode& item : children) {
      // `key` gives null for an item that is not a map, so a bare scalar in the list is passed
      // over.
      const YamlNode* name = item.key("name");
      if (name != nullptr && (name + 1)->is_scalar("lumetra")) {
        entries.push_back({&item, name});
      }
    }
  } else if (style == ConfigType::Hermes && servers.value->kind == YamlNode::Kind::Map) {
    // Duplicate `lumetra` keys each give an entry, unlike a lookup through `key`.
    for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
      if (children[i].is_scalar("lumetra")) {
        entries.push_back({&children[i + 1], &children[i]});
      }
    }
  }
  return entries;
}

std::optional<std::string> yaml_entry_url(const YamlEntry& entry) {
  const YamlNode* url = entry.node->get("url");
  // An empty `url:` is a Null node and an alias is not followed, so both give none.
  if (url == nullptr || url->kind != YamlNode::Kind::Scalar) {
    return std::nullopt;
  }
  return url->value;
}

// Finds the bytes to replace for a scalar's value. The flag is true when the span holds exactly
// the value, and false when it takes in the quotes because the text between them is written
// differently. At offset 5, `"a"` gives 6 to 7 and true; `"a\tb"`, with its escape spelled out,
// gives 5 to 11 and false.
std::optional<ScalarBytes> scalar_bytes(std::string_view text, const YamlNode& node) {
  const std::size_t at = node.mark.pos;
  if (node.kind != YamlNode::Kind::Scalar || at >= text.size()) {
    return std::nullopt;
  }
  const char first = text[at];
  if (first == '"' || first == '\'') {
    const auto close = closing_quote(text, at);
    if (!close) {
      return std::nullopt;
    }
    const std::string_view inside = text.substr(at + 1, *close - at - 1);
    if (inside == node.value) {
      return ScalarBytes{Span{at + 1, *close}, true};
    }
    return ScalarBytes{Span{at, *close + 1}, false};
  }
  // A plain scalar on one line is its value byte for byte; one folded over lines is not.
  if (text.substr(at, node.value.size()) == node.value && !node.value.empty() && first != '!' &&
      first != '&') {
    // A node with a tag or an anchor is marked at that property, not at its value: in `&a "&a"`
    // the anchor's bytes equal the value and would be taken for it.
    return ScalarBytes{Span{at, at + node.value.size()}, true};
  }
  return std::nullopt;
}

} // namespace lumetra::editors::ide_config::detail
