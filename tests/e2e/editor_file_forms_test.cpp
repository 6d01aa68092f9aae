// Our entry written in the less common forms of each format, through the built binary: what
// `setup ides list` says of it, and that configure and remove agree with it (an entry in a
// form the list counts is never written twice, one it does not count is never ours).

#include "editor_files_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;

// Tables of cases for EditorFilesTest, one function for each theme. A case names an editor file
// below the home folder, gives its starting text and lists the commands to run on it in turn with
// the output expected of each, so a later step sees the file as the earlier ones left it. Further
// members can give the text expected at the end, a hook that rearranges files beforehand, one that
// checks them afterwards and one that says why the case cannot run on this machine. The
// instantiations at the end hand the tables to the shared test.
const std::string k_continue = ".continue/config.yaml";
const std::string k_hermes = ".hermes/config.yaml";
const std::string k_codex = ".codex/config.toml";

// The two formats identify an entry differently: Continue has a list whose item carries `name:
// lumetra`, Hermes a mapping whose key is `lumetra`. A change to how one is recognised therefore
// needs the cases of both.
std::vector<FileCase> yaml_form_cases() {
  // The flow form puts the whole item in braces on one line, so there is no separate `name:` or
  // `url:` line for a search by lines to find.
  const std::string flow = "mcpServers:\n  - {name: lumetra, url: \"" + k_url + "\"}\n";
  const std::string single = "mcpServers:\n  - name: lumetra\n    url: '" + k_url + "'\n";
  const std::string hermes = "mcp_servers:\n  lumetra: {url: \"" + k_url + "\"}\n";
  // Removing the only entry leaves its parent key standing with no value; the first Continue case
  // expects the same of `mcpServers:`.
  const std::string removed_hermes = "mcp_servers:\n";
  // Where the entry is already right, configure must say so and add nothing. In the third case
  // `name: lumetra` is the title of the whole file: list and remove both pass over it, configure
  // then appends a complete mcpServers block below it, and only after that does list count an
  // entry. In the last case the key `lumetra` has the right name but sits under `other` instead of
  // `mcp_servers`.
  return {
      {"yaml flow item is ours",
       k_continue,
       flow,
       {list(listed("continue", true, k_url)),
        configure("continue", 0, "  Continue already configured correctly\n"),
        remove("continue", 0, "  Removed Lumetra from Continue in {file}\n")},
       "mcpServers:\n"},
      {"yaml single-quoted url is read without its quotes",
       k_continue,
       single,
       {list(listed("continue", true, k_url)),
        configure("continue", 0, "  Continue already configured correctly\n")}},
      {"yaml name of the file itself is not ours",
       k_continue,
       "name: lumetra\n",
       {list(listed("continue", false, "-")),
        remove("continue", 0, "  Continue was not configured\n"),
        configure("continue", 0, "  Configured Continue in {file}\n"),
        list(listed("continue", true, k_url))},
       "name: lumetra\n# Lumetra MCP \u2014 added by lumetra-mcp installer\nmcpServers:\n  - name: "
       "lumetra\n    url: \"" +
           k_url + "\"\n    type: streamable-http\n"},
      {"hermes flow entry is ours",
       k_hermes,
       hermes,
       {list(listed("hermes", true, k_url)),
        configure("hermes", 0, "  Hermes already configured correctly\n"),
        remove("hermes", 0, "  Removed Lumetra from Hermes in {file}\n"),
        list(listed("hermes", false, "-"))},
       removed_hermes},
      {"hermes key under another mapping is not ours",
       k_hermes,
       "other:\n  lumetra:\n    url: x\n",
       {list(listed("hermes", false, "-")), remove("hermes", 0, "  Hermes was not configured\n")}},
  };
}

std::vector<FileCase> toml_form_cases() {
  // Between the triple quotes everything is text, including the line that looks like our table
  // header. Reading line by line would take it for a real entry, so the quotes have to be
  // followed.
  const std::string string_holding_header =
      "notes = '''\n[mcp_servers.lumetra]\nurl = \"x\"\n'''\n";
  // TOML treats `[mcp_servers."lumetra"]`, `[mcp_servers . lumetra]` and `[mcp_servers.lumetra]`
  // as the same table, so remove must find the first two as well; nothing else is in those files,
  // which leaves them empty. In the third case list turns from not configured to configured once
  // configure has run: a real table was written beside the string, and that table is what remove
  // then takes out.
  return {
      {"toml quoted key header removed",
       k_codex,
       "[mcp_servers.\"lumetra\"]\nurl = \"" + k_url + "\"\n",
       {list(listed("codex", true, k_url)),
        remove("codex", 0, "  Removed Lumetra from OpenAI Codex in {file}\n")},
       ""},
      {"toml header with blanks around the dot removed",
       k_codex,
       "[mcp_servers . lumetra]\nurl = \"" + k_url + "\"\n",
       {remove("codex", 0, "  Removed Lumetra from OpenAI Codex in {file}\n")},
       ""},
      {"toml header inside another key's string is not ours",
       k_codex,
       string_holding_header,
       {list(listed("codex", false, "-")),
        configure("codex", 0, "  Configured OpenAI Codex in {file}\n"),
        list(listed("codex", true, k_url)),
        remove("codex", 0, "  Removed Lumetra from OpenAI Codex in {file}\n")}},
  };
}

