#pragma once
// The process environment.

#include <optional>
#include <string>
#include <string_view>

namespace lumetra::platform {

// The variable's value when it is set and valid UTF-8; none when absent or not valid UTF-8.
[[nodiscard]] std::optional<std::string> get_env(std::string_view name);
// True when the variable is set, whatever its value (empty and non-UTF-8 included).
[[nodiscard]] bool env_is_set(std::string_view name);
// Sets the variable in this process's environment, replacing an earlier value.
void set_env(std::string_view name, std::string_view value);
void unset_env(std::string_view name);

} // namespace lumetra::platform
