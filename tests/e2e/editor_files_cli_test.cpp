// The editor commands on configuration files as people and other tools write them, through
// the built binary: for each shape, what `setup ides` says, its exit code, and the file's
// bytes afterwards (unchanged where the command refuses, only our entry changed where it
// writes).

#include "editor_files_fixture.hpp"
#include "platform/process.hpp"

#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace lumetra::test {
namespace {

namespace fs = std::filesystem;

// Rows are filled by position: name, path under the home folder, bytes at the start, steps, then
// optionally the bytes afterwards, the prepare, check and unsupported functions, and the flag that
// the file must be gone. A row that gives no bytes afterwards demands that the file ends exactly
// as it began, which is how the refusals here prove that nothing was written.
std::vector<FileCase> entry_cases() {
  const std::string cursor = ".cursor/mcp.json";
  const std::string codex = ".codex/config.toml";
  const std::string jsonc =
      "{\n  // ours\n  \"mcpServers\": {\"lumetra\": {\"url\": \"" + k_url + "\"}}\n}\n";
  // Strict JSON allows neither trailing comma. Once our entry is out, nothing of the user's
  // remains, so this row ends in `true` and expects the file itself to be deleted, whereas the
  // file above, which holds a comment, stays with an empty "mcpServers".
  const std::string commas = "{\"mcpServers\": {\"lumetra\": {\"url\": \"" + k_url + "\"},},}\n";
  std::string over_limit = "{\"mcpServers\": {\"lumetra\": {\"url\": \"" + k_url + "\"}}}";
  // Trailing spaces keep the JSON valid, so size is the one ground for refusal: the file is 16 MiB
  // plus the length of the object before them. The entry is really there, and the message for
  // remove has to name it for removal by hand.
  over_limit.append(16U * 1024U * 1024U, ' ');
  // Listing has to find the entry in this form and in the inline table below, but remove must
  // refuse both with exit code 1. The expected errors stop before the end of the line, because the
  // test compares an expected error only as the beginning of the real one.
  const std::string dotted = "mcp_servers.lumetra.url = \"http://127.0.0.1:9000\"\n";
  const std::string inline_table =
      "mcp_servers = { lumetra = { url = \"http://127.0.0.1:9000\" } }\n";
  return {
      // JSON with comments, as editors of it write it: our entry goes, the comments stay.
      {"jsonc with our entry",
       cursor,
       jsonc,
       {list(listed("cursor", true, k_url)),
        remove("cursor", 0, "  Removed Lumetra from Cursor in {file}\n")},
       "{\n  // ours\n  \"mcpServers\": {}\n}\n"},
      {"trailing commas with our entry",
       cursor,
       commas,
       {remove("cursor", 0, "  Removed Lumetra from Cursor in {file}\n")},
       std::nullopt,
       nullptr,
       nullptr,
       nullptr,
       true},
      {"over the read limit",
       cursor,
       over_limit,
       {remove("cursor", 1, "",
               refused(k_remove_cursor, "cannot read {file}: it is larger than 16 MiB; remove "
                                        "the \"lumetra\" entry from \"mcpServers\" by hand\n")),
        configure("cursor", 1, "",
                  refused(k_configure_cursor,
                          "cannot read {file}: it is larger than 16 MiB; add this entry to "
                          "\"mcpServers\" by hand: \"lumetra\": {\"url\": \"" +
                              k_url + "\"}\n"))}},
      {"toml entry as dotted keys",
       codex,
       dotted,
       {list(listed("codex", true, "http://127.0.0.1:9000", wrong_port_note())),
        remove("codex", 1, "",
               refused(k_remove_codex, "the lumetra entry is written as dotted keys"))}},
      {"toml entry as an inline table",
       codex,
       inline_table,
       {list(listed("codex", true, "http://127.0.0.1:9000", wrong_port_note())),
        remove("codex", 1, "",
               refused(k_remove_codex, "the lumetra entry is written as an inline table"))}},
  };
}

// A TOML url in any string form is the url: a wrong port in a literal or multi-line string is
// put right, and the right one is left alone.
std::vector<FileCase> toml_url_cases() {
  const std::string codex = ".codex/config.toml";
  // The user's own key uses a literal string on purpose: it has to come out with its single
  // quotes, while the url below it is rewritten.
  const std::string header = "model = 'x'\n\n[mcp_servers.lumetra]\n";
  const std::string fixed = header + "url = \"" + k_url + "\" # ours\n";
  const std::string configured = "  Configured OpenAI Codex in {file}\n";
  // The row with this answer has no bytes afterwards, so a correct url in single quotes must not
  // be rewritten merely to change its quotes. The dotted-key row, by contrast, is rewritten in
  // place and stays a dotted key, although remove refuses that form.
  const std::string already = "  OpenAI Codex already configured correctly\n";
  return {
      {"toml literal string with another port",
       codex,
       header + "url = 'http://127.0.0.1:1' # ours\n",
       {configure("codex", 0, configured)},
       fixed},
      {"toml multi-line string with another port",
       codex,
       header + "url = \"\"\"\nhttp://127.0.0.1:1\"\"\" # ours\n",
       {configure("codex", 0, configured)},
       fixed},
      {"toml multi-line literal string with another port",
       codex,
       header + "url = '''http://127.0.0.1:1''' # ours\n",
       {configure("codex", 0, configured)},
       fixed},
      {"toml literal string with our port",
       codex,
       header + "url = '" + k_url + "' # ours\n",
       {configure("codex", 0, already)}},
      {"toml dotted keys with another port",
       codex,
       "mcp_servers.lumetra.url = 'http://127.0.0.1:1'\n",
       {configure("codex", 0, configured)},
       "mcp_servers.lumetra.url = \"" + k_url + "\"\n"},
      {"toml literal string listed",
       codex,
       header + "url = 'http://127.0.0.1:1'\n",
       {list(listed("codex", true, "http://127.0.0.1:1", wrong_port_note()))}},
  };
}

// A JSON edit keeps every value of the user's as it is written: only our entry's bytes change.
std::vector<FileCase> json_value_cases() {
  const std::string cursor = ".cursor/mcp.json";
  const std::string entry = "\"lumetra\": {\"url\": \"" + k_url + "\"}";
  // Thirty digits do not fit a 64-bit integer, so a program that parsed the number and printed it
  // again would change it.
  const std::string big = "{\"big\": 123456789012345678901234567890, \"mcpServers\": {}}\n";
  // As a double this is the same value as 0.1, so its last digits survive only if the text is left
  // alone. The servers come first here, which puts the insertion in front of the user's number
  // instead of behind it.
  const std::string precise = "{\"mcpServers\": {}, \"ratio\": 0.10000000000000000000001}\n";
  // JSON parsers commonly keep just one of two equal members, and writing such a result back would
  // drop the other. The edit is refused although the duplicate has nothing to do with
  // "mcpServers".
  const std::string twice = "{\"a\": 1, \"a\": 2, \"mcpServers\": {}}\n";
  // A list, like the string below, leaves no object to put our entry in. Replacing it with one
  // would destroy the user's value, so configure must refuse and leave the bytes as they are.
  const std::string listed_servers = "{\"mcpServers\": [{\"name\": \"mine\"}]}\n";
  const std::string disabled = "{\"mcpServers\": \"disabled\"}\n";
  // Our entry is the only server here, so remove takes the whole "mcpServers" member and the comma
  // before it: what is left is the object with "big" alone, not one with an empty "mcpServers".
  const std::string big_with_entry =
      "{\"big\": 123456789012345678901234567890, \"mcpServers\": {" + entry + "}}\n";
  // Each number changes under a different shortcut: 1.5e3 may come back as 1500.0, and
  // 18446744073709551615, which is 2^64 - 1, fits an unsigned 64-bit integer but neither a signed
  // one nor a double exactly.
  const std::string kept = "{\"a\": 1.5e3, \"b\": -0.25, \"c\": 18446744073709551615, "
                           "\"mcpServers\": {}}\n";
  const std::string configured = "  Configured Cursor in {file}\n";
  return {
      {"big integer",
       cursor,
       big,
       {configure("cursor", 0, configured)},
       "{\"big\": 123456789012345678901234567890, \"mcpServers\": {" + entry + "}}\n"},
      {"number past double precision",
       cursor,
       precise,
       {configure("cursor", 0, configured)},
       "{\"mcpServers\": {" + entry + "}, \"ratio\": 0.10000000000000000000001}\n"},
      {"big integer beside our entry",
       cursor,
       big_with_entry,
       {remove("cursor", 0, "  Removed Lumetra from Cursor in {file}\n")},
       "{\"big\": 123456789012345678901234567890}\n"},
      {"duplicate member",
       cursor,
       twice,
       {configure("cursor", 1, "",
                  refused(k_configure_cursor, "it holds the member \"a\" twice in one object, and "
                                              "an editor reads only one of them\n"))}},
      {"servers as a list",
       cursor,
       listed_servers,
       {configure("cursor", 1, "",
                  refused(k_configure_cursor, "its member \"mcpServers\" is not an object"))}},
      {"servers as a string",
       cursor,
       disabled,
       {configure("cursor", 1, "",
                  refused(k_configure_cursor, "its member \"mcpServers\" is not an object"))}},
      {"numbers written back as read",
       cursor,
       kept,
       {configure("cursor", 0, configured)},
       "{\"a\": 1.5e3, \"b\": -0.25, \"c\": 18446744073709551615, \"mcpServers\": {" + entry +
           "}}\n"},
  };
}

// What configure added to a YAML file without a server list, remove takes away again.
std::vector<FileCase> yaml_list_cases() {
  const std::string mine = "# my settings\nmodel: x\n";
  // No row gives bytes afterwards, so the file is compared with its first content after both
  // steps. Configure followed by remove must therefore be an exact round trip, down to the
  // comment, the line breaks and, in the last row, the user's own server.
  return {
      {"yaml without a list",
       ".continue/config.yaml",
       mine,
       {configure("continue", 0, "  Configured Continue in {file}\n"),
        remove("continue", 0, "  Removed Lumetra from Continue in {file}\n")}},
      {"hermes without a mapping",
       ".hermes/config.yaml",
       mine,
       {configure("hermes", 0, "  Configured Hermes in {file}\n"),
        remove("hermes", 0, "  Removed Lumetra from Hermes in {file}\n")}},
      {"yaml with the user's list",
       ".continue/config.yaml",
       "mcpServers:\n  - name: other\n    url: http://o\n",
       {configure("continue", 0, "  Configured Continue in {file}\n"),
        remove("continue", 0, "  Removed Lumetra from Continue in {file}\n")}},
  };
}

// A temporary file of ours that process `pid` left beside `file`.
std::string temporary_of(platform::Pid pid) {
  // Only the name is returned, and callers join it to the folder. It is built on "mcp.json", so it
  // fits rows for Cursor's file and no others.
  return fmt::format("mcp.json.tmp.{}.0", pid);
}

// An id no process has: that of a child that ended and was reaped.
platform::Pid id_of_an_ended_process() {
  platform::Pid pid = -1;
  {
    // The child has to be waited for before its id is of use: until it is reaped, an ended process
    // still holds its id and would count as existing. The checks are EXPECT because an ASSERT
    // cannot be used in a function that returns a value.
    BackgroundProcess ended("/bin/true", RunOptions{});
    EXPECT_EQ(ended.wait(std::chrono::seconds(10)), 0);
    pid = ended.pid();
  }
  // The system may hand out a freed id again, so this confirms that it is unused at this moment.
  EXPECT_FALSE(platform::process_exists(pid));
  return pid;
}

// What replaces the file keeps it whole and the user's: no content the program could not read
// back, the owner and group kept, one file with two names never split, and what writers that
// were killed left removed.
std::vector<FileCase> write_cases() {
  const std::string cursor = ".cursor/mcp.json";
  // A file just under the read limit, which our entry takes past it.
  std::string samples = R"({"mcpServers":{},"samples":")";
  // The size is brought to 16 MiB - 8, and the two closing characters below make it 16 MiB - 6.
  // The file can thus still be read, but the six bytes left are fewer than our entry needs in any
  // form, so the refusal must come from the size of the result.
  samples.append(16U * 1024U * 1024U - samples.size() - 8U, 'x');
  samples += "\"}";
  // What configure is expected to make of an empty object, shared by the rows that start from "{}"
  // and succeed.
  const std::string written = cursor_written();
  constexpr uid_t k_nobody = 65534;
  return {
      {"result over the read limit",
       cursor,
       samples,
       {configure("cursor", 1, "",
                  "lumetra-mcp: failed to configure Cursor: cannot write {file}: the new content "
                  "would be larger than 16 MiB, more than this program reads; it was left "
                  "unchanged\n")}},
      {"file of another user",
       cursor,
       "{}\n",
       {configure("cursor", 0, "  Configured Cursor in {file}\n")},
       written,
       [](const fs::path& file) {
         // Only root can give a file to another user; otherwise the row checks the mode.
         if (::geteuid() == 0) {
           // An ASSERT inside one of these functions leaves that function only. The failure is
           // recorded, and the test still goes on to the steps.
           ASSERT_EQ(::chown(file.c_str(), k_nobody, k_nobody), 0);
         }
         // 0600 is narrower than the mode a newly created file usually gets, so a replacement that
         // did not copy the mode would show up in the check.
         ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
       },
       [](const fs::path& file) {
         const struct stat info = stat_of(file);
         EXPECT_EQ(info.st_uid, ::geteuid() == 0 ? k_nobody : ::geteuid());
         EXPECT_EQ(info.st_gid, ::geteuid() == 0 ? k_nobody : ::getegid());
         // The mask drops the file type bits from st_mode and keeps the permissions together with
         // the set-id and sticky bits.
         EXPECT_EQ(info.st_mode & 07777, 0600U);
       }},
      {"file with a second name",
       cursor,
       "{}\n",
       {configure("cursor", 1, "",
                  "lumetra-mcp: failed to configure Cursor: cannot write {file}: it is one file "
                  "with 2 names (hard links), which replacing it would split; it was left "
                  "unchanged\n")},
       std::nullopt,
       [](const fs::path& file) {
         // The second name lies one folder up, in the home folder, so it is the same file but is
         // not seen among the names beside mcp.json.
         fs::create_hard_link(file, file.parent_path() / "../cursor.json");
       },
       [](const fs::path& file) {
         // A rename over the first name would leave this count at 1 and the second name with the
         // old content. Both checks, with the unchanged bytes of the first name, show that the two
         // names still lead to one file.
         EXPECT_EQ(stat_of(file).st_nlink, 2U);
         EXPECT_EQ(read_text(file.parent_path() / "../cursor.json"), "{}\n");
       }},
      {"temporaries of a killed writer and of a running one",
       cursor,
       "{}\n",
       {configure("cursor", 0, "  Configured Cursor in {file}\n")},
       written,
       [](const fs::path& file) {
         // The same half-written content is left under two ids: one whose process has ended and
         // that of this test, which is sure to be running while the binary works. The id is
         // therefore all that tells the two files apart.
         for (const platform::Pid pid :
              {id_of_an_ended_process(), platform::current_process_id()}) {
           std::ofstream(file.parent_path() / temporary_of(pid)) << "{\"half";
         }
       },
       [](const fs::path& file) {
         // Only the ended process's file may go, since a running writer may still rename its own
         // into place. The inner parentheses are needed because the macro would otherwise split
         // the braced list at its comma.
         EXPECT_EQ(
             names_in(file.parent_path()),
             (std::vector<std::string>{"mcp.json", temporary_of(platform::current_process_id())}));
       }},
  };
}