// Claude Code keeps per-project servers in ~/.claude.json under projects: an entry there is
// the editor's, not the user-level one this program writes, and the commands all say so.
std::vector<FileCase> json_elsewhere_cases() {
  // The URL is exactly the one this program writes, so the place of the entry alone decides that
  // it is not ours.
  const std::string per_project =
      "{\"projects\": {\"/p\": {\"mcpServers\": {\"lumetra\": {\"url\": \"" + k_url + "\"}}}}}\n";
  // The note spells out both paths, the one found and the one this program uses. It is expected
  // from list and remove as long as the user-level entry is missing, and no longer from the list
  // that follows configure.
  const std::string note =
      "lumetra-mcp: note: {file} holds a lumetra entry at projects \u203a /p \u203a mcpServers "
      "\u203a lumetra, which is not the one this program writes and removes (mcpServers \u203a "
      "lumetra)\n";
  // -0 guards the user's spelling: reading the number and printing it again could turn it into 0
  // or -0.0, so text outside the entry has to be carried over as it stands. In the second case the
  // new mcpServers goes in after projects at the top level, and the per-project entry stays as it
  // was. The entry for Claude Code also has a type, while the one for Cursor is just a URL.
  return {
      {"json -0 keeps its spelling",
       ".cursor/mcp.json",
       "{\"a\": -0, \"b\": 0, \"mcpServers\": {}}\n",
       {configure("cursor", 0, "  Configured Cursor in {file}\n")},
       "{\"a\": -0, \"b\": 0, \"mcpServers\": {\"lumetra\": {\"url\": \"" + k_url + "\"}}}\n"},
      {"claude per-project entry is not ours",
       ".claude.json",
       per_project,
       {list(listed("claude-code", false, "-"), note),
        remove("claude-code", 0, "  Claude Code was not configured\n", note),
        configure("claude-code", 0, "  Configured Claude Code in {file}\n"),
        list(listed("claude-code", true, k_url))},
       "{\"projects\": {\"/p\": {\"mcpServers\": {\"lumetra\": {\"url\": \"" + k_url +
           "\"}}}}, \"mcpServers\": {\"lumetra\": {\"type\": \"http\", \"url\": \"" + k_url +
           "\"}}}\n"},
  };
}

