/*
 * Saves a variable's current value before each change, so that the destructor can replay the saved
 * values.
 */
#include "support/scoped_env.hpp"

#include <cstdlib>
#include <ranges>

namespace lumetra::test {

ScopedEnv::~ScopedEnv() {
  // Changing A to B to C saves A, then B; restoring B first and A last ends at A.
  for (const Saved& saved : std::views::reverse(m_saved)) {
    if (saved.value) {
      ::setenv(saved.name.c_str(), saved.value->c_str(), 1);
    } else {
      ::unsetenv(saved.name.c_str());
    }
  }
}

void ScopedEnv::remember(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // An empty optional means the variable was unset, which differs from set but empty.
  m_saved.push_back({name, value == nullptr ? std::nullopt : std::optional<std::string>(value)});
}

void ScopedEnv::set(std::string_view name, std::string_view value) {
  const std::string key(name);
  remember(key);
  ::setenv(key.c_str(), std::string(value).c_str(), 1);
}

void ScopedEnv::unset(std::string_view name) {
  const std::string key(name);
  remember(key);
  ::unsetenv(key.c_str());
}

} // namespace lumetra::test
