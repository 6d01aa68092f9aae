#pragma once
// The page permission authority: which native commands of the page bridge a page may call,
// from which window and which page origin.
//
// The catalogue names, per native module, the rules "allow-<command>" / "deny-<command>" and
// a default set. A capability document grants a window and a list of remote origins a list
// of catalogue entries; resolving it gives, per command key ("plugin:window|create"), the
// contexts, windows and scope values under which the command may run.

#include "common/error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra::desktop_lib {

struct PermissionRule {
  std::string name;
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
  std::optional<std::vector<nlohmann::json>> scope_allow;
  std::optional<std::vector<nlohmann::json>> scope_deny;
};

struct ModulePermissions {
  std::vector<std::string> default_set; // rule names, or full identifiers of other modules
  std::map<std::string, PermissionRule> rules;
};

using PermissionCatalogue = std::map<std::string, ModulePermissions>;

// The shipped catalogue of the program's native modules.
[[nodiscard]] const PermissionCatalogue& permission_catalogue();
// "plugin:" and the module key without a leading "core:" ("core:window" -> "plugin:window").
[[nodiscard]] std::string command_prefix(std::string_view module_key);

// A WHATWG-style URL pattern reduced to what capabilities use: exact scheme, host and port,
// wildcard patterns for path, query and fragment.
struct UrlPattern {
  std::string scheme;
  std::string host;
  std::string port; // empty: the scheme's default port
  std::string path;
  std::string query;
  std::string fragment;
  [[nodiscard]] bool matches(std::string_view url) const;
};
[[nodiscard]] Result<UrlPattern> parse_url_pattern(std::string_view text);

// `*` any run of characters, `?` exactly one.
[[nodiscard]] bool wildcard_match(std::string_view pattern, std::string_view text);

struct CallContext {
  bool local = true; // pages the program serves itself (qrc:)
  std::optional<UrlPattern> remote;
  std::string url; // the remote URL text it came from
};

struct CommandAccess {
  CallContext context;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::optional<std::uint64_t> scope;
};

struct ScopeLists {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct ResolvedCapability {
  std::map<std::string, std::vector<CommandAccess>> allowed;
  std::map<std::string, std::vector<CommandAccess>> denied;
  std::map<std::uint64_t, ScopeLists> command_scopes;
  std::map<std::string, ScopeLists> module_scopes;
};

// Resolves a parsed capability document. `first_scope` is the number given to the first
// command scope met (scope numbers are unique across an authority).
[[nodiscard]] Result<ResolvedCapability> resolve_capability(const nlohmann::json& capability,
                                                            const PermissionCatalogue& catalogue,
                                                            std::uint64_t first_scope = 1);

struct Admission {
  std::optional<ScopeLists> command_scope;
  std::optional<ScopeLists> module_scope;
};

// The shell module's check under its command scope: only a listed program, as an executable
// shipped beside this one when the entry says "sidecar", and never anything outside the list.
[[nodiscard]] bool scope_allows_execute(const Admission& admission, std::string_view name,
                                        bool sidecar);
// The opener's check under its module scope: the URL, read as the URL parser reads it (see
// `url::with_lower_case_scheme`, which gives the text to open), matches one of the allowed
// patterns and none of the denied ones.
[[nodiscard]] bool scope_allows_url(const Admission& admission, std::string_view url);

class PageAuthority {
public:
  // The authority of the shipped capability.
  PageAuthority();

  // Parses and resolves a capability text and merges it; on an error nothing changes.
  [[nodiscard]] Status add_page_capability(std::string_view text);
  // Admitted (with the scopes that apply) or refused (an error naming the command).
  [[nodiscard]] Result<Admission> admit_page_call(std::string_view command, std::string_view window,
                                                  std::string_view webview,
                                                  std::string_view page_url) const;

  // Remote pages are admitted only while `check` passes for the page's URL: who serves an
  // origin is no part of it, so the program checks that itself. The check's error is the
  // refusal's cause. Pages the program serves itself are not asked about.
  using RemoteCheck = std::function<Status(std::string_view page_url)>;
  void set_remote_check(RemoteCheck check);

  // A copy of the tables, for inspection.
  [[nodiscard]] ResolvedCapability tables() const;

private:
  mutable std::mutex m_mutex;
  ResolvedCapability m_tables;
  std::uint64_t m_next_scope = 1;
  RemoteCheck m_remote_check;
};

// The built-in capability document, byte for byte.
[[nodiscard]] std::string_view default_capability_text();

} // namespace lumetra::desktop_lib
