// Compiles a pattern once in the constructor, then runs it over byte views and turns the library's
// offset pairs into Spans. matches goes through find, which makes its own match data for every
// call, so the compiled pattern is only read after construction. A Match holds offsets and no
// text, so group must get the subject that find was given. The width has to be defined before
// pcre2.h, which maps its generic names to the 8-bit functions by it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "editors/regex.hpp"

#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace lumetra::editors {
namespace {

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  // Negative for an unknown code or a message that does not fit; the bare number is reported then.
  if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0) {
    return fmt::format("error {}", code);
  }
  return std::string(reinterpret_cast<const char*>(buffer));
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

} // namespace

struct Regex::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

std::string_view Match::group(std::string_view subject, std::size_t index) const {
  // An unset group and an index past the last one give the same empty view as a group that matched
  // nothing.
  if (index >= groups.size() || !groups[index]) {
    return {};
  }
  return subject.substr(groups[index]->begin, groups[index]->size());
}

Regex::Regex(std::string_view pattern) : m_code(std::make_unique<Code>()) {
  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  pcre2_set_newline(context, PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  m_code->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                               PCRE2_UTF | PCRE2_UCP, &error, &offset, context);
  pcre2_compile_context_free(context);
  if (m_code->code == nullptr) {
    std::fprintf(stderr, "invalid built-in pattern %.*s at offset %zu: %s\n",
                 static_cast<int>(pattern.size()), pattern.data(), static_cast<std::size_t>(offset),
                 pcre2_message(error).c_str());
    std::abort();
  }
}

// Defined here because deleting m_code needs Code to be a complete type.
Regex::~Regex() = default;

Result<std::optional<Match>> Regex::find(std::string_view subject, std::size_t start) const {
  // A start equal to the size goes on to the engine, as a pattern can match empty at the end.
  if (start > subject.size()) {
    return std::nullopt;
  }
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create_from_pattern(m_code->code, nullptr));
  if (!data) {
    return fail("out of memory for a pattern match");
  }
  // The whole subject is passed with an offset, not cut at start, so anchors and lookbehinds still
  // see the text before it.
  const int rc = pcre2_match(m_code->code, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                             subject.size(), start, 0, data.get(), nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) {
    return std::nullopt;
  }
  if (rc < 0) {
    return fail(fmt::format("pattern match failed: {}", pcre2_message(rc)));
  }
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  // One pair for the whole match plus one per group in the pattern, matched or not: (a)|(b) on "b"
  // gives three, with groups[0] unset and groups[1] as [0, 1).
  const std::uint32_t pairs = pcre2_get_ovector_count(data.get());
  Match match;
  match.whole = {ovector[0], ovector[1]};
  for (std::uint32_t i = 1; i < pairs; ++i) {
    if (ovector[2 * i] == PCRE2_UNSET) {
      match.groups.emplace_back(std::nullopt);
    } else {
      match.groups.emplace_back(Span{ovector[2 * i], ovector[2 * i + 1]});
    }
  }
  return match;
}

bool Regex::matches(std::string_view subject) const {
  auto found = find(subject);
  return found && found->has_value();
}

} // namespace lumetra::editors
