#pragma once
// Self-upgrade of the launcher. The launcher never replaces itself: the user is pointed to
// the product's download page instead. It can still tell whether the latest release on the
// distribution host carries a newer launcher.

#include "common/error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace lumetra::runtime::self_upgrade {

enum class UpgradeStatus {
  Unsupported, // self-replacement is not available on this platform
};

// Fetches and changes nothing; always the unsupported status.
[[nodiscard]] UpgradeStatus run_without_restart();

struct UpgradeAvailability {
  std::string current;    // this launcher's version
  std::string latest;     // the version of the latest release's launcher artifact
  bool available = false; // `latest` is a newer version than `current`
};

// Whether `latest` is above `current` in SemVer order; false when either is no version, so a
// release never offers a lower or an unreadable version.
[[nodiscard]] bool is_newer(std::string_view latest, std::string_view current);

// Fetches "<base>/manifest.json" and "<base>/manifest.sig" (the latest channel, whatever
// the manifest and version settings say), verifies them against the built-in key with no
// trusted sequence, and compares the platform's launcher artifact with this version. The
// errors carry no failure class.
[[nodiscard]] Result<UpgradeAvailability> check();

// The distribution base URL: PUBLIC_BASE_URL, else BASE_URL, else the built-in default;
// every trailing "/" removed.
[[nodiscard]] std::string base_url();

// The settings lookup, as everywhere else in the program.
[[nodiscard]] std::optional<std::string> env_lookup(std::string_view name);

} // namespace lumetra::runtime::self_upgrade
