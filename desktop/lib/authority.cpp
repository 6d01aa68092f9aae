// Resolving capabilities and admitting page calls.

#include "authority.hpp"
#include "url.hpp"

#include "common/json_document.hpp"
#include "common/number.hpp"
#include "common/strings.hpp"

#include <fmt/format.h>

#include "desktop_generated/default_capability.hpp"

#include <utility>

namespace lumetra::desktop_lib {
namespace {

// Turns capability documents into lookup tables and decides from them whether a page may call a
// native command. A document is resolved against the permission catalogue into allowed and denied
// entries per command key, each tied to page contexts, window patterns and an optional scope
// number. The authority merges such results under one mutex, and each page call is then looked up
// there, denied entries first. An admitted call carries copies of its scope lists, which the two
// scope checks at the end read without the lock.
constexpr std::string_view k_local_scheme = "qrc";

// Scheme and host are held in lower case, and the port is empty when it is the scheme's default,
// so different spellings of one origin compare equal. The path keeps its leading slash, or is
// empty when the URL has none.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Other schemes give an empty string, so a port written with them is kept as it stands.
std::string default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") {
    return "80";
  }
  if (scheme == "https" || scheme == "wss") {
    return "443";
  }
  return {};
}

// Splits "scheme://host[:port][path][?query][#fragment]"; none when there is no authority.
std::optional<UrlParts> split_url(std::string_view text) {
  const auto colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) {
    return std::nullopt;
  }
  UrlParts parts;
  parts.scheme = strings::ascii_lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 3);
  // The fragment is cut off before the query, and both before the path, because a '?' after '#'
  // belongs to the fragment and a '/' inside a query must not start the path.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    parts.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  parts.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  // User information is refused outright, since text before an '@' can look like a host while the
  // real host follows it.
  if (authority.find('@') != std::string_view::npos) {
    return std::nullopt;
  }
  // A bracketed IPv6 host contains colons of its own, so an authority with ']' is not split here
  // and stays whole in the host.
  if (const auto port_colon = authority.rfind(':');
      port_colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    parts.port = std::string(authority.substr(port_colon + 1));
    authority = authority.substr(0, port_colon);
    // The port must fit 16 bits and is rewritten in plain decimal: under https, "0443" becomes
    // "443" and is then cleared as the default. A bare trailing colon leaves the port empty, the
    // same as no port.
    const auto port = number::parse_decimal<std::uint16_t>(parts.port);
    if (!parts.port.empty() && (!port || parts.port.front() == '+')) {
      return std::nullopt;
    }
    if (port) {
      parts.port = std::to_string(*port);
    }
  }
  if (parts.port == default_port(parts.scheme)) {
    parts.port.clear();
  }
  parts.host = strings::ascii_lower(authority);
  if (parts.host.empty()) {
    return std::nullopt;
  }
  return parts;
}

// A missing or non-array value gives an empty list, and items that are not strings are skipped
// without an error.
std::vector<std::string> string_list(const nlohmann::json& value) {
  std::vector<std::string> out;
  if (value.is_array()) {
    for (const auto& item : value) {
      if (item.is_string()) {
        out.push_back(item.get<std::string>());
      }
    }
  }
  return out;
}

// "<module>|<command>", the key of a command in the permission tables.
std::string command_key(std::string_view prefix, std::string_view command) {
  std::string key(prefix);
  key += '|';
  key += command;
  return key;
}

// "core:window" becomes "plugin:window" and then "window". Module scopes are stored under this
// short name, and admit_page_call cuts the same name out of the command to find them.
std::string module_short_name(std::string_view module_key) {
  return command_prefix(module_key).substr(std::string_view("plugin:").size());
}

// Collects the result of one document. The contexts, windows and webviews must be filled in before
// the first resolve call, because each access entry copies them. The catalogue is held by
// reference and must outlive the resolver.
struct Resolver {
  const PermissionCatalogue& catalogue;
  std::vector<CallContext> contexts;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::uint64_t next_scope;
  ResolvedCapability out;

  // Adds one entry per context, so a document with two remote URLs gives three entries for each
  // command: the local one and two remote ones. They share the same scope number.
  void add_accesses(std::map<std::string, std::vector<CommandAccess>>& map, const std::string& key,
                    std::optional<std::uint64_t> scope) {
    auto& list = map[key];
    for (const CallContext& context : contexts) {
      list.push_back(CommandAccess{context, windows, webviews, scope});
    }
  }

