// The repository endpoints against the stand-in runtime on 127.0.0.1: every answer, the use
// of the list cache, the cache invalidation of each action and the removal with its retry.
#include "dashboard/handlers.hpp"

#include "dashboard_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumetra::dashboard {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using service::McpCallError;
using test_support::body_of;
using test_support::request_with_body;
using test_support::request_with_id;
using test_support::Standin;

constexpr std::string_view k_repos = "lumetra_manage_repos";
constexpr std::string_view k_indexer = "lumetra_indexer_control";

// The order written here does not matter: nlohmann::json keeps object members sorted by key, so a
// dumped row begins with chunk_count.
json repo_row(const std::string& id, const std::string& status = "ready") {
  return {{"chunk_count", 0},   {"lifecycle", "active"}, {"repo_id", id},
          {"root", "/r/" + id}, {"status", status},      {"indexed_files", 0}};
}

class ReposApiTest : public test::TempDirTest {
protected:
  void start(const json& faults = json::object()) {
    m_runtime = std::make_unique<Standin>(m_temp.path() / "runtime", faults);
    m_state = AppState::make(m_temp.path() / "install", 1, 8686, m_runtime->port(), 5000ms);
  }
  [[nodiscard]] int list_calls() const { return m_runtime->calls(k_repos, "list"); }
  // Puts a marker straight into the cache, so a test can tell whether an action cleared it without
  // asking for the status first.
  void fill_status_cache() const {
    const std::scoped_lock lock(m_state.status_cache->mutex);
    m_state.status_cache->value.set(json{{"cached", true}});
  }
  // Uses stale(), which also returns a list too old to be fresh, so this tells a stored list from
  // a cleared one and says nothing about its age.
  [[nodiscard]] bool repos_cached() const {
    const std::scoped_lock lock(m_state.repos_cache->mutex);
    return m_state.repos_cache->value.stale().has_value();
  }
  [[nodiscard]] bool status_cached() const {
    const std::scoped_lock lock(m_state.status_cache->mutex);
    return m_state.status_cache->value.stale().has_value();
  }

  std::unique_ptr<Standin> m_runtime;
  AppState m_state;
};

// Goes through the three states of the list cache in turn: fresh, too old with the runtime gone,
// and empty with the runtime gone. Only the last one lets the error through.
TEST_F(ReposApiTest, ListIsCachedFreshThenServedStaleWhenTheRuntimeFails) {
  start({{"repos", json::array({repo_row("a"), repo_row("b")})}});
  const Answer first = repos_list(m_state, {});
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(body_of(first), json::array({repo_row("a"), repo_row("b")}));
  // The 16 characters are the opening of the array and the first key, which shows the sorted
  // members in the raw text; comparing parsed JSON could not show it.
  EXPECT_EQ(first.body.substr(0, 16), R"([{"chunk_count":)") << "members in byte order";
  EXPECT_EQ(repos_list(m_state, {}).body, first.body);
  EXPECT_EQ(list_calls(), 1) << "the second answer came from the cache";

  // Past the fresh time the runtime is asked again; once it is gone the old list serves.
  {
    // The inner block gives the lock back before repos_list needs the same cache.
    const std::scoped_lock lock(m_state.repos_cache->mutex);
    m_state.repos_cache->value.set(json::array({"old"}), CacheEntry::Clock::now() - 31s);
  }
  m_runtime->stop();
  const Answer stale = repos_list(m_state, {});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(body_of(stale), json::array({"old"}));

  // Nothing stored: the error answer.
  m_state.repos_cache->value.invalidate();
  // With neither a runtime nor a stored list the handler has nothing to fall back on, so the
  // failure itself is answered.
  const Answer failed = repos_list(m_state, {});
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(body_of(failed)["error"], "lumetra_unreachable");
  EXPECT_THAT(body_of(failed)["message"].get<std::string>(),
              ::testing::StartsWith("Lumetra is not running, so it could not list your "
                                    "repositories. Start it from Overview and try again. ("));
}