// ---- files as people have them: attributes, byte order marks, links, comments, UTF-16 -------

std::vector<FileCase> attribute_cases() {
  const std::string cursor = ".cursor/mcp.json";
  // The capability cap_net_raw in the form the kernel keeps (version 2, permitted).
  const std::string capability = "0x0100000200200000000000000000000000000000";
  return {
      {"acl and user attribute kept",
       cursor,
       "{}\n",
       {configure("cursor", 0, "  Configured Cursor in {file}\n")},
       cursor_written(),
       [](const fs::path& file) {
         // The mode has to be set before the list: on a file with an access control list, chmod
         // changes the mask, and 0600 would then cut off the right given to nobody.
         ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
         ASSERT_EQ(tool("setfacl", {"-m", "u:nobody:rw", file.string()}).exit_code, 0);
         ASSERT_EQ(tool("setfattr", {"-n", "user.note", "-v", "keepme", file.string()}).exit_code,
                   0);
       },
       [](const fs::path& file) {
         EXPECT_EQ(acl_of(file),
                   "user::rw-\nuser:nobody:rw-\ngroup::---\nmask::rw-\nother::---\n\n");
         EXPECT_EQ(attribute_of(file, "user.note"), "keepme");
         // The group itself has no rights, but the mask is the union of group::--- and
         // user:nobody:rw-, so rw-. With such a list, stat shows the mask in the group's place,
         // and 0600 becomes 0660.
         EXPECT_EQ(stat_of(file).st_mode & 07777, 0660U) << "the group bits show the mask";
       },
       without_acls},
      {"attribute that cannot be kept",
       cursor,
       "{}\n",
       {{.args = {"setup", "ides", "configure", "cursor"},
         .exit_code = 1,
         .err = "lumetra-mcp: failed to configure Cursor: cannot write {file}: its extended "
                "attribute security.capability cannot be kept: Operation not permitted\n",
         .through = {"/usr/bin/setpriv", "--bounding-set=-setfcap", "--"}}},
       std::nullopt,
       [capability](const fs::path& file) {
         // The value is captured by copy because this function runs long after attribute_cases has
         // returned. The attribute is set here with full rights, while the binary is started
         // through setpriv without the setfcap capability, which the kernel demands of whoever
         // writes this attribute; hence its "Operation not permitted".
         ASSERT_EQ(tool("setfattr", {"-n", "security.capability", "-v", capability, file.string()})
                       .exit_code,
                   0);
       },
       [](const fs::path& file) {
         EXPECT_FALSE(attribute_of(file, "security.capability").empty());
         // The failure comes while the replacement is being prepared, so this also checks that no
         // temporary file stays behind.
         EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"mcp.json"});
       },
       [](const fs::path&) -> std::optional<std::string> {
         if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) {
           return "only root gives a file security.capability, and runs the binary without the "
                  "power to give it one (setpriv)";
         }
         return std::nullopt;
       }},
  };
}

