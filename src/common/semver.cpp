#include "common/semver.hpp"

#include "common/number.hpp"
#include "common/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace lumetra::semver {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_numeric(std::string_view identifier) {
  return !identifier.empty() && std::all_of(identifier.begin(), identifier.end(), is_digit);
}

// The character at the front of `text` as a message names it. A message must stay one line
// of valid UTF-8 wherever it is printed or saved, so a multi-byte character is shown whole,
// a control character (C0, DEL or C1) by its code point and a byte that starts no character
// by its value.
std::string describe(std::string_view text) {
  if (text.empty()) {
    return "end of input";
  }
  const utf8::Step step = utf8::decode_next(text, 0);
  if (!step.valid) {
    return fmt::format("byte 0x{:02x}", static_cast<unsigned char>(text.front()));
  }
  if (step.code_point < 0x20 || (step.code_point >= 0x7F && step.code_point <= 0x9F)) {
    return fmt::format("character U+{:04X}", static_cast<std::uint32_t>(step.code_point));
  }
  return fmt::format("character '{}'", text.substr(0, step.length));
}

// Reads one of the three numbers at the front of `text` and removes it.
Result<std::uint64_t> take_number(std::string_view& text, std::string_view what) {
  std::size_t length = 0;
  while (length < text.size() && is_digit(text[length])) {
    ++length;
  }
  if (length == 0) {
    return fail(fmt::format("unexpected {} while parsing {} version number", describe(text), what));
  }
  const std::string_view digits = text.substr(0, length);
  if (digits.size() > 1 && digits.front() == '0') {
    return fail(fmt::format("invalid leading zero in {} version number", what));
  }
  const auto value = number::parse_decimal(digits, UINT64_MAX);
  if (!value) {
    return fail(fmt::format("value of {} version number exceeds 64 bits", what));
  }
  text.remove_prefix(length);
  return *value;
}

Status take_dot(std::string_view& text, std::string_view what) {
  if (text.empty() || text.front() != '.') {
    return fail(fmt::format("unexpected {} after {} version number", describe(text), what));
  }
  text.remove_prefix(1);
  return {};
}

// Splits a pre-release or build part into its identifiers; `text` ends at `stop` or the end.
Result<std::vector<std::string>> take_identifiers(std::string_view& text, char stop,
                                                  std::string_view what, bool numeric_strict) {
  std::vector<std::string> identifiers;
  while (true) {
    std::size_t length = 0;
    while (length < text.size() && is_identifier_char(text[length])) {
      ++length;
    }
    const std::string_view identifier = text.substr(0, length);
    text.remove_prefix(length);
    if (identifier.empty()) {
      return fail(fmt::format("empty identifier segment in {}", what));
    }
    if (numeric_strict && is_numeric(identifier) && identifier.size() > 1 &&
        identifier.front() == '0') {
      return fail(fmt::format("invalid leading zero in {} identifier", what));
    }
    identifiers.emplace_back(identifier);
    if (text.empty() || text.front() == stop) {
      return identifiers;
    }
    if (text.front() != '.') {
      return fail(fmt::format("unexpected {} in {}", describe(text), what));
    }
    text.remove_prefix(1);
  }
}

// Numeric identifiers by value (any length), then alphanumeric ones in ASCII order.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_numeric = is_numeric(a);
  const bool b_numeric = is_numeric(b);
  if (a_numeric != b_numeric) {
    return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  if (a_numeric) {
    // Leading zeros occur only in build metadata; equal values then order by length.
    const std::string_view a_value = a.substr(std::min(a.find_first_not_of('0'), a.size()));
    const std::string_view b_value = b.substr(std::min(b.find_first_not_of('0'), b.size()));
    if (const auto by_length = a_value.size() <=> b_value.size(); by_length != 0) {
      return by_length;
    }
    if (const auto by_digits = a_value.compare(b_value) <=> 0; by_digits != 0) {
      return by_digits;
    }
    return a.size() <=> b.size();
  }
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (const auto order = compare_identifier(a[i], b[i]); order != 0) {
      return order;
    }
  }
  return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& identifiers) {
  return fmt::format("{}", fmt::join(identifiers, "."));
}

} // namespace

Result<Version> parse(std::string_view text) {
  if (text.empty()) {
    return fail("empty string, expected a semver version");
  }
  Version version;
  version.major = LUMETRA_TRY(take_number(text, "major"));
  LUMETRA_TRY(take_dot(text, "major"));
  version.minor = LUMETRA_TRY(take_number(text, "minor"));
  LUMETRA_TRY(take_dot(text, "minor"));
  version.patch = LUMETRA_TRY(take_number(text, "patch"));
  if (!text.empty() && text.front() == '-') {
    text.remove_prefix(1);
    version.pre_release = LUMETRA_TRY(take_identifiers(text, '+', "pre-release", true));
  }
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    version.build = LUMETRA_TRY(take_identifiers(text, '\0', "build metadata", false));
  }
  if (!text.empty()) {
    return fail(fmt::format("unexpected {} after patch version number", describe(text)));
  }
  return version;
}

std::string Version::to_string() const {
  std::string text = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre_release.empty()) {
    text += "-" + join(pre_release);
  }
  if (!build.empty()) {
    text += "+" + join(build);
  }
  return text;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (const auto order =
          std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
      order != 0) {
    return order;
  }
  // An empty pre-release ranks above any pre-release; an empty build part below any build.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (const auto order = compare_identifiers(a.pre_release, b.pre_release); order != 0) {
    return order;
  }
  return compare_identifiers(a.build, b.build);
}

bool operator==(const Version& a, const Version& b) {
  return (a <=> b) == 0;
}

} // namespace lumetra::semver