TEST_F(ReposApiTest, AListWithARowInRemovalIsOnlyAFallback) {
  // One row in removal is enough to keep the whole list from counting as fresh, because that row
  // can vanish at any moment. The list is still stored, as the answer after the stop shows.
  start({{"repos", json::array({repo_row("a"), repo_row("gone", "removing")})}});
  EXPECT_EQ(repos_list(m_state, {}).status, 200);
  EXPECT_EQ(repos_list(m_state, {}).status, 200);
  EXPECT_EQ(list_calls(), 2) << "never fresh while a row is in removal";
  m_runtime->stop();
  const Answer fallback = repos_list(m_state, {});
  EXPECT_EQ(fallback.status, 200);
  EXPECT_EQ(body_of(fallback), json::array({repo_row("a"), repo_row("gone", "removing")}));
}

TEST_F(ReposApiTest, OneRowIsThatRowOfTheListAskedAndStoredAsTheListIs) {
  // A row whose repo_id is null is found by its id member instead, so looking up "c" has to return
  // this row unchanged.
  const json by_id = {{"id", "c"}, {"repo_id", nullptr}, {"root", "/r/c"}};
  start({{"repos", json::array({repo_row("a"), repo_row("gone", "removing"), by_id})}});
  // Ids are compared exactly: "A" does not find the row "a". An unknown id gets a 404 that quotes
  // the id as it was asked for.
  const struct {
    const char* id;
    int status;
    json answer;
  } cases[] = {
      {"a", 200, repo_row("a")},
      {"gone", 200, repo_row("gone", "removing")},
      {"c", 200, by_id},
      {"A",
       404,
       {{"error", "repo_not_found"}, {"message", "No repository named “A” is registered."}}},
      {"nosuch",
       404,
       {{"error", "repo_not_found"}, {"message", "No repository named “nosuch” is registered."}}},
  };
  for (const auto& c : cases) {
    const Answer answer = repos_get(m_state, request_with_id(c.id));
    EXPECT_EQ(answer.status, c.status) << c.id;
    EXPECT_EQ(body_of(answer), c.answer) << c.id;
  }
  // Five lookups made five list calls, one for each case, since the row "gone" keeps the stored
  // list from being fresh.
  EXPECT_EQ(list_calls(), 5) << "never fresh while a row is in removal";
  // No value means that memory cannot decide and the runtime has to be asked. It differs from a
  // 404, which needs a fresh list.
  EXPECT_EQ(repo_if_fresh(m_state, request_with_id("a")), std::nullopt);

  // The runtime gone: the stored list answers; nothing stored, the error answer.
  m_runtime->stop();
  // The fallback for one row is the same stored list that repos_list would serve, including its
  // row in removal.
  EXPECT_EQ(body_of(repos_get(m_state, request_with_id("gone"))), repo_row("gone", "removing"));
  m_state.repos_cache->value.invalidate();
  const Answer failed = repos_get(m_state, request_with_id("a"));
  EXPECT_EQ(failed.status, 503);
  EXPECT_THAT(body_of(failed)["message"].get<std::string>(),
              ::testing::StartsWith("Lumetra is not running, so it could not look up the "
                                    "repository."));
}

TEST_F(ReposApiTest, OneRowOfAFreshListComesFromMemory) {
  start({{"repos", json::array({repo_row("a"), repo_row("b")})}});
  (void)repos_list(m_state, {});
  // The first repos_list has filled the cache, so this lookup is answered without a call to the
  // runtime.
  const auto fresh = repo_if_fresh(m_state, request_with_id("b"));
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(body_of(*fresh), repo_row("b"));
  // A fresh list is also enough to say that a repository does not exist, so the 404 needs no
  // runtime call either.
  EXPECT_EQ(repo_if_fresh(m_state, request_with_id("x"))->status, 404);
  EXPECT_EQ(body_of(repos_get(m_state, request_with_id("a"))), repo_row("a"));
  // Still the one call that filled the cache: repos_get took its row from the fresh list as well.
  EXPECT_EQ(list_calls(), 1);
}