std::vector<FileCase> byte_order_mark_cases() {
  // The mark stands directly before the first key or table header in each file. Taken as part of
  // that line it would hide the user's server list or our own table, so every row needs it
  // recognised when reading and put back when writing.
  const std::string bom = "\xEF\xBB\xBF";
  const std::string servers = "mcpServers:\n  - name: other\n    url: http://o\n";
  const std::string hermes = "mcp_servers:\n  other:\n    url: http://o\n";
  return {
      {"toml with a byte order mark",
       ".codex/config.toml",
       bom + "[mcp_servers.lumetra]\nurl = \"http://127.0.0.1:1\"\n\n[profile]\nmodel = \"x\"\n",
       {list(listed("codex", true, "http://127.0.0.1:1", wrong_port_note())),
        configure("codex", 0, "  Configured OpenAI Codex in {file}\n"),
        remove("codex", 0, "  Removed Lumetra from OpenAI Codex in {file}\n")},
       bom + "[profile]\nmodel = \"x\"\n"},
      {"yaml with a byte order mark",
       ".continue/config.yaml",
       bom + servers,
       {configure("continue", 0, "  Configured Continue in {file}\n"),
        remove("continue", 0, "  Removed Lumetra from Continue in {file}\n")}},
      {"hermes with a byte order mark",
       ".hermes/config.yaml",
       bom + hermes,
       {configure("hermes", 0, "  Configured Hermes in {file}\n"),
        remove("hermes", 0, "  Removed Lumetra from Hermes in {file}\n")}},
      {"json with a byte order mark",
       ".cursor/mcp.json",
       bom + "{}\n",
       {configure("cursor", 0, "  Configured Cursor in {file}\n"),
        list(listed("cursor", true, k_url))},
       bom + cursor_written()},
  };
}

