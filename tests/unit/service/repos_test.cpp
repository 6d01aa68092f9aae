// The repository commands against a fake runtime: the mapping of the runtime's answers and
// errors, the list records, and the reports each command prints.
#include "service/repos.hpp"

#include "support/fake_mcp_server.hpp"
#include "support/result_matchers.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace lumetra::service::repos {
namespace {

using nlohmann::json;
using test::failed_with;
using test::FakeMcpReply;
using test::FakeMcpServer;
using test::FakeRepoRegistry;
using test::FakeToolOutcome;
using test::has_value;

// A reporter whose output the test reads back.
class CapturedOutput {
public:
  // The reporter's callback captures `this` and appends to m_text, so what a command prints
  // collects here in order. With `color` set, the palette adds the terminal escapes to the same
  // text.
  explicit CapturedOutput(bool color = false)
      : m_printer{.out = [this](std::string_view text) { m_text.append(text); },
                  .palette = platform::terminal::Palette(color)} {}
  // A copy's callback would still write into the original's text. Deleting the copy also rules out
  // moves, so the captured pointer stays valid.
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;
  [[nodiscard]] const platform::terminal::Reporter& printer() const { return m_printer; }
  [[nodiscard]] std::string text() const { return m_text; }

private:
  std::string m_text;
  platform::terminal::Reporter m_printer;
};

// A command goes from m_client to the fake server, whose tool handler passes it to the registry.
// Tests check both ends: the requests the server recorded and the text in m_out.
class ReposTest : public test::TempDirTest {
protected:
  void SetUp() override {
    // The default handler. A test that needs other answers sets its own, which stays in place
    // until it is replaced again.
    m_server.set_tool_handler([this](const std::string& tool, const json& arguments) {
      return m_registry.handle(tool, arguments);
    });
  }
  // The arguments of every tool call, in order.
  [[nodiscard]] std::vector<json> tool_calls() const {
    std::vector<json> calls;
    for (const auto& request : m_server.requests_of("tools/call")) {
      // Takes the whole params object, so a caller sees the tool's name as well as its arguments.
      calls.push_back(request.json["params"]);
    }
    return calls;
  }