  void apply_rule(const std::string& module_key, const PermissionRule& rule,
                  const std::optional<ScopeLists>& inline_scope) {
    // A scope written in the capability entry replaces the rule's own scope entirely; the two are
    // not merged.
    std::optional<ScopeLists> scope = inline_scope;
    if (!scope && (rule.scope_allow || rule.scope_deny)) {
      scope = ScopeLists{rule.scope_allow.value_or(std::vector<nlohmann::json>{}),
                         rule.scope_deny.value_or(std::vector<nlohmann::json>{})};
    }
    const std::string prefix = command_prefix(module_key);
    // A rule that names no command applies its scope to the whole module. Such lists are appended,
    // so several rules can add to one module scope.
    if (rule.allowed.empty() && rule.denied.empty()) {
      if (scope) {
        ScopeLists& lists = out.module_scopes[module_short_name(module_key)];
        lists.allow.insert(lists.allow.end(), scope->allow.begin(), scope->allow.end());
        lists.deny.insert(lists.deny.end(), scope->deny.begin(), scope->deny.end());
      }
      return;
    }
    // A number is used up only when there is a scope to store. Callers rely on this: they advance
    // their counter by the size of command_scopes.
    std::optional<std::uint64_t> number;
    if (scope) {
      number = next_scope++;
      out.command_scopes[*number] = *scope;
    }
    for (const std::string& command : rule.allowed) {
      add_accesses(out.allowed, command_key(prefix, command), number);
    }
    for (const std::string& command : rule.denied) {
      add_accesses(out.denied, command_key(prefix, command), number);
    }
  }

  Status resolve(std::string_view identifier, const std::optional<ScopeLists>& inline_scope,
                 int depth) {
    // The last colon separates module from name, so "core:window:allow-create" gives "core:window"
    // and "allow-create". The depth limit stops default sets that name each other from recursing
    // without end.
    const auto colon = identifier.rfind(':');
    if (colon == std::string_view::npos || depth > 8) {
      return fail(fmt::format("unknown permission {}", identifier));
    }
    const std::string module_key(identifier.substr(0, colon));
    const std::string name(identifier.substr(colon + 1));
    const auto module = catalogue.find(module_key);
    if (module == catalogue.end()) {
      return fail(fmt::format("unknown permission module {} in {}", module_key, identifier));
    }
    // A default set is expanded member by member, each with the same inline scope. A member
    // without a colon is a rule of this module; one with a colon is already a full identifier.
    if (name == "default") {
      for (const std::string& member : module->second.default_set) {
        if (member.find(':') != std::string::npos) {
          LUMETRA_TRY(resolve(member, inline_scope, depth + 1));
        } else {
          std::string qualified = module_key;
          qualified += ':';
          qualified += member;
          LUMETRA_TRY(resolve(qualified, inline_scope, depth + 1));
        }
      }
      return {};
    }
    const auto rule = module->second.rules.find(name);
    if (rule == module->second.rules.end()) {
      return fail(fmt::format("unknown permission {} in module {}", name, module_key));
    }
    apply_rule(module_key, rule->second, inline_scope);
    return {};
  }
};

} // namespace

// Walks both texts once and goes back only to the latest '*', so it needs no recursion. For "a*c"
// against "abcc", the star first takes "b", the first 'c' matches but text remains, so the star
// grows to "bc" and the last 'c' completes the match.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // Lets the latest star take one more character and retries the pattern just after it. mark
      // only moves forward, which makes the loop end.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  // Stars left over at the end of the pattern can match nothing; any other remaining character
  // means the text was too short.
  while (p < pattern.size() && pattern[p] == '*') {
    ++p;
  }
  return p == pattern.size();
}

Result<UrlPattern> parse_url_pattern(std::string_view text) {
  const auto parts = split_url(text);
  if (!parts) {
    return fail(fmt::format("invalid remote URL pattern {}", text));
  }
  UrlPattern pattern{parts->scheme,
                     parts->host,
                     parts->port,
                     parts->path,
                     parts->query.value_or(""),
                     parts->fragment.value_or("")};
  // A pattern that names only an origin covers all its pages: an empty or "/" path, and a missing
  // query or fragment, become "*". To restrict one of them, the pattern must spell it out.
  if (pattern.path.empty() || pattern.path == "/") {
    pattern.path = "*";
  }
  if (pattern.query.empty()) {
    pattern.query = "*";
  }
  if (pattern.fragment.empty()) {
    pattern.fragment = "*";
  }
  return pattern;
}

// The page URL goes through the same split as the pattern, so case and default ports are already
// evened out. The scheme must be equal; the host is compared as a wildcard pattern too. A URL that
// can't be split matches nothing.
bool UrlPattern::matches(std::string_view url) const {
  const auto parts = split_url(url);
  if (!parts) {
    return false;
  }
  const std::string page_path = parts->path.empty() ? "/" : parts->path;
  return parts->scheme == scheme && wildcard_match(host, parts->host) &&
         wildcard_match(port, parts->port) && wildcard_match(path, page_path) &&
         wildcard_match(query, parts->query.value_or("")) &&
         wildcard_match(fragment, parts->fragment.value_or(""));
}

