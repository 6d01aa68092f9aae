#pragma once
// The text side of the policy block: taking it out of a rule file's text again.

#include <optional>
#include <string>
#include <string_view>

namespace lumetra::editors::agent_rules::detail {

// `text` without every whole copy of the policy block, found left to right without overlap,
// with the trailing white space cut and one line break (CRLF when the last line break left is
// one) appended unless nothing is left.
//
// A copy is the block from its heading to its last line, with LF or CRLF line ends, followed
// by a line break or the end of the text; up to two line breaks directly before its heading go
// with it. None when RULE_MARKER would still be in the result: the block was edited or the
// marker is part of other text, and cutting anything more could take text the user wrote.
[[nodiscard]] std::optional<std::string> remove_rule_blocks(std::string_view text);

// The policy block to append to `text`, in its line ends: CRLF when its first line ends so.
// Appended to nothing (a new file), it starts with its heading, without the blank lines that
// set it apart from text before it.
[[nodiscard]] std::string rule_block_for(std::string_view text);

} // namespace lumetra::editors::agent_rules::detail