  // Declared before the server so that it is destroyed after it: the handler refers to the
  // registry for as long as the server lives.
  FakeRepoRegistry m_registry;
  FakeMcpServer m_server;
  // Has to follow m_server, because members are initialized in the order of their declaration and
  // this one asks the server for its port.
  McpClient m_client{m_server.port()};
  CapturedOutput m_out;
};

TEST(RepoRecordTest, TakesEachMemberOnlyWhenItHasItsType) {
  struct Case {
    const char* element;
    Repo repo;
  };
  // `path` and `status` stand in for `root` and `st` only when those are absent. In the third row
  // root is null and st is a number, so both stay empty although path and status hold text. A
  // negative or fractional count becomes 0, while 18446744073709551615, the largest 64-bit value,
  // is kept. An element that is no object gives the defaults.
  const Case cases[] = {
      {R"({"repo_id":"a","lifecycle":"archived","root":"/r","st":"ready","chunk_count":7})",
       {"a", "archived", "/r", "ready", 7}},
      {R"({"repo_id":"a","path":"/p","status":"indexing"})", {"a", "active", "/p", "indexing", 0}},
      {R"({"root":null,"path":"/p","st":5,"status":"x"})", {"", "active", "", "", 0}},
      {R"({"repo_id":3,"lifecycle":null,"chunk_count":-1})", {"", "active", "", "", 0}},
      {R"({"chunk_count":2.5})", {"", "active", "", "", 0}},
      {R"({"chunk_count":18446744073709551615})", {"", "active", "", "", UINT64_MAX}},
      {R"("just text")", {"", "active", "", "", 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(repo_from_json(json::parse(c.element)), c.repo) << c.element;
  }
}

TEST_F(ReposTest, MapsTheRuntimesErrorsToTheirOwnText) {
  struct Case {
    const char* name;
    FakeToolOutcome outcome;
    std::string shown;
  };
  // For a JSON-RPC error, the message inside `data` wins over the outer one. For a result with an
  // `error` member, a text `message` beside it wins, then the error itself: text is shown bare and
  // other values as JSON, so null reads "null" and 5 reads "5".
  const Case cases[] = {
      {"json-rpc error with detail",
       {.value = {},
        .error = json{{"code", -32602},
                      {"message", "Invalid params"},
                      {"data", {{"message", "repo_id is required"}}}}},
       "repo_id is required"},
      {"json-rpc error without detail",
       {.value = {}, .error = json{{"code", -32602}, {"message", "Invalid params"}}},
       "Invalid params"},
      {"error member beside a message",
       {.value = json{{"error", "x"}, {"message", "gone"}}, .error = {}},
       "gone"},
      {"error member as text", {.value = json{{"error", "not_found"}}, .error = {}}, "not_found"},
      {"error member null", {.value = json{{"error", nullptr}}, .error = {}}, "null"},
      {"error member object, inner message unused",
       {.value = json{{"error", {{"message", "inner"}}}}, .error = {}},
       R"({"message":"inner"})"},
      {"control characters of the runtime's text escaped",
       {.value = json{{"error", "x"}, {"message", "bad\x1b[2Jrepo"}}, .error = {}},
       "bad\\u{1b}[2Jrepo"},
      {"error member with a message that is no text",
       {.value = json{{"error", 5}, {"message", 6}}, .error = {}},
       "5"},
  };
  for (const Case& c : cases) {
    // The lambda refers to the current row, and each round replaces it before its calls are made.
    m_server.set_tool_handler([&](const std::string&, const json&) { return c.outcome; });
    EXPECT_THAT(call_tool(m_client, "lumetra_manage_repos", json::object()), failed_with(c.shown))
        << c.name;
  }
  // A `message` alone is no failure: without an `error` member the value comes back whole.
  m_server.set_tool_handler([](const std::string&, const json&) {
    return FakeToolOutcome{.value = json{{"message", "fine"}}, .error = {}};
  });
  EXPECT_THAT(call_tool(m_client, "t", json::object()), has_value(json{{"message", "fine"}}));
}

TEST_F(ReposTest, PassesTheClientsOwnFailuresOnUnchanged) {
  // The queued body replaces the server's regular reply, so the client itself fails before a tool
  // outcome exists.
  m_server.push_reply(FakeMcpReply{.body = "not json"});
  EXPECT_THAT(call_tool(m_client, "t", json::object()),
              failed_with("Invalid JSON from MCP server: not json"));

  McpClient nowhere(1); // nothing listens on port 1
  const Result<json> unreachable = call_tool(nowhere, "t", json::object());
  ASSERT_FALSE(unreachable.has_value());
  const auto* cause = unreachable.error().find<McpCallError>();
  ASSERT_NE(cause, nullptr);
  EXPECT_TRUE(std::holds_alternative<McpCallError::Unreachable>(cause->value));
  // Equal texts show that call_tool puts no words of its own around the client's error.
  EXPECT_EQ(unreachable.error().display(), cause->display());
}

TEST_F(ReposTest, ListsRepositoriesWithTheirStateAndSendsTheListArguments) {
  m_registry.add("alpha", "/src/alpha", 1200);
  m_registry.add("beta", "/src/beta", 0);
  m_registry.add("gamma", "/src/gamma", 3);
  // These commands print to m_out, so `plain` below holds the output of the list alone.
  ASSERT_THAT(remove(m_client, "beta", m_out.printer()), test::succeeded()); // now "removing"
  ASSERT_THAT(archive(m_client, "gamma", m_out.printer()), test::succeeded());
  CapturedOutput plain;
  const auto repos = list(m_client, plain.printer());
  ASSERT_THAT(repos, test::succeeded());
  EXPECT_EQ(repos->size(), 3U);
  EXPECT_EQ(plain.text(), "  Repositories (3):\n"
                          "    alpha  active  1200 chunks  /src/alpha\n"
                          "    beta  removing  0 chunks  /src/beta\n"
                          "    gamma  archived  3 chunks  /src/gamma\n");
  // The list request is the last one sent so far. Comparing parsed JSON ignores the order of
  // members, so the raw body is checked as well.
  EXPECT_EQ(tool_calls().back(),
            (json{{"name", "lumetra_manage_repos"},
                  {"arguments", {{"action", "list"}, {"wait_for_ready_ms", 0}}}}));
  EXPECT_THAT(m_server.requests_of("tools/call").back().body,
              ::testing::HasSubstr(R"("arguments":{"action":"list","wait_for_ready_ms":0})"));

  // The same list with colours: a bold heading, cyan ids, a green state for active and a yellow
  // one for removing and archived, dim counts and paths. Each escape is closed before the
  // separating spaces.
  CapturedOutput colored(true);
  ASSERT_THAT(list(m_client, colored.printer()), test::succeeded());
  EXPECT_EQ(colored.text(), "  \x1b[1mRepositories (3):\x1b[0m\n"
                            "    \x1b[36malpha\x1b[0m  \x1b[32mactive\x1b[0m  \x1b[2m1200 "
                            "chunks\x1b[0m  \x1b[2m/src/alpha\x1b[0m\n"
                            "    \x1b[36mbeta\x1b[0m  \x1b[33mremoving\x1b[0m  \x1b[2m0 "
                            "chunks\x1b[0m  \x1b[2m/src/beta\x1b[0m\n"
                            "    \x1b[36mgamma\x1b[0m  \x1b[33marchived\x1b[0m  \x1b[2m3 "
                            "chunks\x1b[0m  \x1b[2m/src/gamma\x1b[0m\n");
}

TEST_F(ReposTest, ListsNothingWhenTheAnswerHasNoArrayOfRepositories) {
  // Three shapes without a usable array: no `repos` member, a `repos` that is an object, and an
  // answer that is itself an array. Each has to read as an empty list and not as an error.
  for (const json& value : {json::object(), json{{"repos", {{"a", 1}}}}, json::array()}) {
    m_server.set_tool_handler([&](const std::string&, const json&) {
      return FakeToolOutcome{.value = value, .error = {}};
    });
    // Created anew for each value, since the text of an earlier round would otherwise stay in
    // front.
    CapturedOutput out;
    EXPECT_THAT(list(m_client, out.printer()), has_value(std::vector<Repo>{})) << value;
    EXPECT_EQ(out.text(), "  No repositories registered.\n"
                          "  Run lumetra-mcp repos add <path> to register one.\n");
  }
}

TEST_F(ReposTest, RegistersAResolvedFolderUnderItsOwnName) {
  const auto folder = m_temp.file("projects/my app/.keep").parent_path();
  m_temp.write("projects/my app/.keep", "");
  // The typed path goes through ".." and a link named "link". Both have to be resolved before the
  // id is taken, so the id is "my app" and not "link".
  std::filesystem::create_directory_symlink(folder, m_temp.path() / "link");
  const std::string typed = (m_temp.path() / "projects" / ".." / "link").string();
  EXPECT_THAT(add(m_client, typed, m_out.printer()), has_value(std::string("my app")));
  // The temporary directory may itself lie behind a link, so the expected root is resolved too
  // instead of being put together from m_temp.
  const std::string root = std::filesystem::canonical(folder).string();
  EXPECT_EQ(tool_calls().back()["arguments"], (json{{"action", "register"},
                                                    {"repo_id", "my app"},
                                                    {"root", root},
                                                    {"wait_for_ready_ms", 0}}));
  EXPECT_EQ(
      m_out.text(),
      "  ✔ Registered repository: my app\n"
      "  Indexing is running in the background. Use lumetra-mcp repos list to track progress.\n");

  // The root folder has no last component: the id is the path as typed.
  EXPECT_THAT(add(m_client, "/", m_out.printer()), has_value(std::string("/")));
  EXPECT_THAT(add(m_client, (m_temp.path() / "missing").string(), m_out.printer()),
              failed_with("Path does not exist: " + (m_temp.path() / "missing").string()));
}

TEST_F(ReposTest, TakesTheIdTheRuntimeRegistered) {
  // The answer carries an id that differs from the folder's name, and the answer's id has to be
  // both returned and printed.
  m_server.set_tool_handler([](const std::string&, const json&) {
    return FakeToolOutcome{.value = json{{"repo_id", "runtime-id"}}, .error = {}};
  });
  EXPECT_THAT(add(m_client, m_temp.path().string(), m_out.printer()),
              has_value(std::string("runtime-id")));
  EXPECT_THAT(m_out.text(), ::testing::StartsWith("  ✔ Registered repository: runtime-id\n"));
}

TEST_F(ReposTest, ReportsRemovalArchiveRestoreAndReindex) {
  m_registry.add("Repo", "/r");
  // "done" is not in the registry; its removal is answered as finished at once. Everything else
  // goes to the registry, whose removal is still under way when it answers, so both report texts
  // appear in one test.
  m_server.set_tool_handler([this](const std::string& tool, const json& arguments) {
    // The defaults keep value() from throwing when a call has no action or repo_id.
    if (arguments.value("action", "") == "unregister" && arguments.value("repo_id", "") == "done") {
      return FakeToolOutcome{.value = json{{"result", "removed"}}, .error = {}};
    }
    return m_registry.handle(tool, arguments);
  });
  EXPECT_THAT(remove(m_client, "Repo", m_out.printer()), test::succeeded());
  EXPECT_THAT(remove(m_client, "done", m_out.printer()), test::succeeded());
  // Ids are compared with their case, so "repo" does not find "Repo".
  EXPECT_THAT(archive(m_client, "repo", m_out.printer()),
              failed_with("Repository not found: repo"));
  EXPECT_THAT(archive(m_client, "Repo", m_out.printer()), test::succeeded());
  EXPECT_THAT(restore(m_client, "Repo", m_out.printer()), test::succeeded());
  EXPECT_THAT(reindex(m_client, "Repo", m_out.printer()), test::succeeded());
  // The failed archive leaves no line here: its error is only returned, and the caller has to show
  // it.
  EXPECT_EQ(m_out.text(),
            "  … Removal of Repo is continuing in the background.\n"
            "  It stays listed as removing until its data is gone; check with `repos list`.\n"
            "  ✔ Repository removed: done\n"
            "  ✔ Repository archived: Repo\n"
            "  ✔ Repository restored: Repo. Indexing will resume in the background.\n"
            "  ✔ Re-index started for: Repo\n");
  std::vector<json> arguments;
  for (const json& call : tool_calls()) {
    // Builds an object with a single member, the tool's name as the key and its arguments as the
    // value, so that one comparison covers both.
    arguments.push_back(json{{call["name"].get<std::string>(), call["arguments"]}});
  }
  // Archiving asks for the list first. The two list calls in a row are the failed archive of
  // "repo", which goes no further, and the lookup for "Repo", which is followed by the archive
  // call. Removing, restoring and re-indexing send their one call directly, the last to another
  // tool than the rest.
  EXPECT_EQ(arguments,
            (std::vector<json>{
                {{"lumetra_manage_repos", {{"action", "unregister"}, {"repo_id", "Repo"}}}},
                {{"lumetra_manage_repos", {{"action", "unregister"}, {"repo_id", "done"}}}},
                {{"lumetra_manage_repos", {{"action", "list"}, {"wait_for_ready_ms", 0}}}},
                {{"lumetra_manage_repos", {{"action", "list"}, {"wait_for_ready_ms", 0}}}},
                {{"lumetra_manage_repos", {{"action", "archive"}, {"repo_id", "Repo"}}}},
                {{"lumetra_manage_repos", {{"action", "restore"}, {"repo_id", "Repo"}}}},
                {{"lumetra_indexer_control", {{"action", "trigger"}, {"repo_id", "Repo"}}}},
            }));
}

// The glyph is yellow while the removal is still going on and green for a finished step. The
// sentence around the id stays plain, including the full stop right after it, so a reset has to
// follow each id.
TEST_F(ReposTest, ColoursOnlyTheGlyphsTheIdsAndTheHints) {
  m_registry.add("r", "/r");
  CapturedOutput colored(true);
  ASSERT_THAT(remove(m_client, "r", colored.printer()), test::succeeded());
  ASSERT_THAT(restore(m_client, "r", colored.printer()), test::succeeded());
  EXPECT_EQ(colored.text(),
            "  \x1b[33m…\x1b[0m Removal of \x1b[36mr\x1b[0m is continuing in the background.\n"
            "  \x1b[2mIt stays listed as removing until its data is gone; check with `repos "
            "list`.\x1b[0m\n"
            "  \x1b[32m✔\x1b[0m Repository restored: \x1b[36mr\x1b[0m. \x1b[2mIndexing will resume "
            "in the "
            "background.\x1b[0m\n");
}

} // namespace
} // namespace lumetra::service::repos
