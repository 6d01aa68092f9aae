#include "launcher/command.hpp"

#include <algorithm>
#include <array>

namespace lumetra::launcher::cli {
namespace {

template <std::size_t N>
bool is_one_of(std::string_view word, const std::array<std::string_view, N>& names) {
  return std::ranges::find(names, word) != names.end();
}

} // namespace

bool UpdateAction::is_name(std::string_view word) {
  return is_one_of(word, std::array<std::string_view, 1>{"status"});
}

bool ReposAction::is_name(std::string_view word) {
  return is_one_of(word, std::array<std::string_view, 6>{"list", "add", "archive", "restore",
                                                         "remove", "reindex"});
}

bool AutostartAction::is_name(std::string_view word) {
  return is_one_of(word, std::array<std::string_view, 3>{"enable", "disable", "status"});
}

bool DashboardAction::is_name(std::string_view word) {
  return is_one_of(word, std::array<std::string_view, 3>{"start", "stop", "serve"});
}

bool IdesAction::is_name(std::string_view word) {
  return is_one_of(word, std::array<std::string_view, 3>{"list", "configure", "remove"});
}

bool RulesAction::is_name(std::string_view word) {
  return is_one_of(word, std::array<std::string_view, 3>{"list", "enable", "disable"});
}

bool SkillsAction::is_name(std::string_view word) {
  return is_one_of(word, std::array<std::string_view, 2>{"list", "install"});
}

bool SetupAction::is_name(std::string_view word) {
  return is_one_of(word, std::array<std::string_view, 3>{"ides", "rules", "skills"});
}

bool Command::is_name(std::string_view word) {
  return is_one_of(word, std::array<std::string_view, 16>{
                             "version", "update", "install-base", "start", "stop", "restart",
                             "status", "serve", "upgrade", "repos", "autostart", "enable",
                             "disable", "dashboard", "setup", "install"});
}

} // namespace lumetra::launcher::cli