// An entry of ours in another form than the one configure writes (the stdio bridge, two
// transports, no URL) is judged alike by every command: listed as such, and replaced by
// configure with the one it writes, the user's other members kept.
std::vector<FileCase> other_form_cases() {
  // The note quotes the command and its arguments joined by blanks. The JSON, Continue and Hermes
  // cases all spell this same command in their own syntax, so they share one text.
  const std::string bridge = "runs npx -y mcp-remote http://127.0.0.1:9000";
  const std::string configured_cursor = "  Configured Cursor in {file}\n";
  // For a bridge entry the URL listed is the one found among the arguments; with no URL anywhere a
  // dash is shown. Configure drops what belongs to the old transport (command, args, `type:
  // stdio`) and keeps the rest, such as headers, env or `timeout: 30`. An existing url is changed
  // where it stands, so it stays ahead of headers, while a missing one is added after them. With
  // two transports in the TOML entry the URL is the one listed, the note mentions the command
  // beside it, and configure leaves only the URL.
  return {
      {"json bridge form",
       ".cursor/mcp.json",
       R"({"mcpServers": {"lumetra": {"command": "npx", "args": ["-y", "mcp-remote", )"
       R"("http://127.0.0.1:9000"]}}})",
       {list(listed("cursor", true, "http://127.0.0.1:9000", other_form_note(bridge))),
        configure("cursor", 0, configured_cursor), list(listed("cursor", true, k_url))},
       R"({"mcpServers": {"lumetra": {"url": ")" + k_url + R"("}}})"},
      {"json entry on another port",
       ".cursor/mcp.json",
       R"({"mcpServers": {"lumetra": {"url": "http://127.0.0.1:9000", "headers": {"A": "b"}}}})",
       {list(listed("cursor", true, "http://127.0.0.1:9000", wrong_port_note())),
        configure("cursor", 0, configured_cursor), list(listed("cursor", true, k_url))},
       R"({"mcpServers": {"lumetra": {"url": ")" + k_url + R"(", "headers": {"A": "b"}}}})"},
      {"json entry without a url",
       ".cursor/mcp.json",
       R"({"mcpServers": {"lumetra": {"headers": {"A": "b"}}}})",
       {list(listed("cursor", true, "-", other_form_note("names no URL"))),
        configure("cursor", 0, configured_cursor)},
       R"({"mcpServers": {"lumetra": {"headers": {"A": "b"}, "url": ")" + k_url + R"("}}})"},
      {"yaml bridge item",
       k_continue,
       "mcpServers:\n  - name: lumetra\n    type: stdio\n    command: npx\n    args:\n"
       "      - -y\n      - mcp-remote\n      - http://127.0.0.1:9000\n    env:\n      A: \"1\"\n",
       {list(listed("continue", true, "http://127.0.0.1:9000", other_form_note(bridge))),
        configure("continue", 0, "  Configured Continue in {file}\n"),
        list(listed("continue", true, k_url))},
       "mcpServers:\n  - name: lumetra\n    url: \"" + k_url +
           "\"\n    type: streamable-http\n    env:\n      A: \"1\"\n"},
      {"hermes bridge entry",
       k_hermes,
       "mcp_servers:\n  lumetra:\n    command: npx\n    args: [\"-y\", \"mcp-remote\", "
       "\"http://127.0.0.1:9000\"]\n    timeout: 30\n",
       {list(listed("hermes", true, "http://127.0.0.1:9000", other_form_note(bridge))),
        configure("hermes", 0, "  Configured Hermes in {file}\n"),
        list(listed("hermes", true, k_url))},
       "mcp_servers:\n  lumetra:\n    url: \"" + k_url + "\"\n    timeout: 30\n"},
      {"toml entry with two transports",
       k_codex,
       "[mcp_servers.lumetra]\ncommand = \"npx\"\nargs = [\"-y\", \"mcp-remote\", "
       "\"http://127.0.0.1:9000\"]\nurl = \"" +
           k_url + "\"\n",
       {list(listed("codex", true, k_url,
                    other_form_note("runs npx -y mcp-remote "
                                    "http://127.0.0.1:9000 beside its URL"))),
        configure("codex", 0, "  Configured OpenAI Codex in {file}\n"),
        list(listed("codex", true, k_url))},
       "[mcp_servers.lumetra]\nurl = \"" + k_url + "\"\n"},
  };
}

// The empty forms that programs write for a list or a mapping with nothing in it, and files
// that configure made, which remove takes away again.
std::vector<FileCase> empty_form_cases() {
  // An item cannot simply be added on a line below `mcpServers: []`, because the key already has a
  // value there; the brackets have to give way first. The other three cases begin with no file at
  // all, so configure creates it and remove, finding nothing of the user's in it, deletes it
  // instead of leaving an empty one.
  return {
      {"yaml empty flow list",
       k_continue,
       "name: x\nmcpServers: []\n",
       {configure("continue", 0, "  Configured Continue in {file}\n"),
        list(listed("continue", true, k_url)),
        remove("continue", 0, "  Removed Lumetra from Continue in {file}\n")}},
      {"toml file made by configure",
       k_codex,
       "",
       {configure("codex", 0, "  Configured OpenAI Codex in {file}\n"),
        remove("codex", 0, "  Removed Lumetra from OpenAI Codex in {file}\n")},
       std::nullopt,
       no_file,
       nullptr,
       nullptr,
       true},
      {"yaml file made by configure",
       k_continue,
       "",
       {configure("continue", 0, "  Configured Continue in {file}\n"),
        remove("continue", 0, "  Removed Lumetra from Continue in {file}\n")},
       std::nullopt,
       no_file,
       nullptr,
       nullptr,
       true},
      {"hermes file made by configure",
       k_hermes,
       "",
       {configure("hermes", 0, "  Configured Hermes in {file}\n"),
        remove("hermes", 0, "  Removed Lumetra from Hermes in {file}\n")},
       std::nullopt,
       no_file,
       nullptr,
       nullptr,
       true},
  };
}

