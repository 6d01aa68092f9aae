#include "runtime/self_upgrade.hpp"

namespace lumetra::runtime::self_upgrade {

UpgradeStatus run_without_restart() {
  return UpgradeStatus::Unsupported;
}

} // namespace lumetra::runtime::self_upgrade