// A dotfiles link whose file is not there yet.
std::vector<FileCase> dangling_link_cases() {
  const std::string cursor = ".cursor/mcp.json";
  return {
      {"dangling link configured",
       cursor,
       "",
       {configure("cursor", 0, "  Configured Cursor in {file}\n")},
       cursor_written(),
       [](const fs::path& file) {
         // The folder is made but not the file in it, which is the whole difference from the next
         // row: here the write can create the link's target, there it has no folder to create it
         // in. The link is relative to .cursor, so the target is dotfiles/cursor.json in the home
         // folder.
         fs::create_directories(file.parent_path().parent_path() / "dotfiles");
         link_to("../dotfiles/cursor.json")(file);
       },
       [](const fs::path& file) {
         // A rename onto the link's own path would put a plain file there, and reading through
         // that path would still give the right bytes. The link and its target are therefore
         // checked separately.
         EXPECT_TRUE(fs::is_symlink(file));
         EXPECT_EQ(read_text(file.parent_path().parent_path() / "dotfiles" / "cursor.json"),
                   cursor_written());
       }},
      {"dangling link into a missing folder",
       cursor,
       "",
       {configure("cursor", 1, "",
                  "lumetra-mcp: failed to configure Cursor: cannot write {file}: it is a symbolic "
                  "link to {home}/dotfiles/cursor.json, in a folder that does not exist; it was "
                  "left unchanged\n")},
       std::nullopt,
       link_to("../dotfiles/cursor.json"),
       [](const fs::path& file) {
         EXPECT_TRUE(fs::is_symlink(file));
         // Refusing is not enough: the missing folder must not have been created on the way. The
         // bytes are compared as well, with the target absent and the expected text empty.
         EXPECT_FALSE(fs::exists(file.parent_path().parent_path() / "dotfiles"));
       }},
      {"dangling link removed from",
       cursor,
       "",
       {list(listed("cursor", false, "-")), remove("cursor", 0, "  Cursor was not configured\n")},
       std::nullopt,
       link_to("../dotfiles/cursor.json"),
       [](const fs::path& file) {
         EXPECT_TRUE(fs::is_symlink(file));
         // This follows the link, so it is false as long as the target is missing: neither listing
         // nor removing may create it.
         EXPECT_FALSE(fs::exists(file));
       }},
  };
}

