#include "runtime/self_upgrade.hpp"

namespace lumetra::self_upgrade {

UpgradeStatus run_without_restart() {
  return UpgradeStatus::Unsupported;
}

} // namespace lumetra::self_upgrade