// The order of the checks shows in the caches and counts: a refused path reaches neither the
// runtime nor the stored list, while a registration clears the list.
TEST_F(ReposApiTest, AddChecksTheFolderThenRegistersItsCanonicalForm) {
  start();
  // The inner folder x exists so that a path ending in "x/.." can be resolved on disk later on.
  const auto folder = m_temp.file("work/project/x");
  std::filesystem::create_directories(folder);
  const auto file = m_temp.write("work/notes.txt", "n");
  std::filesystem::create_directory_symlink(m_temp.path() / "work" / "project",
                                            m_temp.path() / "link");
  // The expected root is computed with std::filesystem::canonical, since the temporary folder may
  // itself lie behind a link.
  const auto canonical = std::filesystem::canonical(m_temp.path() / "work" / "project");
  fill_status_cache();
  (void)repos_list(m_state, {});
  ASSERT_TRUE(repos_cached());

  struct Case {
    std::string body;
    int status;
    json answer;
  };
  // Worked out as text alone, "nothing/.." would be the existing temporary folder. It is refused
  // because "nothing" does not exist on disk, and the message repeats the path as it was sent.
  const std::string missing = (m_temp.path() / "nothing" / "..").string();
  // Valid JSON without a usable path gets one common answer, whether the member is missing, is a
  // number or the body is an array.
  const Case refused[] = {
      {"{}",
       400,
       {{"error", "path_required"}, {"message", "Give the path of a folder on this computer."}}},
      {R"({"path": 5})",
       400,
       {{"error", "path_required"}, {"message", "Give the path of a folder on this computer."}}},
      {"[]",
       400,
       {{"error", "path_required"}, {"message", "Give the path of a folder on this computer."}}},
      {json{{"path", missing}}.dump(),
       400,
       {{"error", "path_not_found"}, {"message", "No such folder: " + missing}}},
      {json{{"path", file.string()}}.dump(),
       400,
       {{"error", "not_a_directory"}, {"message", "Lumetra indexes folders — that is a file."}}},
  };
  for (const Case& c : refused) {
    const Answer answer = repos_add(m_state, request_with_body(c.body));
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(body_of(answer), c.answer) << c.body;
  }
  EXPECT_TRUE(repos_cached()) << "refusals come before the runtime call";
  // The refusals above must not have registered anything, and the count of calls proves it where
  // the status alone could not.
  EXPECT_EQ(m_runtime->calls(k_repos, "register"), 0);

  // Through a link and a trailing "..": the runtime gets the resolved folder.
  const std::string through_link = (m_temp.path() / "link" / "x" / "..").string();
  const Answer added = repos_add(m_state, request_with_body(json{{"path", through_link}}.dump()));
  EXPECT_EQ(added.status, 201);
  // The link leads to project, so link/x/.. resolves to project, and the id is the last part of
  // that resolved path, not "link".
  EXPECT_EQ(body_of(added),
            (json{{"repo_id", "project"}, {"result", "registered"}, {"root", canonical.string()}}));
  EXPECT_FALSE(repos_cached());
  EXPECT_TRUE(status_cached()) << "adding leaves the status cache";
  // A folder the runtime knows: nothing was added.
  const Answer again =
      repos_add(m_state, request_with_body(json{{"path", canonical.string()}}.dump()));
  // The runtime was asked and knew the folder, so the answer is a conflict and not the 201 of a
  // new entry.
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(body_of(again), (json{{"error", "already_registered"},
                                  {"message", canonical.string() + " is already registered."}}));
  // The root: the id is the path as sent.
  const Answer root = repos_add(m_state, request_with_body(R"({"path": "/"})"));
  EXPECT_EQ(root.status, 201);
  EXPECT_EQ(body_of(root), (json{{"repo_id", "/"}, {"result", "registered"}, {"root", "/"}}));

  // Text that does not parse has its own error, invalid_body, apart from the path_required of a
  // parsed body without a path.
  const Answer not_json = repos_add(m_state, request_with_body("{"));
  EXPECT_EQ(not_json.status, 400);
  EXPECT_EQ(body_of(not_json)["error"], "invalid_body");
}