std::vector<FileCase> not_plain_text_cases() {
  const std::string cursor = ".cursor/mcp.json";
  const std::string codex = ".codex/config.toml";
  const std::string jsonc = "{\n  // mine\n  \"mcpServers\": {}\n}\n";
  // Text in ASCII letters has a NUL in every second byte when written as UTF-16. Without a byte
  // order mark those bytes are what gives it away, and both configure and remove must stop there
  // and not edit it as UTF-8.
  const std::string not_text = "the file holds NUL bytes, so it is not UTF-8 text\n";
  return {
      // The settings file of an editor of JSON with comments: configured, its comments kept.
      {"json with comments configured",
       cursor,
       jsonc,
       {configure("cursor", 0, "  Configured Cursor in {file}\n"),
        list(listed("cursor", true, k_url))},
       "{\n  // mine\n  \"mcpServers\": {\"lumetra\": {\"url\": \"" + k_url + "\"}}\n}\n"},
      {"json syntax error at its line and column",
       cursor,
       "\n\n\n{\"a\" 1}\n",
       {configure("cursor", 1, "",
                  refused(k_configure_cursor,
                          "it could not be parsed (it is not valid JSON: syntax error while "
                          "parsing object separator - unexpected number literal; expected ':' at "
                          "line 4 column 6)\n"))}},
      {"utf-16 without a byte order mark configured",
       codex,
       utf16("model = \"x\"\n"),
       {configure("codex", 1, "", refused("failed to configure OpenAI Codex", not_text))}},
      {"utf-16 without a byte order mark removed from",
       codex,
       utf16("[mcp_servers.lumetra]\nurl = \"http://127.0.0.1:1\"\n"),
       {remove("codex", 1, "", refused(k_remove_codex, not_text))}},
  };
}

