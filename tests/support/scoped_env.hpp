#pragma once
// Changes variables of this process's environment for one test and restores them after.
//
//   ScopedEnv env;
//   env.set("HOME", "/tmp/x");      // raw bytes, so invalid UTF-8 can be set too
//   env.unset("XDG_CONFIG_HOME");
//   // ... every change is undone when `env` dies, in reverse order.
//
// The environment is shared by every thread: use it only while no other thread of the test
// reads it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra::test {

class ScopedEnv {
public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

  void set(std::string_view name, std::string_view value);
  void unset(std::string_view name);

private:
  void remember(const std::string& name);
  struct Saved {
    std::string name;
    std::optional<std::string> value;
  };
  std::vector<Saved> m_saved;
};

} // namespace lumetra::test
