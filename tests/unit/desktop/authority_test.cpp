/*
 * Checks which page calls the built-in capability lets through, how a capability for another port
 * or a faulty one changes that, and what the scopes of an admitted call allow. A PageAuthority
 * starts with the shipped tables; add_page_capability merges more into them, and set_remote_check
 * puts a further condition on remote pages. admit_page_call then answers for a command, a window
 * and a URL, and its result is what the scope functions take. Tests that need an authority build
 * their own, so none depends on another's changes.
 */
#include "lib/authority.hpp"
#include "lib/ports.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace lumetra::desktop_lib {
namespace {

// Pins the whole resolved table, so a permission added to or dropped from the shipped capability
// shows up here. The counts per prefix add up to the total: 8+1+4+5+22+2+8+1+1+12+4+29 = 97.
TEST(PageAuthority, ShippedCapabilityResolvesToItsTables) {
  const PageAuthority authority;
  const ResolvedCapability tables = authority.tables();
  EXPECT_EQ(tables.allowed.size(), 97u);
  EXPECT_TRUE(tables.denied.empty());
  std::map<std::string, int> per_prefix;
  for (const auto& [key, accesses] : tables.allowed) {
    // ASSERT rather than EXPECT, because the lines below index up to 2. The order is checked as
    // well: local pages first, then the two dashboard origins.
    ASSERT_EQ(accesses.size(), 3u) << key;
    EXPECT_TRUE(accesses[0].context.local) << key;
    EXPECT_EQ(accesses[1].context.url, "http://127.0.0.1:8686");
    EXPECT_EQ(accesses[2].context.url, "http://localhost:8686");
    for (const CommandAccess& access : accesses) {
      EXPECT_THAT(access.windows, ::testing::ElementsAre("main"));
      EXPECT_TRUE(access.webviews.empty());
      // Compares two booleans, so it fails both when plugin:shell|execute lacks its scope and when
      // some other command has gained one.
      EXPECT_EQ(access.scope.has_value(), key == "plugin:shell|execute") << key;
    }
    // Counts by the text before the bar: plugin:event|listen falls under plugin:event. A key
    // without a bar would count under its full name and break the comparison below.
    ++per_prefix[key.substr(0, key.find('|'))];
  }
  const std::map<std::string, int> expected = {
      {"plugin:app", 8},   {"plugin:deep-link", 1}, {"plugin:event", 4},   {"plugin:image", 5},
      {"plugin:menu", 22}, {"plugin:opener", 2},    {"plugin:path", 8},    {"plugin:resources", 1},
      {"plugin:shell", 1}, {"plugin:tray", 12},     {"plugin:webview", 4}, {"plugin:window", 29}};
  EXPECT_EQ(per_prefix, expected);
  ASSERT_EQ(tables.command_scopes.size(), 1u);
  // Command scopes are keyed by number. The only one must sit under 1; at() throws for a missing
  // key, which fails the test.
  const ScopeLists& shell = tables.command_scopes.at(1);
  EXPECT_EQ(shell.allow.size(), 1u);
  // Compares the serialised object, so an extra field or a changed value fails too, not just
  // another name.
  EXPECT_EQ(shell.allow[0].dump(), R"({"args":true,"name":"binaries/lumetra-mcp","sidecar":true})");
  EXPECT_TRUE(shell.deny.empty());
  ASSERT_EQ(tables.module_scopes.size(), 1u);
  const ScopeLists& opener = tables.module_scopes.at("opener");
  ASSERT_EQ(opener.allow.size(), 4u);
  EXPECT_EQ(opener.allow[0]["url"], "mailto:*");
  EXPECT_EQ(opener.allow[3]["url"], "https://*");
}

// One call and the answer expected for it.
struct CallCase {
  const char* command;
  const char* window;
  const char* url;
  bool admitted;
};

// Runs a table of calls through one authority. A wrong row does not stop the loop, so one run
// reports them all.
void expect_calls(const PageAuthority& authority, const std::vector<CallCase>& cases) {
  for (const CallCase& c : cases) {
    const auto result = authority.admit_page_call(c.command, c.window, c.window, c.url);
    EXPECT_EQ(result.has_value(), c.admitted) << c.command << " " << c.window << " " << c.url;
    // A refusal has to name the command it refused.
    if (!result) {
      EXPECT_THAT(result.error().display(), ::testing::HasSubstr(c.command));
    }
  }
}

TEST(PageAuthority, AdmitsTheGrantedCommandsForMainAtTheDashboardOrigins) {
  const PageAuthority authority;
  expect_calls(authority,
               {
                   {"plugin:event|listen", "main", "http://127.0.0.1:8686/", true},
                   {"plugin:event|listen", "main", "http://127.0.0.1:8686/repos/x?q=1#setup", true},
                   {"plugin:event|listen", "main", "http://localhost:8686", true},
                   {"plugin:event|listen", "main", "HTTP://LOCALHOST:8686/", true},
                   {"plugin:window|create", "main", "http://127.0.0.1:8686/", true},
                   {"plugin:shell|execute", "main", "http://127.0.0.1:8686/", true},
                   {"plugin:opener|open_url", "main", "http://localhost:8686/", true},
                   {"plugin:event|listen", "main", "qrc:/frontend/index.html", true},
                   // Refused commands.
                   {"plugin:window|close", "main", "http://127.0.0.1:8686/", false},
                   {"plugin:window|hide", "main", "http://127.0.0.1:8686/", false},
                   {"plugin:window|set_size", "main", "http://127.0.0.1:8686/", false},
                   {"plugin:opener|open_path", "main", "http://127.0.0.1:8686/", false},
                   {"plugin:shell|open", "main", "http://127.0.0.1:8686/", false},
                   {"plugin:shell|spawn", "main", "http://127.0.0.1:8686/", false},
                   {"plugin:shell|kill", "main", "http://127.0.0.1:8686/", false},
                   {"plugin:shell|stdin_write", "main", "http://127.0.0.1:8686/", false},
                   {"plugin:deep-link|register", "main", "http://127.0.0.1:8686/", false},
                   // The program updates itself; the page's updater is refused here rather
                   // than admitted and failed by the bridge.
                   {"plugin:updater|check", "main", "http://127.0.0.1:8686/", false},
                   {"plugin:updater|download_and_install", "main", "http://localhost:8686/", false},
                   {"greet", "main", "http://127.0.0.1:8686/", false},
                   {"", "main", "http://127.0.0.1:8686/", false},
                   // Refused origins.
                   {"plugin:event|listen", "main", "http://127.0.0.1:8687/", false},
                   {"plugin:event|listen", "main", "https://127.0.0.1:8686/", false},
                   {"plugin:event|listen", "main", "http://127.0.0.2:8686/", false},
                   {"plugin:event|listen", "main", "http://127.0.0.1/", false},
                   {"plugin:event|listen", "main", "http://evil.example:8686/", false},
                   {"plugin:event|listen", "main", "http://user@127.0.0.1:8686/", false},
                   {"plugin:event|listen", "main", "file:///tmp/x.html", false},
                   {"plugin:event|listen", "main", "", false},
                   // Refused windows.
                   {"plugin:event|listen", "Main", "http://127.0.0.1:8686/", false},
                   {"plugin:event|listen", "main2", "http://127.0.0.1:8686/", false},
                   {"plugin:event|listen", "", "http://127.0.0.1:8686/", false},
               });
}

// With a remote check set, a call from a remote page needs two yeses: the tables must admit it,
// and then the check must pass. The check is not run for calls the tables refuse.
TEST(PageAuthority, RemotePagesAreAdmittedOnlyWhileTheProgramsCheckOfTheirServerPasses) {
  PageAuthority authority;
  std::vector<std::string> asked;
  bool served_by_us = false;
  // Captures by reference, so changing served_by_us below switches the answer without setting a
  // new check, and asked shows which URLs got this far.
  authority.set_remote_check([&](std::string_view url) -> Status {
    asked.emplace_back(url);
    if (!served_by_us) {
      return fail("another program holds the dashboard port 8686 (PID 4242)");
    }
    return {};
  });
  const auto refused =
      authority.admit_page_call("plugin:shell|execute", "main", "main", "http://127.0.0.1:8686/");
  ASSERT_FALSE(refused);
  // The check's own error follows the command and the window, so the cause is not lost in the
  // refusal.
  EXPECT_EQ(refused.error().display(), "plugin:shell|execute not allowed on window \"main\": "
                                       "another program holds the dashboard port 8686 (PID 4242)");
  expect_calls(authority, {
                              {"plugin:opener|open_url", "main", "http://localhost:8686/", false},
                              {"plugin:event|listen", "main", "http://127.0.0.1:8686/x", false},
                              // The program's own pages are not asked about.
                              {"plugin:event|listen", "main", "qrc:/frontend/index.html", true},
                              // Nor are pages the capability refuses anyway.
                              {"plugin:event|listen", "main", "http://evil.example/", false},
                          });
  // Three URLs reached the check: the shell call above and the first two rows. The other two rows
  // add nothing.
  EXPECT_EQ(asked.size(), 3u);
  // A refusal is not remembered: the same URLs pass as soon as the check does.
  served_by_us = true;
  expect_calls(authority, {
                              {"plugin:shell|execute", "main", "http://127.0.0.1:8686/", true},
                              {"plugin:opener|open_url", "main", "http://localhost:8686/", true},
                          });
}

// Adding a capability extends the access lists of commands already there instead of replacing
// them. The commands stay at 97, and each goes from 3 accesses to 3 + 3 = 6.
TEST(PageAuthority, CapabilityForAnotherPortAddsItsOriginsAndKeepsTheDefault) {
  PageAuthority authority;
  const auto text = port_capability_text(9000);
  ASSERT_TRUE(text);
  ASSERT_TRUE(authority.add_page_capability(*text).has_value());
  const ResolvedCapability tables = authority.tables();
  EXPECT_EQ(tables.allowed.size(), 97u);
  for (const auto& [key, accesses] : tables.allowed) {
    ASSERT_EQ(accesses.size(), 6u) << key;
    EXPECT_EQ(accesses[4].context.url, "http://127.0.0.1:9000");
  }
  expect_calls(authority, {
                              {"plugin:event|listen", "main", "http://127.0.0.1:9000/", true},
                              {"plugin:shell|execute", "main", "http://localhost:9000/x", true},
                              {"plugin:event|listen", "main", "http://127.0.0.1:8686/", true},
                              {"plugin:window|close", "main", "http://127.0.0.1:9000/", false},
                              {"plugin:event|listen", "main", "http://127.0.0.1:9001/", false},
                              {"plugin:event|listen", "other", "http://127.0.0.1:9000/", false},
                          });
  const auto admitted =
      authority.admit_page_call("plugin:shell|execute", "main", "main", "http://127.0.0.1:9000/");
  // The scope has to come along to the new port too, or the shell call would be admitted with no
  // entry to match its program against.
  ASSERT_TRUE(admitted && admitted->command_scope);
  EXPECT_TRUE(scope_allows_execute(*admitted, "binaries/lumetra-mcp", true));
}

// A capability is taken whole or not at all. The fifth text has one good permission and one
// unknown, so it catches a merge that begins before everything is resolved.
TEST(PageAuthority, AFaultyCapabilityChangesNothing) {
  PageAuthority authority;
  // The window pattern * covers any window, which makes remains of a refused capability visible:
  // the call from window other further down would then be admitted.
  const std::string base = R"({"identifier": "x", "windows": ["*"], "permissions": [)";
  for (const std::string& text :
       {std::string("not json"), base + R"("nosuch:default"]})",
        base + R"("core:window:allow-fly"]})", base + R"("core:event:default"],
          "remote": {"urls": ["not a url"]}})",
        base + R"("core:event:default", "opener:nope"]})", std::string(R"({"identifier": 1})")}) {
    const auto result = authority.add_page_capability(text);
    EXPECT_FALSE(result.has_value()) << text;
  }
  const auto bad_url = authority.add_page_capability(
      base + R"("core:event:default"], "remote": {"urls": ["nonsense"]}})");
  ASSERT_FALSE(bad_url);
  EXPECT_THAT(bad_url.error().display(), ::testing::HasSubstr("nonsense"));
  EXPECT_FALSE(
      authority.admit_page_call("plugin:event|listen", "other", "other", "qrc:/x").has_value());
  // Still the three shipped accesses; a partly merged capability would have made the list longer.
  EXPECT_EQ(authority.tables().allowed.at("plugin:event|listen").size(), 3u);
}

