#include "runtime/runtime_selection.hpp"

namespace lumetra::launcher {

Result<std::filesystem::path> ensure_base() {
  return fail("installing the runtime is not available in this build yet");
}

} // namespace lumetra::launcher
