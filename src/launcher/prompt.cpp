#include "launcher/prompt.hpp"

#include "common/strings.hpp"

#include <fmt/format.h>

#include <cerrno>

namespace lumetra::launcher {

Result<std::optional<std::string>> ask_line_or_end(std::string_view prompt, Console& out,
                                                   std::FILE* in) {
  // The console writes straight to the stream: nothing is left to flush.
  out.prompt(prompt);
  std::string line;
  while (true) {
    const int c = std::fgetc(in);
    if (c == EOF) {
      if (std::ferror(in) != 0) {
        return fail(Error::from_errno("failed to read the answer from standard input"));
      }
      if (line.empty()) {
        return std::nullopt;
      }
      break;
    }
    if (c == '\n') {
      break;
    }
    if (line.size() == k_max_answer_bytes) {
      // Nothing typed at a prompt is this long: the input is a file or a device, not a person.
      return fail(fmt::format("the answer is longer than {} bytes; refused", k_max_answer_bytes));
    }
    line.push_back(static_cast<char>(c));
  }
  return std::string(strings::trim(line));
}

Result<std::string> ask_line(std::string_view prompt, Console& out, std::FILE* in) {
  std::optional<std::string> answer = LUMETRA_TRY(ask_line_or_end(prompt, out, in));
  return std::move(answer).value_or(std::string());
}

Result<bool> confirm_prompt_default_yes(std::string_view prompt, Console& out, std::FILE* in) {
  const std::string answer = LUMETRA_TRY(ask_line(prompt, out, in));
  return answer.empty() || strings::iequals_ascii(answer, "y") ||
         strings::iequals_ascii(answer, "yes");
}

} // namespace lumetra::launcher
