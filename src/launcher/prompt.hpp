#pragma once
// Questions on the terminal. The prompt goes to the console without a line end (a failed
// write is ignored); then one line is read from `in` and trimmed of white space at both
// ends. End of input reads as an empty line. An answer longer than `k_max_answer_bytes` is
// refused with an error as soon as its length shows, without reading the rest.

#include "common/error.hpp"
#include "launcher/console.hpp"

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace lumetra::launcher {

inline constexpr std::size_t k_max_answer_bytes = 1024;

// The trimmed answer; an error when `in` cannot be read.
[[nodiscard]] Result<std::string> ask_line(std::string_view prompt, Console& out = console(),
                                           std::FILE* in = stdin);

// As `ask_line`, but none when input has ended before anything was typed, for a question
// that has no default answer to fall back on. A last line without its line end is an answer.
[[nodiscard]] Result<std::optional<std::string>>
ask_line_or_end(std::string_view prompt, Console& out = console(), std::FILE* in = stdin);

// A question ending in "[Y/n] ": yes for an empty answer (end of input included) and for
// "y" or "yes" in any ASCII letter case; no for anything else.
[[nodiscard]] Result<bool> confirm_prompt_default_yes(std::string_view prompt,
                                                      Console& out = console(),
                                                      std::FILE* in = stdin);

} // namespace lumetra::launcher
