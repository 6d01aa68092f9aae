#pragma once
// YAML files as yaml-cpp reads them: a tree of the events of each document with where each
// node starts in the text, so that the YAML styles find our entry as the parser does and
// change only its bytes.

#include "editors/ide_config.hpp"
#include "editors/regex.hpp"

#include <yaml-cpp/anchor.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra::editors::ide_config::detail {

// Where a node starts: the byte offset, and its line and column (bytes) from 0. A lone
// carriage return counts as a line break, as the line edits count it.
struct YamlMark {
  std::size_t pos = 0;
  std::size_t line = 0;
  std::size_t column = 0;
};

// A node of a YAML document; aliases stay references, so a document with many aliases does
// not grow. Two nodes are equal when they hold the same, wherever they are written.
struct YamlNode {
  enum class Kind : std::uint8_t { Null, Scalar, Alias, Sequence, Map };
  Kind kind = Kind::Null;
  std::string tag;
  std::string value;
  YAML::anchor_t anchor = 0;
  std::vector<YamlNode> children; // a map's keys and values alternate
  YamlMark mark;
  bool flow = false; // a sequence or map written in brackets or braces

  [[nodiscard]] bool operator==(const YamlNode& other) const;
  [[nodiscard]] bool is_scalar(std::string_view text) const {
    return kind == Kind::Scalar && value == text;
  }
  // The value of the first key `key` of a map, or null.
  [[nodiscard]] const YamlNode* get(std::string_view key) const;
  // The first key `key` of a map, or null.
  [[nodiscard]] const YamlNode* key(std::string_view key) const;
};

// Every document of the text; none when yaml-cpp does not read it (`problem` says why).
[[nodiscard]] std::optional<std::vector<YamlNode>> parse_yaml(std::string_view text,
                                                              std::string* problem = nullptr);

// Whether some map of the tree has two equal scalar keys.
[[nodiscard]] bool has_duplicate_keys(const std::vector<YamlNode>& documents);

// The server list of the YAML list style (`mcpServers` of the first document's root map) or
// the server mapping of Hermes (`mcp_servers`), where the parser found it.
struct YamlServers {
  const YamlNode* key = nullptr;   // the key, null when the root has none
  const YamlNode* value = nullptr; // its value
};
[[nodiscard]] YamlServers yaml_servers(const std::vector<YamlNode>& documents, ConfigType style);

// One of our entries: the list item named lumetra (Yaml) or the value of the `lumetra` key
// (Hermes), with the key that marks its line (`name` of the item; the `lumetra` key).
struct YamlEntry {
  const YamlNode* node = nullptr;
  const YamlNode* key = nullptr;
};
// Our entries in the order they are written.
[[nodiscard]] std::vector<YamlEntry> yaml_entries(const std::vector<YamlNode>& documents,
                                                  ConfigType style);

// The url that an entry names, when it is a scalar.
[[nodiscard]] std::optional<std::string> yaml_entry_url(const YamlEntry& entry);

// The bytes of a scalar written on one line, and whether they hold its value as it is (a
// plain scalar, or quotes around text without escapes): [begin, end) inside its quotes
// then, else the whole quoted scalar. None for a scalar over several lines.
struct ScalarBytes {
  Span span;
  bool verbatim = true;
};
[[nodiscard]] std::optional<ScalarBytes> scalar_bytes(std::string_view text, const YamlNode& node);

} // namespace lumetra::editors::ide_config::detail
