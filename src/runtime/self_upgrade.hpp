#pragma once
// Self-upgrade of the launcher. The launcher never replaces itself: the user is pointed to
// the product's download page instead.

namespace lumetra::runtime::self_upgrade {

enum class UpgradeStatus {
  Unsupported, // self-replacement is not available on this platform
};

// Fetches and changes nothing; always the unsupported status.
[[nodiscard]] UpgradeStatus run_without_restart();

} // namespace lumetra::runtime::self_upgrade
