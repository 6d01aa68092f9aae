#pragma once
// The one way a JSON document from outside the program (a runtime answer and the tool text
// inside it, the runtime's /status, a dashboard request body, an editor's configuration file,
// the desktop's update feed) becomes an nlohmann value.
//
// nlohmann's parser keeps its own stack, but copying, comparing and writing a value recurse
// once per level: a document of a few hundred thousand nested arrays, far below any size cap,
// ends the process on a stack overflow. So the nesting is bounded while the document is read,
// and no deeper value ever exists for such code to walk.

#include "common/error.hpp"

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumetra::json {

// Containers nested deeper than this make a document unreadable, for every reader of
// outside JSON (the strict reader of json_reader.hpp included).
inline constexpr std::size_t k_max_depth = 128;

// Carried by the error of a document nested deeper than k_max_depth.
struct TooDeep {
  bool operator==(const TooDeep&) const = default;
};

// Carried by the error of text that is not JSON: the parser's reason, and how many bytes of
// the text it had read when it stopped (the last of them is where it stopped).
struct SyntaxError {
  std::string reason;
  std::size_t bytes_read = 0;
  bool operator==(const SyntaxError&) const = default;
};

// The value of `text`: one JSON value with only white space around it, nested at most
// k_max_depth levels. Errors: "nested deeper than 128 levels" (carrying TooDeep) and the
// parser's own message
// ("syntax error while parsing value - invalid literal"), each with the byte offset where
// reading stopped (the latter carrying SyntaxError). Objects keep their members in ascending name
// order; a repeated name replaces the earlier one.
[[nodiscard]] Result<nlohmann::json> parse_document(std::string_view text);

// The same, keeping the members of every object in the order they were sent.
[[nodiscard]] Result<nlohmann::ordered_json> parse_ordered_document(std::string_view text);

} // namespace lumetra::json
