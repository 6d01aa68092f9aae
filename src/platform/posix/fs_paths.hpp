#pragma once
// Path helpers that the POSIX file code shares (fs.cpp and temp_file.cpp) and nothing else.

#include "common/error.hpp"

#include <filesystem>

namespace lumetra::platform::posix {

// Flushes the folder (the current one for an empty path), so that a rename in it survives a
// power cut.
[[nodiscard]] Status sync_directory(const std::filesystem::path& parent);

// `path`, or the file that it leads to through symbolic links; a link that cannot be read
// ends the walk. A loop of links is cut after as many steps as the OS allows.
[[nodiscard]] std::filesystem::path follow_links(std::filesystem::path path);

} // namespace lumetra::platform::posix