TEST(PageAuthority, ACapabilityNestedTooDeepIsRefusedAsItIsRead) {
  // Far deeper than any capability, and deep enough that copying its scope would recurse
  // without end.
  const std::size_t depth = 200000;
  // 200000 opening and as many closing brackets, placed as one entry in the allow list of an
  // otherwise good permission. The answer has to be an ordinary error, not an exhausted stack.
  const std::string scope = std::string(depth, '[') + std::string(depth, ']');
  PageAuthority authority;
  const auto result = authority.add_page_capability(
      R"({"identifier": "x", "windows": ["*"], "permissions": [{"identifier": )"
      R"("core:event:default", "allow": [)" +
      scope + "]}]}");
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().display(), ::testing::HasSubstr("nested deeper than 128 levels"));
  // Measured against a fresh authority rather than a fixed count, so the check holds if the
  // shipped scopes change.
  EXPECT_EQ(authority.tables().command_scopes.size(),
            PageAuthority().tables().command_scopes.size());
}

// Admission and scope are two steps: admit_page_call returns the scope with the admitted call, and
// the call's arguments are tested against it afterwards.
TEST(PageAuthority, ShellAndOpenerScopes) {
  const PageAuthority authority;
  const auto execute =
      authority.admit_page_call("plugin:shell|execute", "main", "main", "http://127.0.0.1:8686/");
  ASSERT_TRUE(execute);
  // Both the name and the sidecar flag must fit the entry, and the name in full: lumetra-mcp
  // without binaries/ is refused.
  EXPECT_TRUE(scope_allows_execute(*execute, "binaries/lumetra-mcp", true));
  EXPECT_FALSE(scope_allows_execute(*execute, "binaries/lumetra-mcp", false));
  EXPECT_FALSE(scope_allows_execute(*execute, "/bin/sh", true));
  EXPECT_FALSE(scope_allows_execute(*execute, "lumetra-mcp", true));
  const auto open =
      authority.admit_page_call("plugin:opener|open_url", "main", "main", "http://127.0.0.1:8686/");
  ASSERT_TRUE(open);
  // The scheme is tested as the URL parser reads it: in any letter case, after the blanks
  // and controls around the text and the tabs and line breaks in it are gone.
  for (const char* url :
       {"https://lumetra.dev/docs", "http://x", "mailto:a@b.c", "tel:+1", "HTTP://x", "HtTpS://x/y",
        " https://x/\n", "ht\ttp://x", "MAILTO:a@b.c"}) {
    EXPECT_TRUE(scope_allows_url(*open, url)) << url;
  }
  // Besides other schemes in either letter case, http lacks its colon and xhttp shows that a
  // pattern has to match from the first character.
  for (const char* url : {"ftp://x/y", "file:///etc/passwd", "javascript:alert(1)", "",
                          "FILE:///etc/passwd", "JavaScript:alert(1)", "http", "xhttp://x"}) {
    EXPECT_FALSE(scope_allows_url(*open, url)) << url;
  }
}

// A star matches a run of any length, also none; a question mark takes exactly one character, so
// ma?n fits main but not man. The pattern has to cover the whole text.
TEST(Wildcard, Patterns) {
  EXPECT_TRUE(wildcard_match("main", "main"));
  EXPECT_FALSE(wildcard_match("main", "mainx"));
  EXPECT_TRUE(wildcard_match("ma?n", "main"));
  EXPECT_FALSE(wildcard_match("ma?n", "man"));
  EXPECT_TRUE(wildcard_match("*", ""));
  // One way to split it is a, -, b, --b-, c. The next text lacks the final c, which no choice for
  // the stars can make up for.
  EXPECT_TRUE(wildcard_match("a*b*c", "a-b--b-c"));
  EXPECT_FALSE(wildcard_match("a*b*c", "a-b--b-"));
}

} // namespace
} // namespace lumetra::desktop_lib
