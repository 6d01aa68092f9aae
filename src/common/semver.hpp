#pragma once
// Semantic versions (SemVer 2.0.0): MAJOR.MINOR.PATCH, an optional "-" pre-release and an
// optional "+" build part, nothing before or after (no "v", no white space).
//
// The order is SemVer precedence extended by the build part, so that it is total:
// major, minor and patch as numbers; then a version without a pre-release above one with
// it, pre-releases identifier by identifier (numeric ones by value and below alphanumeric
// ones, alphanumeric ones in ASCII order, a prefix below the longer list); then a version
// without build metadata below one with it, and build parts compared like pre-releases.
// So 4.7.0-rc.1 < 4.7.0 < 4.7.0+1.

#include "common/error.hpp"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release; // identifiers between "-" and "+", empty for none
  std::vector<std::string> build;       // identifiers after "+", empty for none

  // The normalised text: "1.2.3", "1.2.3-rc.1", "1.2.3-rc.1+build.5".
  [[nodiscard]] std::string to_string() const;

  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b);
};

// Parses strict SemVer 2.0.0 text. The error says what is wrong, for example
// "unexpected character 'v' while parsing major version number".
[[nodiscard]] Result<Version> parse(std::string_view text);

} // namespace lumetra::semver
