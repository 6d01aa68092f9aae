/*
 * Builds the table that the parse walks and the help texts are rendered from. Small helpers fill
 * in single arguments and childless nodes, one function per larger command returns its subtree by
 * value, and build_tree() joins them under the root. command_tree() keeps the one finished copy,
 * which callers read through pointers and references. The order of children carries meaning: the
 * parse records a node's position among its siblings, and the conversion picks the Command variant
 * by it. Argument names matter too, as the parse stores what was typed under them.
 */
#include "launcher/command_tree.hpp"

#include <algorithm>

namespace lumetra::launcher::cli {
namespace {

// Without a help text the listing shows the name alone, as for `--json`. Hidden stays false and
// the short name empty unless the caller sets them afterwards.
ArgDef flag(std::string_view name, std::string_view help = {}) {
  return {.name = name, .kind = ArgKind::Flag, .help = help};
}

// Hiding affects the help output alone. The lookup of long names ignores it, so `serve --http`
// still parses.
ArgDef hidden_flag(std::string_view name, std::string_view help) {
  return {.name = name, .kind = ArgKind::Flag, .help = help, .hidden = true};
}

// The name must stay `port`: Matches::port() looks the value up under that literal, and with
// another name a given port would read as absent.
ArgDef port() {
  return {.name = "port", .kind = ArgKind::PortOption, .value_name = "PORT"};
}

// `name` is the key the value is stored and read under, while `value_name` is what usage lines and
// messages show, as in `<REPO_ID>`.
ArgDef positional(std::string_view name, std::string_view value_name) {
  return {.name = name, .kind = ArgKind::Positional, .value_name = value_name};
}

// A node without children treats later words as positional arguments, `help` included: `repos list
// help` is refused, and `repos archive help` takes `help` as the id. Help for a leaf is asked of
// its parent, as in `repos help archive`.
NodeDef leaf(std::string_view word, std::string_view about, std::vector<ArgDef> args = {}) {
  return {.word = word, .about = about, .args = std::move(args)};
}

// NodeDef::child() does not test `hidden`, so such a command still runs when typed, and `update
// help status` prints its help.
NodeDef hidden_leaf(std::string_view word, std::string_view about, std::vector<ArgDef> args = {}) {
  return {.word = word, .about = about, .hidden = true, .args = std::move(args)};
}

NodeDef update_node() {
  // The long text repeats the short one as its first paragraph because render_help() prints one or
  // the other, not both. `json` is declared on both the node and its `status` child, since a flag
  // belongs to the node the walk stands on: `update --json status` and `update status --json`
  // store it in different places.
  return {
      .word = "update",
      .about = "Update Lumetra: the CLI binary and the engine it runs",
      .long_about = "Update Lumetra: the CLI binary and the engine it runs\n\n"
                    "One command because the split was ours, not the user's: the engine already "
                    "auto-updates in the background while the CLI never did, so the command people "
                    "actually needed (`upgrade`) was the one whose name implied it was optional.",
      .nested = Nested::Optional,
      .args = {flag("check", "Report what is available without changing anything"), flag("json")},
      .children = {hidden_leaf("status",
                               "Engine-only update state. Hidden: `status` already shows the "
                               "same Runtime/Update lines, and `status --json` carries them "
                               "for scripts",
                               {flag("json")})},
  };
}

NodeDef serve_node() {
  // The listing shows `--stdio` and `--port`. The two hidden flags are accepted like other flags,
  // so a value, as in `--http=1`, is refused.
  return leaf(
      "serve",
      "Run the service in the foreground, logging to this terminal. Same server `start` runs "
      "— `start` is this, detached, with output redirected to `logs/`",
      {flag("stdio", "Speak MCP over stdin/stdout instead of HTTP. Rarely needed: every IDE "
                     "config Lumetra writes points at the HTTP endpoint"),
       port(),
       hidden_flag("http", "Accepted for compatibility and hidden: HTTP is the default now, "
                           "but installed launchd/systemd units and older desktop builds "
                           "still spawn `serve --http --port N`, and rejecting that would "
                           "break autostart on every machine that upgraded rather than "
                           "reinstalled"),
       hidden_flag("sse", "Also compatibility-only (see `http`): the runtime still "
                          "understands SSE, it is simply not part of the CLI's surface")});
}

NodeDef repos_node() {
  // Copied into the argument list of each leaf that takes an id, so changing one leaf's copy later
  // would not touch the others.
  const ArgDef repo_id = positional("repo_id", "REPO_ID");
  ArgDef yes = flag("yes");
  // Must be exactly one character, or the short lookup skips it. `-y` and `--yes` are stored under
  // the same name, so giving both is refused as a repeat.
  yes.short_name = "y";
  // Because a nested command is required, bare `repos` prints the short help to standard error and
  // exits with 2.
  return {
      .word = "repos",
      .about = "Repository CRUD over the Lumetra MCP JSON-RPC bridge",
      .nested = Nested::Required,
      .children = {leaf("list", "List registered repositories"),
                   leaf("add", "Register a repository by local path", {positional("path", "PATH")}),
                   leaf("archive", "Stop indexing a repository without unregistering it",
                        {repo_id}),
                   leaf("restore", "Resume indexing an archived repository", {repo_id}),
                   leaf("remove", "Unregister a repository (prompts for confirmation unless --yes)",
                        {repo_id, yes}),
                   leaf("reindex", "Trigger a re-index of a repository", {repo_id})},
  };
}

NodeDef autostart_node() {
  // `enable` alone takes a port here; `autostart disable --port 80` is refused as an unexpected
  // argument.
  return {
      .word = "autostart",
      .about = "Start Lumetra automatically on login",
      .nested = Nested::Required,
      .children = {leaf("enable", "Register Lumetra to start on login", {port()}),
                   leaf("disable", "Stop starting Lumetra on login"),
                   leaf("status", "Show whether autostart is registered")},
  };
}

NodeDef dashboard_node() {
  // The alias leads to the same node, and paths are built from `word`, so messages say `dashboard`
  // even after `ui` was typed. The port is declared on the node and again on `start` and `serve`:
  // `dashboard --port 80 start` stores it with `dashboard`, `dashboard start --port 80` with
  // `start`.
  return {
      .word = "dashboard",
      .about = "Web dashboard: ensure the backend is running, then open it in the browser "
               "(bare `dashboard`), or manage its lifecycle explicitly (`dashboard "
               "start`/`dashboard stop`). `ui` is a full alias, including its nested "
               "`start`/`stop` forms",
      .nested = Nested::Optional,
      .args = {port()},
      .children =
          {leaf("start",
                "Start the dashboard backend only, no browser open (for scripting/automation "
                "— also what the desktop shell targets instead of the old Node "
                "`--_dashboard-daemon` flag)",
                {port()}),
           leaf("stop", "Stop the dashboard backend"),
           hidden_leaf("serve",
                       "Internal: runs the dashboard HTTP server in the foreground. Spawned "
                       "by `dashboard`/`dashboard start` as a detached child process — not "
                       "intended to be invoked directly",
                       {port()})},
      .alias = "ui",
  };
}

NodeDef setup_node() {
  // Shared by the leaves of all three groups below, which each take one target id.
  const ArgDef id = positional("id", "ID");
  // The one command with two levels below it: `setup ides configure X` gives a chain of four
  // nodes, root included. `setup` alone is incomplete, but `setup ides` parses, as its own nested
  // command is optional.
  return {
      .word = "setup",
      .about = "IDE MCP config, agent instruction files, and skill directories",
      .nested = Nested::Required,
      .children =
          {
              {.word = "ides",
               .about = "Detect and configure MCP server entries in IDE config files",
               .nested = Nested::Optional,
               .children = {leaf("list", "List detected IDEs and their configuration status"),
                            leaf("configure", "Configure Lumetra in a detected IDE", {id}),
                            leaf("remove", "Remove the Lumetra entry from an IDE's config", {id})}},
              {.word = "rules",
               .about = "Manage the Lumetra-first discovery policy in agent instruction files "
                        "(AGENTS.md, CLAUDE.md, etc.)",
               .nested = Nested::Optional,
               .children = {leaf("list", "List agent instruction file targets and their status"),
                            leaf("enable",
                                 "Add the Lumetra-first discovery policy to a target's "
                                 "instruction file",
                                 {id}),
                            leaf("disable",
                                 "Remove the Lumetra-first discovery policy from a target", {id})}},
              {.word = "skills",
               .about = "Manage the lumetra-mcp skill directory in global IDE skill paths",
               .nested = Nested::Optional,
               .children = {leaf("list", "List skill-directory targets and their status"),
                            leaf("install",
                                 "Install the lumetra-mcp skill into a target's global skill "
                                 "directory",
                                 {id, flag("force")})}},
          },
  };
}

NodeDef build_tree() {
  // Positions run from 0 for `version` to 15 for `install`, hidden entries counted. Inserting,
  // removing or moving an entry shifts those after it, so the Command variants must change in
  // step. The nested command is optional, so an empty command line parses as no command. Usage
  // lines start with the program name passed to parse(), not with this word.
  return {
      .word = "tovrin-launcher",
      .nested = Nested::Optional,
      .children =
          {
              leaf("version", "Print launcher version (plain, or JSON with --json)",
                   {flag("json")}),
              update_node(),
              hidden_leaf("install-base",
                          "Ensure the runtime is installed. For support and debugging only: "
                          "`start` already downloads the runtime on first run, and nothing in "
                          "the product calls this"),
              leaf("start", "Start the service in the background", {port()}),
              leaf("stop", "Stop the running service", {port()}),
              leaf("restart", "Restart the service (stop, then start)", {port()}),
              leaf("status", "Show service, runtime, and app status", {flag("json"), port()}),
              serve_node(),
              hidden_leaf("upgrade",
                          "Superseded by `update`, which now does this first and then the engine. "
                          "Kept hidden and working: it is in installed docs, and it is the "
                          "CLI-only half when someone needs exactly that"),
              repos_node(),
              autostart_node(),
              hidden_leaf("enable",
                          "Deprecated spelling of `autostart enable`. `enable` alone never said "
                          "enable *what*, sitting right next to `start`/`stop` where the "
                          "difference matters most",
                          {port()}),
              hidden_leaf("disable", "Deprecated spelling of `autostart disable`"),
              dashboard_node(),
              setup_node(),
              leaf("install",
                   "First-run install wizard: starts the service, offers autostart, and "
                   "configures the detected IDEs",
                   {flag("quiet", "Non-interactive: start the service and skip the autostart "
                                  "offer and the IDE configuration prompts entirely")}),
          },
  };
}

} // namespace

const NodeDef* NodeDef::child(std::string_view child_word) const {
  const auto found = std::ranges::find_if(children, [&](const NodeDef& node) {
    // An empty alias must not match: an empty argument (`""`) would otherwise select the first
    // child without an alias, `version` at the root.
    return node.word == child_word || (!node.alias.empty() && node.alias == child_word);
  });
  // Points into `children` itself, not at a copy: the parse subtracts the start of that vector
  // from it to get the child's position.
  return found == children.end() ? nullptr : &*found;
}

// Unlike child(), `ui` gives false at the root while `dashboard` gives true. Hidden words count,
// and `help` does not, as it is no node.
bool NodeDef::has_child_word(std::string_view child_word) const {
  return std::ranges::any_of(children,
                             [&](const NodeDef& node) { return node.word == child_word; });
}

const NodeDef& command_tree() {
  // Built on the first call, once even when threads race for it, and then constant. The pointers
  // and name views that a parse keeps into the tree therefore stay valid after parse() returns.
  static const NodeDef tree = build_tree();
  return tree;
}

} // namespace lumetra::launcher::cli