// Ids come from folder names, so a/app and b/app would both be "app". The second has to be refused
// with the path that already holds the name, and it must not replace the first entry.
TEST_F(ReposApiTest, AFolderNamedLikeARegisteredOneIsRefusedNamingTheRegisteredFolder) {
  const std::string registered = (m_temp.path() / "a" / "app").string();
  start({{"repos", json::array({{{"repo_id", "app"}, {"root", registered}}})}});
  const auto other = m_temp.file("b/app");
  std::filesystem::create_directories(other);
  // The message is compared by its beginning, so the path has to be in the resolved form that the
  // handler reports.
  const std::string other_root = std::filesystem::canonical(other).string();

  const Answer answer = repos_add(m_state, request_with_body(json{{"path", other_root}}.dump()));
  EXPECT_EQ(answer.status, 409);
  const json body = body_of(answer);
  EXPECT_EQ(body["error"], "name_taken");
  const std::string message = body.value("message", "");
  EXPECT_THAT(message, ::testing::StartsWith(other_root + " was not added"));
  EXPECT_THAT(message, ::testing::HasSubstr("(" + registered + ")"));
  EXPECT_THAT(message, ::testing::HasSubstr("same name"));
  // The list still holds the first folder alone.
  EXPECT_EQ(body_of(repos_list(m_state, {})),
            json::array({{{"repo_id", "app"}, {"root", registered}}}));
}

// Runs each action once on a known id and once on an unknown one, and checks the caches after
// both. A failed action has to clear the same caches as a successful one.
TEST_F(ReposApiTest, EachActionAnswersAndClearsItsCaches) {
  start({{"repos", json::array({repo_row("a"), repo_row("b")})}});
  // The two flags say which caches are expected to be empty after the action.
  struct Case {
    const char* name;
    Answer (*handler)(const AppState&, const Request&);
    std::string_view tool;
    std::string_view action;
    int status;
    bool clears_repos;
    bool clears_status;
  };
  const Case cases[] = {
      {"archive", repos_archive, k_repos, "archive", 200, true, false},
      {"restore", repos_restore, k_repos, "restore", 200, true, false},
      {"reindex", repos_reindex, k_indexer, "trigger", 202, true, true},
      {"embed", repos_embed, k_indexer, "trigger", 202, false, true},
      {"remove", repos_remove, k_repos, "unregister", 200, true, true},
  };
  for (const Case& c : cases) {
    for (const char* id : {"a", "nosuch"}) {
      (void)repos_list(m_state, {});
      // The caches are filled again for each id, since the round before may have cleared them and
      // an empty cache would then prove nothing.
      fill_status_cache();
      // Re-index and embed share the same tool and action, so only the growth of the count belongs
      // to this call.
      const int before = m_runtime->calls(c.tool, c.action);
      const Answer answer = c.handler(m_state, request_with_id(id));
      EXPECT_EQ(m_runtime->calls(c.tool, c.action), before + 1) << c.name;
      if (std::string_view(id) == "a") {
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(body_of(answer), (json{{"ok", true}})) << c.name;
      } else {
        EXPECT_EQ(answer.status, 404) << c.name;
        // The message joins the action's own wording with the runtime's text. Archive, restore and
        // remove use their name as the verb, as in "archive the repository".
        EXPECT_EQ(body_of(answer),
                  (json{{"error", "repo_not_found"},
                        {"message", fmt::format("Lumetra could not {}: Unknown repo_id: nosuch",
                                                c.name == std::string_view("embed")
                                                    ? "start the embedding backfill"
                                                : c.name == std::string_view("reindex")
                                                    ? "re-index the repository"
                                                    : fmt::format("{} the repository", c.name))}}))
            << c.name;
      }
      EXPECT_EQ(repos_cached(), !c.clears_repos) << c.name << " " << id;
      EXPECT_EQ(status_cached(), !c.clears_status) << c.name << " " << id;
    }
  }
  // Right after an embed the list may come from the cache; after a re-index it may not.
  (void)repos_list(m_state, {});
  // The remove above left the cache empty, so the list just fetched is the baseline for the two
  // comparisons below.
  const int lists = list_calls();
  (void)repos_embed(m_state, request_with_id("b"));
  (void)repos_list(m_state, {});
  EXPECT_EQ(list_calls(), lists);
  (void)repos_reindex(m_state, request_with_id("b"));
  (void)repos_list(m_state, {});
  // Exactly one more call: re-indexing cleared the list, and the next request had to fetch it.
  EXPECT_EQ(list_calls(), lists + 1);
}

