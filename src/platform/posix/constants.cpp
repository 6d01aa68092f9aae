/*
 * Answers with string literals, so the returned views stay valid for the whole run.
 */
#include "platform/constants.hpp"

namespace lumetra::platform {

std::string_view manifest_platform_key() {
  return "linux-x86_64";
}
std::string_view runtime_file_name() {
  return "lumetra_mcp";
}
std::string_view os_display_name() {
  return "Linux";
}

} // namespace lumetra::platform