Result<ResolvedCapability> resolve_capability(const nlohmann::json& capability,
                                              const PermissionCatalogue& catalogue,
                                              std::uint64_t first_scope) {
  if (!capability.is_object() || !capability.contains("permissions") ||
      !capability["permissions"].is_array()) {
    return fail("a capability must be an object with a permissions list");
  }
  // The local context is present in each document, whether or not it lists remote URLs. If both
  // windows and webviews are missing, the entries are still built but match no caller.
  Resolver resolver{catalogue,
                    {CallContext{}},
                    string_list(capability.value("windows", nlohmann::json())),
                    string_list(capability.value("webviews", nlohmann::json())),
                    first_scope,
                    {}};
  if (capability.contains("remote")) {
    for (const std::string& url :
         string_list(capability["remote"].value("urls", nlohmann::json()))) {
      UrlPattern pattern = LUMETRA_TRY(parse_url_pattern(url));
      resolver.contexts.push_back(CallContext{false, std::move(pattern), url});
    }
  }
  for (const nlohmann::json& entry : capability["permissions"]) {
    if (entry.is_string()) {
      LUMETRA_TRY(resolver.resolve(entry.get<std::string>(), std::nullopt, 0));
      continue;
    }
    if (!entry.is_object() || !entry.contains("identifier") || !entry["identifier"].is_string()) {
      return fail("a permission entry must be an identifier or an object with one");
    }
    std::optional<ScopeLists> scope;
    // The presence of either key creates a scope, even with empty lists, and that scope then
    // overrides the one of the rule.
    if (entry.contains("allow") || entry.contains("deny")) {
      scope = ScopeLists{};
      for (const auto& value : entry.value("allow", nlohmann::json::array())) {
        scope->allow.push_back(value);
      }
      for (const auto& value : entry.value("deny", nlohmann::json::array())) {
        scope->deny.push_back(value);
      }
    }
    LUMETRA_TRY(resolver.resolve(entry["identifier"].get<std::string>(), scope, 0));
  }
  // out is a member, not a local variable, so without the explicit move the tables would be
  // copied.
  return std::move(resolver.out);
}

namespace {

// The page's origin must fit first; after that, a match on either a window pattern or a webview
// pattern is enough.
bool access_matches(const CommandAccess& access, std::string_view window, std::string_view webview,
                    std::string_view page_url) {
  const bool context_ok = access.context.local
                              ? page_url.starts_with(std::string(k_local_scheme) + ":")
                              : access.context.remote->matches(page_url);
  if (!context_ok) {
    return false;
  }
  for (const std::string& pattern : access.windows) {
    if (wildcard_match(pattern, window)) {
      return true;
    }
  }
  for (const std::string& pattern : access.webviews) {
    if (wildcard_match(pattern, webview)) {
      return true;
    }
  }
  return false;
}

// Returns the first entry that fits, in the order they were added, so the scope of a later
// matching entry is not consulted. The pointer leads into the table and is valid only while the
// caller holds the lock.
const CommandAccess* find_access(const std::map<std::string, std::vector<CommandAccess>>& map,
                                 std::string_view command, std::string_view window,
                                 std::string_view webview, std::string_view page_url) {
  const auto found = map.find(std::string(command));
  if (found == map.end()) {
    return nullptr;
  }
  for (const CommandAccess& access : found->second) {
    if (access_matches(access, window, webview, page_url)) {
      return &access;
    }
  }
  return nullptr;
}

} // namespace

PageAuthority::PageAuthority() {
  // The shipped document is fixed when the program is built; a failure here is a build fault
  // that the tests catch.
  const auto document = json::parse_document(default_capability_text());
  // Numbering starts at 1, the initial value of m_next_scope. If three scopes are stored they get
  // 1 to 3, and the next document starts at 4. On failure the tables stay empty, so each page call
  // is refused.
  auto tables = document ? resolve_capability(*document, permission_catalogue(), 1)
                         : Result<ResolvedCapability>(fail(document.error()));
  if (tables) {
    m_next_scope += tables->command_scopes.size();
    m_tables = std::move(*tables);
  }
}