TEST_P(EditorFilesTest, SaysWhatIsTrueAndKeepsTheUsersValues) {
  const FileCase& c = GetParam();
  // The file is written for every row, even those that then turn it into a link, and before the
  // two functions below are called, so both can work on a file that exists.
  const fs::path file = m_temp.write((fs::path("home") / c.file).string(), c.before);
  if (c.unsupported) {
    if (const std::optional<std::string> why = c.unsupported(file)) {
      GTEST_SKIP() << *why;
    }
  }
  if (c.prepare) {
    c.prepare(file);
  }
  // The steps share one file and run in the order of the row, so each one sees what the previous
  // one wrote. The bytes are compared once, after the last step.
  for (const Step& step : c.steps) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(step.args, " ")));
    const RunResult result = run(step);
    EXPECT_EQ(result.exit_code, step.exit_code) << result.err;
    EXPECT_EQ(result.out, with_paths(step.out, file));
    const std::string err = with_paths(step.err, file);
    if (err.empty()) {
      EXPECT_EQ(result.err, "");
    } else {
      // Output must match in full, but an expected error only has to begin the real one, so rows
      // can leave out advice that follows. A row that expects no error is held to exactly none, in
      // the branch above, since an empty beginning would match anything.
      EXPECT_EQ(result.err.substr(0, err.size()), err) << result.err;
    }
  }
  if (c.gone) {
    // symlink_status does not follow links, so a link left behind without its target still counts
    // as there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << "the file is still there";
  } else {
    const std::string bytes = read_text(file);
    const std::string& wanted = c.after ? *c.after : c.before;
    // EXPECT_TRUE with a shortened text is deliberate: some rows hold 16 MiB, and EXPECT_EQ would
    // print both sides in full when they differ.
    EXPECT_TRUE(bytes == wanted) << "the file holds:\n" << bytes.substr(0, 2000);
  }
  if (c.check) {
    c.check(file);
  }
}

// GoogleTest calls these row functions while it registers the tests, before any row has its
// folder. Work on files and processes therefore belongs in a row's prepare and check functions,
// and the names that case_name gives must be unique within one list.
INSTANTIATE_TEST_SUITE_P(OurEntry, EditorFilesTest, ::testing::ValuesIn(entry_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(TomlUrl, EditorFilesTest, ::testing::ValuesIn(toml_url_cases()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(JsonValues, EditorFilesTest, ::testing::ValuesIn(json_value_cases()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(YamlList, EditorFilesTest, ::testing::ValuesIn(yaml_list_cases()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Writes, EditorFilesTest, ::testing::ValuesIn(write_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Attributes, EditorFilesTest, ::testing::ValuesIn(attribute_cases()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(ByteOrderMark, EditorFilesTest,
                         ::testing::ValuesIn(byte_order_mark_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(DanglingLink, EditorFilesTest, ::testing::ValuesIn(dangling_link_cases()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(NotPlainText, EditorFilesTest, ::testing::ValuesIn(not_plain_text_cases()),
                         case_name);

} // namespace
} // namespace lumetra::test
