#pragma once
// How the first argument is classified before any parse: known command words, the closest
// command for a mistyped word, and the check of a runtime flag list.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra::launcher::cli {

// The known command names, in the order of the suggestion search: the command words of the
// tree in their order, each alias (`ui`) right after its command.
[[nodiscard]] const std::vector<std::string_view>& known_commands();

// The Levenshtein distance between two texts taken as sequences of code points. Bytes that
// are not valid UTF-8 count as one U+FFFD each.
[[nodiscard]] std::size_t edit_distance(std::string_view a, std::string_view b);

// The known name closest to `word`: within 1 edit for words shorter than 5 bytes, else 2;
// the first such name in list order, replaced only by a strictly closer later one.
[[nodiscard]] std::optional<std::string_view> closest_command(std::string_view word);

// True when the first argument equals a known name exactly.
[[nodiscard]] bool is_known_command(const std::vector<std::string>& args);

// True when the first argument does not begin with "-" and is no known name (the empty text
// is such a word).
[[nodiscard]] bool is_unknown_bare_word(const std::vector<std::string>& args);

// None when the list is an acceptable runtime flag list, else the message of its first
// fault. An element that is not valid UTF-8 is a fault too.
[[nodiscard]] std::optional<std::string>
validate_runtime_flags(const std::vector<std::string>& args);

} // namespace lumetra::launcher::cli
