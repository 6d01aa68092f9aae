#pragma once
// Names that differ between the operating systems the program is built for.

#include <string_view>

namespace lumetra::platform {

// The key of this platform's entry in the signed release manifest.
[[nodiscard]] std::string_view manifest_platform_key();
// The file name of the runtime executable, in the cache and where it is placed.
[[nodiscard]] std::string_view runtime_file_name();
// A short name of the operating system for people ("Linux", "Windows").
[[nodiscard]] std::string_view os_display_name();

} // namespace lumetra::platform