// ~/.cursor links to ~/dotfiles/cursor, and in it mcp.json to ../shared/mcp.json: the kernel
// reads that ".." from ~/dotfiles/cursor, so the file is ~/dotfiles/shared/mcp.json. With
// `keep` the user's file is there, else nothing is (yet).
std::function<void(const fs::path&)> linked_dotfiles(bool keep) {
  // The hook is called long after this function has returned, so it keeps its own copy of `keep`.
  return [keep](const fs::path& file) {
    // The file is ~/.cursor/mcp.json, so two steps up is the home folder.
    const fs::path home = file.parent_path().parent_path();
    fs::create_directories(home / "dotfiles" / "shared");
    // The file has to leave the folder before the links are made, because its name there is needed
    // for the link to the shared one.
    if (keep) {
      fs::rename(file, home / "dotfiles" / "shared" / "mcp.json");
    } else {
      // With the file gone, the link made below points at nothing, and configure has to create the
      // file at the far end.
      fs::remove(file);
    }
    // Moving the real folder frees the name ~/.cursor for the link that is created next.
    fs::rename(home / ".cursor", home / "dotfiles" / "cursor");
    fs::create_symlink("dotfiles/cursor", home / ".cursor");
    fs::create_symlink("../shared/mcp.json", home / "dotfiles" / "cursor" / "mcp.json");
  };
}

std::vector<FileCase> linked_folder_cases() {
  const std::string cursor = ".cursor/mcp.json";
  // Shared by both cases: whether the file held `{}` or did not exist, the same text must end up
  // at the same place.
  const auto only_the_dotfiles = [](const fs::path& file) {
    const fs::path home = file.parent_path().parent_path();
    // Applying the ".." to the path as written, ~/.cursor/../shared, would give ~/shared. That
    // folder must not appear.
    EXPECT_FALSE(fs::exists(home / "shared")) << "a folder made from the link's text";
    // Putting a new file in place under the link's own name would replace the link and cut the
    // dotfiles off from the editor, so the link must still be one afterwards.
    EXPECT_TRUE(fs::is_symlink(home / "dotfiles" / "cursor" / "mcp.json"));
    EXPECT_EQ(read_text(home / "dotfiles" / "shared" / "mcp.json"), cursor_written());
  };
  // In the second case the starting text does not matter, as the hook deletes the file before the
  // command runs.
  return {
      {"relative link through a linked folder",
       cursor,
       "{}\n",
       {configure("cursor", 0, "  Configured Cursor in {file}\n"),
        list(listed("cursor", true, k_url))},
       cursor_written(),
       linked_dotfiles(true),
       only_the_dotfiles},
      {"relative link through a linked folder to a file not there yet",
       cursor,
       "",
       {configure("cursor", 0, "  Configured Cursor in {file}\n")},
       cursor_written(),
       linked_dotfiles(false),
       only_the_dotfiles},
  };
}

// The user whose HOME root runs with: nobody's ids, which own nothing else here.
constexpr unsigned k_user = 65534;

// Gives the home folder and all in it to the user, and lets the user reach it.
void give_home_to_the_user(const fs::path& file) {
  const fs::path home = file.parent_path().parent_path();
  // 0711 lets other users pass through the folder above the home folder without listing it.
  // Without that step the user would own the home folder but could not get to it.
  ASSERT_EQ(::chmod(home.parent_path().c_str(), 0711), 0);
  ASSERT_EQ(::chown(home.c_str(), k_user, k_user), 0);
  // The iterator visits what is inside the folder but not the folder itself, hence the separate
  // chown before it.
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    // lchown changes a link itself and not the file it points to, so nothing outside the home
    // folder changes hands.
    ASSERT_EQ(::lchown(entry.path().c_str(), k_user, k_user), 0) << entry.path();
  }
}

// Gives the reason why the case cannot run here, or nullopt when it can.
std::optional<std::string> unless_root(const fs::path&) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) {
    return "runs the binary as another user, which needs root and setpriv";
  }
  return std::nullopt;
}

// Runs the binary as the user, without root's power over files.
const std::vector<std::string> k_as_the_user = {"/usr/bin/setpriv", "--reuid=65534",
                                                "--regid=65534", "--clear-groups", "--"};

// Runs the binary with ~/.cursor/mcp.json a bind mount of ~/.cursor/source.json, in a mount
// namespace of its own that ends with it.
const std::vector<std::string> k_bind_mounted = {
    "/usr/bin/unshare",
    "-m",
    "--propagation",
    "private",
    "/bin/sh",
    "-c",
    "mount --bind .cursor/source.json .cursor/mcp.json || exit 77; exec \"$@\"",
    "sh"};