TEST_F(ReposApiTest, ARemovalThatContinuesIsAnswered202AndKeepsTheListAFallback) {
  start({{"repos", json::array({repo_row("a")})}, {"removal_continues", true}});
  const Answer removing = repos_remove(m_state, request_with_id("a"));
  EXPECT_EQ(removing.status, 202);
  EXPECT_EQ(
      removing.body,
      R"({"message":"Removal is continuing in the background.","ok":true,"status":"removing"})");
  EXPECT_EQ(m_runtime->calls(k_repos, "unregister"), 1);
  (void)repos_list(m_state, {});
  (void)repos_list(m_state, {});
  // Both requests reached the runtime, because the row that is still being removed keeps the list
  // from being fresh.
  EXPECT_EQ(list_calls(), 2);
}

TEST_F(ReposApiTest, ARuntimeThatRefusesWaitMsIsAskedOnceMoreWithoutIt) {
  start({{"repos", json::array({repo_row("a")})}, {"reject_wait_ms", true}});
  const Answer removed = repos_remove(m_state, request_with_id("a"));
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(body_of(removed), (json{{"ok", true}}));
  // The first call was refused for its wait_ms and the second went through, so a retry costs
  // exactly one more call.
  EXPECT_EQ(m_runtime->calls(k_repos, "unregister"), 2);
  EXPECT_EQ(body_of(repos_list(m_state, {})), json::array());
}

TEST_F(ReposApiTest, OnlyARefusalNamingWaitMsIsRetried) {
  // The configured error meets the retry as well, so each case ends in 500 and only the number of
  // calls shows whether there was a retry. The argument has to match whole and in the same case:
  // wait_ms_extra and WAIT_MS are not it.
  const struct {
    std::string message;
    int calls;
  } cases[] = {
      {"Unsupported argument(s): foo, wait_ms", 2},
      {"Unsupported argument(s): wait_ms_extra", 1},
      {"Unsupported argument(s): WAIT_MS", 1},
  };
  for (const auto& c : cases) {
    start({{"repos", json::array({repo_row("a")})},
           {"tool_errors",
            json::array({{{"tool", k_repos}, {"action", "unregister"}, {"message", c.message}}})}});
    const Answer answer = repos_remove(m_state, request_with_id("a"));
    EXPECT_EQ(m_runtime->calls(k_repos, "unregister"), c.calls) << c.message;
    EXPECT_EQ(answer.status, 500) << c.message;
    EXPECT_EQ(body_of(answer),
              (json{{"error", "tool_failed"},
                    {"message", "Lumetra could not remove the repository: " + c.message}}));
    m_runtime->stop();
    std::filesystem::remove(m_runtime->events_file());
  }
}

