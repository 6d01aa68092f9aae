#pragma once
// A small wrapper over PCRE2 for the fixed patterns of the editor configuration code.
//
// Patterns are compiled with UTF and UCP on (so `\s` and `\h` know Unicode white space) and
// with the line feed as the only newline (so `(?m)^` and `$` see lines that end before "\n";
// a "\r" before it is an ordinary character). Subjects must be valid UTF-8: callers check
// the text once when they read it. PCRE2 keeps its backtracking state on the heap, so a long
// subject cannot overflow the stack.

#include "common/error.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace lumetra::editors {

// A byte range [begin, end) of the subject.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  [[nodiscard]] std::size_t size() const { return end - begin; }
  bool operator==(const Span&) const = default;
};

struct Match {
  Span whole;
  std::vector<std::optional<Span>> groups; // groups[0] is capture group 1
  [[nodiscard]] std::string_view group(std::string_view subject, std::size_t index) const;
};

class Regex {
public:
  // Compiles a fixed pattern of the program; an invalid one is a programming error and
  // aborts with the compiler's message.
  explicit Regex(std::string_view pattern);
  Regex(Regex&&) noexcept = default;
  Regex& operator=(Regex&&) noexcept = default;
  ~Regex();

  // The first match at or after `start`, none when there is none; fails only when the
  // engine gives up (a resource limit, or a subject that is not valid UTF-8).
  [[nodiscard]] Result<std::optional<Match>> find(std::string_view subject,
                                                  std::size_t start = 0) const;
  // Whether the pattern matches somewhere; an engine failure counts as no match.
  [[nodiscard]] bool matches(std::string_view subject) const;

private:
  struct Code;
  std::unique_ptr<Code> m_code;
};

} // namespace lumetra::editors
