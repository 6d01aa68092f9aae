// The permission catalogue of the page bridge's native modules.

#include "authority.hpp"

#include <string>
#include <vector>

namespace lumetra::desktop_lib {
namespace {

// Turns literal lists of command names into one table, keyed by module key, that holds an allow
// rule and a deny rule for each command and the names in each module's default set.
// module_entries() supplies the lists, build_catalogue() expands them, and permission_catalogue()
// builds the table on its first call and then hands out that same object. command_prefix() works
// apart from the table and turns a module key into the start of a command name.
struct ModuleEntry {
  // Becomes the key in the catalogue, so it has to be unique: a second entry with the same key
  // would replace the first one's rules.
  std::string_view key;
  std::vector<std::string_view> commands;
  // Keep this a subset of commands: a name found only here would put a rule name into the default
  // set that has no rule behind it.
  std::vector<std::string_view> default_commands; // each granted by its "allow-" rule
  // Copied as they stand, without prefix or hyphenation, so a member can name another module's set
  // ("core:path:default") or a rule made by hand ("allow-default-urls").
  std::vector<std::string_view> default_extra;    // further members of the default set
};

// A name added here gets its two rules through window_commands() and is granted by default as
// well. The vector is filled during static initialization, so the catalogue must not be first
// requested from another file's static initializer, where this list could still be empty.
const std::vector<std::string_view> k_window_defaults = {
    "activity_name",      "available_monitors", "current_monitor", "cursor_position",
    "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
    "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
    "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
    "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
    "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
    "scale_factor",       "scene_identifier",   "theme",           "title"};

// Gives core:window 78 commands, the 28 defaults and the 50 added below, and so 156 rules. The
// added ones stay out of the default set.
std::vector<std::string_view> window_commands() {
  std::vector<std::string_view> all = k_window_defaults;
  for (std::string_view c : {"create",
                             "center",
                             "close",
                             "destroy",
                             "hide",
                             "show",
                             "maximize",
                             "minimize",
                             "unmaximize",
                             "unminimize",
                             "toggle_maximize",
                             "set_focus",
                             "request_user_attention",
                             "set_always_on_bottom",
                             "set_always_on_top",
                             "set_background_color",
                             "set_badge_count",
                             "set_badge_label",
                             "set_closable",
                             "set_content_protected",
                             "set_cursor_grab",
                             "set_cursor_icon",
                             "set_cursor_position",
                             "set_cursor_visible",
                             "set_decorations",
                             "set_effects",
                             "set_enabled",
                             "set_focusable",
                             "set_fullscreen",
                             "set_icon",
                             "set_ignore_cursor_events",
                             "set_max_size",
                             "set_maximizable",
                             "set_min_size",
                             "set_minimizable",
                             "set_overlay_icon",
                             "set_position",
                             "set_progress_bar",
                             "set_resizable",
                             "set_shadow",
                             "set_simple_fullscreen",
                             "set_size",
                             "set_size_constraints",
                             "set_skip_taskbar",
                             "set_theme",
                             "set_title",
                             "set_title_bar_style",
                             "set_visible_on_all_workspaces",
                             "start_dragging",
                             "start_resize_dragging"}) {
    all.push_back(c);
  }
  return all;
}

std::vector<ModuleEntry> module_entries() {
  // Kept apart from the full list because the entry below needs both: these 8 names are the
  // default set, and the 7 added next bring the commands to 15.
  const std::vector<std::string_view> app_defaults = {
      "bundle_type",       "identifier",       "name",
      "register_listener", "remove_listener",  "supports_multiple_windows",
      "version",           "framework_version"};
  std::vector<std::string_view> app = app_defaults;
  for (std::string_view c :
       {"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers",
        "remove_data_store", "set_app_theme", "set_dock_visibility"}) {
    app.push_back(c);
  }
  // This list, like image, menu, path, tray and updater, serves as both the commands and the
  // defaults of its entry, so a name added to it is granted by default at once.
  const std::vector<std::string_view> event = {"emit", "emit_to", "listen", "unlisten"};
  const std::vector<std::string_view> image = {"from_bytes", "from_path", "new", "rgba", "size"};
  const std::vector<std::string_view> menu = {"append",
                                              "create_default",
                                              "get",
                                              "insert",
                                              "is_checked",
                                              "is_enabled",
                                              "items",
                                              "new",
                                              "popup",
                                              "prepend",
                                              "remove",
                                              "remove_at",
                                              "set_accelerator",
                                              "set_as_app_menu",
                                              "set_as_help_menu_for_nsapp",
                                              "set_as_window_menu",
                                              "set_as_windows_menu_for_nsapp",
                                              "set_checked",
                                              "set_enabled",
                                              "set_icon",
                                              "set_text",
                                              "text"};
  const std::vector<std::string_view> path = {
      "basename", "dirname",   "extname", "is_absolute",
      "join",     "normalize", "resolve", "resolve_directory"};
  const std::vector<std::string_view> tray = {"get_by_id",
                                              "new",
                                              "remove_by_id",
                                              "set_icon",
                                              "set_icon_as_template",
                                              "set_icon_with_as_template",
                                              "set_menu",
                                              "set_show_menu_on_left_click",
                                              "set_temp_dir_path",
                                              "set_title",
                                              "set_tooltip",
                                              "set_visible"};
  const std::vector<std::string_view> webview_defaults = {
      "get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"};
  std::vector<std::string_view> webview = webview_defaults;
  for (std::string_view c :
       {"create_webview", "create_webview_window", "webview_close", "set_webview_size",
        "set_webview_position", "set_webview_focus", "set_webview_zoom", "webview_hide",
        "webview_show", "print", "reparent", "clear_all_browsing_data",
        "set_webview_background_color", "set_webview_auto_resize"}) {
    webview.push_back(c);
  }
  const std::vector<std::string_view> updater = {"check", "download", "download_and_install",
                                                 "install"};
  // The core entry has no commands of its own: its default set is nine names of other modules'
  // default sets, stored as text and not expanded here. A new "core:" module joins it only when
  // its name is added to this list.
  return {
      {"core",
       {},
       {},
       {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
        "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
        "core:tray:default"}},
      {"core:app", app, app_defaults, {}},
      {"core:event", event, event, {}},
      {"core:image", image, image, {}},
      {"core:menu", menu, menu, {}},
      {"core:path", path, path, {}},
      {"core:resources", {"close"}, {"close"}, {}},
      {"core:tray", tray, tray, {}},
      {"core:webview", webview, webview_defaults, {}},
      {"core:window", window_commands(), k_window_defaults, {}},
      {"deep-link",
       {"get_current", "is_registered", "register", "unregister"},
       {"get_current"},
       {}},
      {"opener",
       {"open_path", "open_url", "reveal_item_in_dir"},
       {"open_url", "reveal_item_in_dir"},
       {"allow-default-urls"}},
      {"shell", {"execute", "kill", "open", "spawn", "stdin_write"}, {"open"}, {}},
      {"updater", updater, updater, {}},
  };
}

// Changes each underscore to a hyphen and leaves the rest, so get_by_id becomes get-by-id.
std::string hyphenated(std::string_view command) {
  std::string out(command);
  for (char& c : out) {
    if (c == '_') {
      c = '-';
    }
  }
  return out;
}

PermissionCatalogue build_catalogue() {
  PermissionCatalogue catalogue;
  for (const ModuleEntry& entry : module_entries()) {
    ModulePermissions module;
    for (std::string_view command : entry.commands) {
      // The rule's name is hyphenated but the command inside it is not: open_url yields
      // allow-open-url and deny-open-url, both holding "open_url".
      const std::string name = hyphenated(command);
      // The two rules differ in the field that takes the command, the second for allow and the
      // third for deny. Swapping them would invert a rule while its name stayed the same.
      module.rules["allow-" + name] = {"allow-" + name, {std::string(command)}, {}, {}, {}};
      module.rules["deny-" + name] = {"deny-" + name, {}, {std::string(command)}, {}, {}};
    }
    for (std::string_view command : entry.default_commands) {
      module.default_set.push_back("allow-" + hyphenated(command));
    }
    for (std::string_view member : entry.default_extra) {
      module.default_set.emplace_back(member);
    }
    // Assigns the whole module, so anything stored under this key before is lost. That is why the
    // hand-made opener rule is added after the loop.
    catalogue[std::string(entry.key)] = std::move(module);
  }
  std::vector<nlohmann::json> urls;
  for (const char* url : {"mailto:*", "tel:*", "http://*", "https://*"}) {
    // The double braces make an object such as {"url":"tel:*"}; a single pair would make an array
    // of two texts.
    urls.push_back(nlohmann::json{{"url", url}});
  }
  // This rule names no command and carries only the four URL patterns. The opener entry's
  // default_extra refers to it by the same text, so the two have to change together.
  catalogue["opener"].rules["allow-default-urls"] = {
      "allow-default-urls", {}, {}, urls, std::vector<nlohmann::json>{}};
  return catalogue;
}

} // namespace

const PermissionCatalogue& permission_catalogue() {
  // C++ runs the initializer of a local static once, even when several threads make the first call
  // together, so callers need no lock to obtain the table.
  static const PermissionCatalogue catalogue = build_catalogue();
  return catalogue;
}

std::string command_prefix(std::string_view module_key) {
  constexpr std::string_view core = "core:";
  // The colon is part of the test: "core:window" gives "plugin:window", while plain "core" gives
  // "plugin:core" and "deep-link" gives "plugin:deep-link".
  if (module_key.starts_with(core)) {
    module_key.remove_prefix(core.size());
  }
  return "plugin:" + std::string(module_key);
}

} // namespace lumetra::desktop_lib
