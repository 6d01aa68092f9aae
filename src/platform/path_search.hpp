#pragma once
// Finding a program by name, as a shell or the system's process start would.

#include "common/error.hpp"

#include <filesystem>
#include <string_view>

namespace lumetra::platform {

// The program that running `name` starts. A name holding a slash is taken as it is, unchecked.
// A bare name is looked up in the folders of PATH in order (the system's default search path
// when PATH is unset; an empty entry is the working folder): the first regular file there that
// this process may execute. Errors carry the OS error of the search: "cannot find <name> on
// PATH: No such file or directory", or "...: Permission denied" when a file of that name was
// found but none may be executed. An empty name is "cannot find an empty program name".
[[nodiscard]] Result<std::filesystem::path> find_program(std::string_view name);

} // namespace lumetra::platform