Status PageAuthority::add_page_capability(std::string_view text) {
  std::lock_guard lock(m_mutex);
  auto document = json::parse_document(text);
  if (!document) {
    return fail(std::move(document.error()).context("the capability is not valid JSON"));
  }
  // The lock is already held here, so no other call can take the same scope numbers. Everything
  // that can return an error comes before the first change to the tables, which keeps a rejected
  // document from being merged in part.
  ResolvedCapability added =
      LUMETRA_TRY(resolve_capability(*document, permission_catalogue(), m_next_scope));
  m_next_scope += added.command_scopes.size();
  for (auto& [key, list] : added.allowed) {
    auto& target = m_tables.allowed[key];
    target.insert(target.end(), list.begin(), list.end());
  }
  for (auto& [key, list] : added.denied) {
    auto& target = m_tables.denied[key];
    target.insert(target.end(), list.begin(), list.end());
  }
  // merge moves only keys that are not there yet. The numbers start past those in use, so no scope
  // is left behind.
  m_tables.command_scopes.merge(added.command_scopes);
  for (auto& [module, lists] : added.module_scopes) {
    ScopeLists& target = m_tables.module_scopes[module];
    target.allow.insert(target.allow.end(), lists.allow.begin(), lists.allow.end());
    target.deny.insert(target.deny.end(), lists.deny.begin(), lists.deny.end());
  }
  return {};
}

// A matching denied entry wins over any allowed one, whatever order the documents were added in.
// The scope of a denied entry plays no part.
Result<Admission> PageAuthority::admit_page_call(std::string_view command, std::string_view window,
                                                 std::string_view webview,
                                                 std::string_view page_url) const {
  std::lock_guard lock(m_mutex);
  const auto refused = [&] {
    return fail(fmt::format("{} not allowed on window \"{}\" for this page", command, window));
  };
  if (find_access(m_tables.denied, command, window, webview, page_url)) {
    return refused();
  }
  const CommandAccess* access = find_access(m_tables.allowed, command, window, webview, page_url);
  if (!access) {
    return refused();
  }
  // The check runs with m_mutex held, so it must not call back into this authority: the mutex is
  // not recursive. It is asked only after the tables have admitted the call, and is skipped when
  // none is set.
  if (!access->context.local && m_remote_check) {
    if (auto served = m_remote_check(page_url); !served) {
      return fail(std::move(served.error())
                      .context(fmt::format("{} not allowed on window \"{}\"", command, window)));
    }
  }
  Admission admission;
  if (access->scope) {
    // The number is present because apply_rule stores the lists under it before any entry refers
    // to it.
    admission.command_scope = m_tables.command_scopes.at(*access->scope);
  }
  const std::string_view plugin = "plugin:";
  // For "plugin:window|create" the text between the prefix and '|' is "window", the key used for
  // module scopes.
  if (command.starts_with(plugin)) {
    const std::string_view rest = command.substr(plugin.size());
    const auto found = m_tables.module_scopes.find(std::string(rest.substr(0, rest.find('|'))));
    if (found != m_tables.module_scopes.end()) {
      admission.module_scope = found->second;
    }
  }
  return admission;
}

// Without a command scope nothing may run. An entry that leaves out "sidecar" counts as false, so
// it doesn't permit the sidecar of the same name; a deny entry wins over an allow entry.
bool scope_allows_execute(const Admission& admission, std::string_view name, bool sidecar) {
  if (!admission.command_scope) {
    return false;
  }
  const auto same = [&](const nlohmann::json& value) {
    return value.is_object() && value.value("name", std::string()) == name &&
           value.value("sidecar", false) == sidecar;
  };
  for (const auto& value : admission.command_scope->deny) {
    if (same(value)) {
      return false;
    }
  }
  for (const auto& value : admission.command_scope->allow) {
    if (same(value)) {
      return true;
    }
  }
  return false;
}

bool scope_allows_url(const Admission& admission, std::string_view url) {
  // The patterns are matched against the URL as the parser reads it, so that "HTTP://x"
  // counts as http.
  const auto parsed = url::with_lower_case_scheme(url);
  // A call admitted without a module scope, or a URL the parser rejects, is refused before any
  // pattern is tried.
  if (!admission.module_scope || !parsed) {
    return false;
  }
  const auto matches = [&](const nlohmann::json& value) {
    return value.is_object() && value.contains("url") && value["url"].is_string() &&
           wildcard_match(value["url"].get<std::string>(), *parsed);
  };
  // Deny patterns are tried first, so a URL that fits both lists is refused, and one that fits
  // neither is refused at the end.
  for (const auto& value : admission.module_scope->deny) {
    if (matches(value)) {
      return false;
    }
  }
  for (const auto& value : admission.module_scope->allow) {
    if (matches(value)) {
      return true;
    }
  }
  return false;
}

// Waits for a running admission to finish, since that call uses the stored check under the same
// lock.
void PageAuthority::set_remote_check(RemoteCheck check) {
  std::lock_guard lock(m_mutex);
  m_remote_check = std::move(check);
}

ResolvedCapability PageAuthority::tables() const {
  std::lock_guard lock(m_mutex);
  return m_tables;
}

std::string_view default_capability_text() {
  return generated::k_default_capability;
}

} // namespace lumetra::desktop_lib