// Builds the failure as a tool error turned into an Error by to_error(). That origin matters to
// the table below, where a plain Error with the same text is not taken for a refused argument.
Result<json> tool_failure(std::string message) {
  return std::unexpected(
      McpCallError{McpCallError::Tool{-32602, std::move(message), std::nullopt}}.to_error());
}

TEST(RuntimeRejectedArgument, NeedsTheExactPrefixAndAnExactPiece) {
  // The text after the prefix is split at a comma with a space, and one piece has to equal the
  // name. "foo,wait_ms" therefore stays one piece and fails, as does "wait_ms " with its trailing
  // space. A successful result is never a refusal, even with the same words in it.
  const struct {
    Result<json> result;
    bool rejected;
  } cases[] = {
      {tool_failure("Unsupported argument(s): wait_ms"), true},
      {tool_failure("Unsupported argument(s): foo, wait_ms"), true},
      {tool_failure("Unsupported argument(s): wait_ms, foo"), true},
      {tool_failure("Unsupported argument(s): foo,wait_ms"), false},
      {tool_failure("Unsupported argument(s): wait_ms "), false},
      {tool_failure("Unsupported argument(s):wait_ms"), false},
      {tool_failure("unsupported argument(s): wait_ms"), false},
      {tool_failure("Unsupported argument(s): "), false},
      {std::unexpected(Error("Unsupported argument(s): wait_ms")), false},
      {json{{"error", "Unsupported argument(s): wait_ms"}}, false},
  };
  for (const auto& c : cases) {
    // A failed case prints the result or the error text, since the cases have no names.
    EXPECT_EQ(runtime_rejected_argument(c.result, "wait_ms"), c.rejected)
        << (c.result ? c.result->dump() : c.result.error().display());
  }
}

TEST(ListsARemovingRepo, LooksAtStAndStatusStringsOfObjectRows) {
  // Only rows inside an array count. An object with the right status, a bare string and a status
  // that is itself an array are all passed over without an error.
  EXPECT_FALSE(lists_a_removing_repo(json::array()));
  EXPECT_FALSE(lists_a_removing_repo(json{{"status", "removing"}}));
  EXPECT_FALSE(lists_a_removing_repo(json::array({"removing", json{{"status", "ready"}}})));
  EXPECT_FALSE(lists_a_removing_repo(json::array({json{{"status", json::array({"removing"})}}})));
  // The number 1 is no object and is skipped, and the search goes on to the row after it.
  EXPECT_TRUE(lists_a_removing_repo(json::array({1, json{{"st", "removing"}}})));
  EXPECT_TRUE(lists_a_removing_repo(json::array({json{{"status", "removing"}}})));
}

TEST(RepoActionResponse, MapsResults) {
  // The result "removing" becomes the status member, and the runtime's own message is passed on.
  EXPECT_EQ(repo_action_response(json{{"result", "removing"}, {"message", "soon"}}, 200, "x").body,
            R"({"message":"soon","ok":true,"status":"removing"})");
  // A message that is not a string is replaced by the standard sentence.
  EXPECT_EQ(
      repo_action_response(json{{"result", "removing"}, {"message", 3}}, 200, "x").body,
      R"({"message":"Removal is continuing in the background.","ok":true,"status":"removing"})");
  // An error member in an otherwise successful result overrides the 200 passed in and gives 409,
  // with its text as the error.
  const Answer refused = repo_action_response(json{{"error", "repo a is being removed"}}, 200, "x");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(body_of(refused)["error"], "repo a is being removed");
  // For an ordinary result the status passed in is used as it is, and the runtime's result word is
  // not passed on.
  const Answer done = repo_action_response(json{{"result", "archived"}}, 202, "x");
  EXPECT_EQ(done.status, 202);
  EXPECT_EQ(done.body, R"({"ok":true})");
}

} // namespace
} // namespace lumetra::dashboard