std::optional<std::string> unless_bind_mounts(const fs::path& file) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/unshare")) {
    return "bind mounts need root and unshare";
  }
  // Being root is not enough, since a container's root may lack the right to mount, so one mount
  // is tried. It binds the file onto itself in a namespace of its own and vanishes with it. After
  // `sh -c` and its script the next argument becomes `$0`, which is how the path gets in; the
  // command prefix above fills that place with "sh" so that `"$@"` starts at the binary.
  const RunResult probe = run_process(
      "/usr/bin/unshare", RunOptions{.args = {"-m", "--propagation", "private", "/bin/sh", "-c",
                                              "mount --bind \"$0\" \"$0\"", file.string()}});
  if (probe.exit_code != 0) {
    return "this machine makes no bind mounts: " + probe.err;
  }
  return std::nullopt;
}

std::vector<FileCase> message_cases() {
  const std::string cursor = ".cursor/mcp.json";
  // The opening shared by the three refusals; each case adds its cause, the assurance that the
  // file is unchanged and what the user can do.
  const std::string refused = "lumetra-mcp: failed to configure Cursor: cannot write {file}: ";
  // All three files could be written to in place; what fails is replacing them by a new file. Each
  // command therefore runs through a prefix that sets the scene: two run as the plain user,
  // because root would not be held back by groups or folder modes, and one runs inside a namespace
  // with the mount. If that mount fails the prefix exits with 77, which cannot be taken for the 1
  // expected of the binary.
  return {
      {"a group the user is not in",
       cursor,
       "{}\n",
       {{.args = {"setup", "ides", "configure", "cursor"},
         .exit_code = 1,
         .err = refused + "it belongs to a group (id 0) that this user is not in, which a new "
                          "file of this user's cannot keep; it was left unchanged; give it a "
                          "group of yours (chgrp \"$(id -gn)\" {file}) and run the command again\n",
         .through = k_as_the_user}},
       std::nullopt,
       [](const fs::path& file) {
         // This comes first because it gives the file the user's group as well; done afterwards,
         // it would undo the foreign group set on the next line.
         give_home_to_the_user(file);
         // The owner stays the user and only the group becomes 0. The prefix clears all extra
         // groups, so the user is in no group but its own and could not give a new file this one.
         ASSERT_EQ(::chown(file.c_str(), k_user, 0), 0);
       },
       nullptr,
       unless_root},
      {"a writable file in a folder the user may not write",
       cursor,
       "{}\n",
       {{.args = {"setup", "ides", "configure", "cursor"},
         .exit_code = 1,
         .err = refused + "this program replaces the file through a new one in its folder "
                          "{home}/.cursor, which this user may not write; it was left unchanged; "
                          "make the folder writable (chmod u+w {home}/.cursor) and run the command "
                          "again\n",
         .through = k_as_the_user}},
       std::nullopt,
       [](const fs::path& file) {
         give_home_to_the_user(file);
         // The file keeps its own mode and can still be written, but no new name can be made in
         // the folder, and replacing a file needs one.
         ASSERT_EQ(::chmod(file.parent_path().c_str(), 0555), 0);
       },
       nullptr,
       unless_root},
      {"a file that is a mount point of its own",
       cursor,
       "{}\n",
       {{.args = {"setup", "ides", "configure", "cursor"},
         .exit_code = 1,
         .err = refused + "it is a mount point of its own (a bind mount, as containers make), "
                          "which a new file cannot replace; it was left unchanged; make the "
                          "change in the file it is mounted from\n",
         .through = k_bind_mounted}},
       std::nullopt,
       [](const fs::path& file) { std::ofstream(file.parent_path() / "source.json") << "{}\n"; },
       [](const fs::path& file) {
         // The source is the same file as the mounted one, so anything written through the mount
         // would show up here.
         EXPECT_EQ(read_text(file.parent_path() / "source.json"), "{}\n");
       },
       unless_bind_mounts},
  };
}

// A table runs only if it is instantiated, so a new one needs its own line here. The prefix
// becomes part of the test name and keeps the tables apart; within one table the names that
// case_name yields must be unique.
INSTANTIATE_TEST_SUITE_P(YamlForms, EditorFilesTest, ::testing::ValuesIn(yaml_form_cases()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(TomlForms, EditorFilesTest, ::testing::ValuesIn(toml_form_cases()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(JsonElsewhere, EditorFilesTest,
                         ::testing::ValuesIn(json_elsewhere_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(OtherForms, EditorFilesTest, ::testing::ValuesIn(other_form_cases()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(EmptyForms, EditorFilesTest, ::testing::ValuesIn(empty_form_cases()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Messages, EditorFilesTest, ::testing::ValuesIn(message_cases()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(LinkedFolder, EditorFilesTest, ::testing::ValuesIn(linked_folder_cases()),
                         case_name);

} // namespace
} // namespace lumetra::test
