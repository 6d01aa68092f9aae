// The repository endpoints: each forwards one call of the runtime's repository or indexing
// tool through `call_mcp`, keeps the list in `repos_cache` and clears the caches after every
// change, whatever its outcome. No cache lock is held across a runtime call.

#include "common/json_document.hpp"
#include "common/utf8.hpp"
#include "dashboard/handlers.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <system_error>

#include <fmt/format.h>

namespace lumetra::dashboard {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view k_repos_tool = "lumetra_manage_repos";
constexpr std::string_view k_indexer_tool = "lumetra_indexer_control";
constexpr std::string_view k_unsupported = "Unsupported argument(s): ";
constexpr std::string_view k_removal_continues = "Removal is continuing in the background.";
// The header fields that mark an answer from the stored list.
constexpr std::string_view k_stored_at_field = "Lumetra-Stored-At";
constexpr std::string_view k_stored_because_field = "Lumetra-Stored-Because";

void invalidate(const std::shared_ptr<Guarded<CacheEntry>>& cache) {
  const std::scoped_lock lock(cache->mutex);
  cache->value.invalidate();
}

bool is_removing(const json& row, std::string_view member) {
  const auto found = row.find(member);
  return found != row.end() && found->is_string() &&
         found->get_ref<const std::string&>() == "removing";
}

Answer body_rejection(std::string_view reason) {
  return error_answer(400, "invalid_body",
                      fmt::format("Failed to parse the request body as JSON: {}", reason));
}

// The repository id of a checked folder: its last component when that is UTF-8 text, else
// the path exactly as the request gave it.
std::string repo_id_of(const fs::path& folder, const std::string& as_given) {
  const std::string name = folder.filename().native();
  return !name.empty() && utf8::is_valid(name) ? name : as_given;
}

// The folder the runtime has registered under `id`, from its list; none when it cannot say.
std::optional<std::string> registered_root(const AppState& state, const Request& request,
                                           std::string_view id) {
  const Result<json> listed = call_mcp(state, request, k_repos_tool, json{{"action", "list"}});
  if (!listed || !listed->is_object() || !listed->contains("repos") ||
      !listed->at("repos").is_array()) {
    return std::nullopt;
  }
  for (const json& row : listed->at("repos")) {
    if (row.is_object() && row.value("repo_id", json()) == id && row.contains("root") &&
        row.at("root").is_string()) {
      return row.at("root").get<std::string>();
    }
  }
  return std::nullopt;
}

// The runtime kept what it had under the folder's name: 409, naming the folder it holds;
// `already_registered` when that is the folder asked (it is registered, as asked), else
// `name_taken`. Repositories are named after their folders, so a second folder of the same
// name cannot be added while the first is registered.
Answer already_registered(const AppState& state, const Request& request, const std::string& id,
                          const std::string& root) {
  const std::optional<std::string> registered = registered_root(state, request, id);
  if (!registered || *registered == root) {
    return error_answer(409, "already_registered",
                        fmt::format("{} is already registered.", registered.value_or(root)));
  }
  return error_answer(
      409, "name_taken",
      fmt::format("{} was not added: another folder named \u201c{}\u201d is already registered "
                  "({}). Lumetra names each repository after its folder, so two folders of the "
                  "same name cannot both be registered; remove the other one first.",
                  root, id, *registered));
}

} // namespace

bool lists_a_removing_repo(const json& list) {
  if (!list.is_array()) {
    return false;
  }
  for (const json& row : list) {
    if (row.is_object() && (is_removing(row, "st") || is_removing(row, "status"))) {
      return true;
    }
  }
  return false;
}

bool runtime_rejected_argument(const Result<json>& result, std::string_view argument) {
  if (result) {
    return false;
  }
  const auto* cause = result.error().find<service::McpCallError>();
  const auto* tool =
      cause == nullptr ? nullptr : std::get_if<service::McpCallError::Tool>(&cause->value);
  if (tool == nullptr || !std::string_view(tool->message).starts_with(k_unsupported)) {
    return false;
  }
  std::string_view rest = std::string_view(tool->message).substr(k_unsupported.size());
  while (true) {
    const std::size_t comma = rest.find(", ");
    if (rest.substr(0, comma) == argument) {
      return true;
    }
    if (comma == std::string_view::npos) {
      return false;
    }
    rest.remove_prefix(comma + 2);
  }
}

Result<json> repos_action(const AppState& state, const Request& request, std::string_view tool,
                          std::string_view action, const json& extra) {
  json arguments = {{"action", action}, {"repo_id", request.id}};
  for (const auto& [key, value] : extra.items()) {
    arguments[key] = value;
  }
  return call_mcp(state, request, tool, arguments);
}

Answer repo_action_response(const Result<json>& result, int success_status,
                            std::string_view action) {
  if (!result) {
    return mcp_error_response(result.error(), action);
  }
  const json& value = *result;
  if (value.is_object() && value.value("result", json()) == "removing") {
    const auto message = value.find("message");
    return json_answer(json{{"message", message != value.end() && message->is_string()
                                            ? *message
                                            : json(k_removal_continues)},
                            {"ok", true},
                            {"status", "removing"}},
                       202);
  }
  if (auto refused = tool_error_response(value)) {
    return std::move(*refused);
  }
  return json_answer(json{{"ok", true}}, success_status);
}

std::optional<Answer> repos_if_fresh(const AppState& state, const Request& /*request*/) {
  return fresh_answer_of(*state.repos_cache);
}

namespace {

// The row of `id` in a list, as the runtime reported it; none when the list has no such row.
std::optional<json> row_of(const json& list, std::string_view id) {
  if (!list.is_array()) {
    return std::nullopt;
  }
  for (const json& row : list) {
    if (!row.is_object()) {
      continue;
    }
    auto named = row.find("repo_id");
    if (named == row.end() || named->is_null()) {
      named = row.find("id");
    }
    if (named != row.end() && named->is_string() && named->get_ref<const std::string&>() == id) {
      return row;
    }
  }
  return std::nullopt;
}

Answer row_answer(const json& list, std::string_view id) {
  if (auto row = row_of(list, id)) {
    return json_answer(*row);
  }
  return error_answer(404, "repo_not_found",
                      fmt::format("No repository named \u201c{}\u201d is registered.", id));
}

// An answer from the stored list, marked as such: when the list was stored (milliseconds
// since 1970, UTC) and the code of the failure that made it the answer, by which the page
// says how old it is and why.
Answer marked_stored(Answer answer, std::chrono::system_clock::time_point stored_at,
                     const Answer& failure) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::milliseconds>(stored_at.time_since_epoch());
  const auto failed = lumetra::json::parse_document(failure.body);
  answer.fields.emplace_back(k_stored_at_field, std::to_string(since_epoch.count()));
  answer.fields.emplace_back(k_stored_because_field, failed && failed->is_object()
                                                         ? failed->value("error", "")
                                                         : std::string());
  return answer;
}

// Asks the runtime for the list and stores it (only as a fallback while a row is in
// removal, so that every request asks again), then answers `answer_for` of it; when the
// runtime fails, of the stored list, marked, else the error answer with `action`.
Answer answer_from_list(const AppState& state, const Request& request, std::string_view action,
                        const std::function<Answer(const json&)>& answer_for) {
  const Result<json> result = call_mcp(state, request, k_repos_tool, json{{"action", "list"}});
  const std::scoped_lock lock(state.repos_cache->mutex);
  CacheEntry& cache = state.repos_cache->value;
  if (!result) {
    Answer failure = mcp_error_response(result.error(), action);
    if (auto stale = cache.stale()) {
      return marked_stored(answer_for(*stale), *cache.stored_at(), failure);
    }
    return failure;
  }
  const auto repos = result->is_object() ? result->find("repos") : result->end();
  json list = result->is_object() && repos != result->end() ? *repos : json::array();
  if (lists_a_removing_repo(list)) {
    cache.set_fallback_only(list);
  } else {
    cache.set(list);
  }
  return answer_for(list);
}

} // namespace

Answer repos_list(const AppState& state, const Request& request) {
  if (auto fresh = repos_if_fresh(state, request)) {
    return *std::move(fresh);
  }
  return answer_from_list(state, request, "list your repositories",
                          [](const json& list) { return json_answer(list); });
}

std::optional<Answer> repo_if_fresh(const AppState& state, const Request& request) {
  const std::scoped_lock lock(state.repos_cache->mutex);
  const std::optional<json> list = state.repos_cache->value.fresh();
  if (!list) {
    return std::nullopt;
  }
  return row_answer(*list, request.id);
}

Answer repos_get(const AppState& state, const Request& request) {
  if (auto fresh = repo_if_fresh(state, request)) {
    return *std::move(fresh);
  }
  return answer_from_list(state, request, "look up the repository",
                          [&](const json& list) { return row_answer(list, request.id); });
}

Answer repos_add(const AppState& state, const Request& request) {
  const auto parsed = lumetra::json::parse_document(request.body);
  if (!parsed) {
    return body_rejection(fmt::format("the body is not valid JSON ({})", parsed.error().message()));
  }
  const json& body = *parsed;
  const auto member = body.is_object() ? body.find("path") : body.end();
  if (!body.is_object() || member == body.end() || !member->is_string()) {
    return path_required_answer();
  }
  const std::string& as_given = member->get_ref<const std::string&>();
  if (names_network_location(as_given)) {
    return network_path_answer();
  }
  const fs::path folder = canonical_or_same(fs::path(as_given));
  const auto [exists, directory] = path_info_for(folder);
  if (!exists) {
    return error_answer(400, "path_not_found",
                        fmt::format("No such folder: {}", path_text(folder)));
  }
  if (!directory) {
    return error_answer(400, "not_a_directory", "Lumetra indexes folders \u2014 that is a file.");
  }
  const std::string id = repo_id_of(folder, as_given);
  const std::string root = path_text(folder);
  const Result<json> result = call_mcp(
      state, request, k_repos_tool, json{{"action", "register"}, {"repo_id", id}, {"root", root}});
  invalidate(state.repos_cache);
  if (!result) {
    return mcp_error_response(result.error(), "register the repository");
  }
  if (auto refused = tool_error_response(*result)) {
    return std::move(*refused);
  }
  if (result->is_object() && result->value("result", json()) == "already_registered") {
    return already_registered(state, request, id, root);
  }
  return json_answer(*result, 201);
}

Answer repos_archive(const AppState& state, const Request& request) {
  const Result<json> result = repos_action(state, request, k_repos_tool, "archive", json::object());
  invalidate(state.repos_cache);
  return repo_action_response(result, 200, "archive the repository");
}

Answer repos_restore(const AppState& state, const Request& request) {
  const Result<json> result = repos_action(state, request, k_repos_tool, "restore", json::object());
  invalidate(state.repos_cache);
  return repo_action_response(result, 200, "restore the repository");
}

Answer repos_remove(const AppState& state, const Request& request) {
  Result<json> result =
      repos_action(state, request, k_repos_tool, "unregister", json{{"wait_ms", 3000}});
  if (runtime_rejected_argument(result, "wait_ms")) {
    result = repos_action(state, request, k_repos_tool, "unregister", json::object());
  }
  invalidate(state.repos_cache);
  invalidate(state.status_cache);
  return repo_action_response(result, 200, "remove the repository");
}

Answer repos_reindex(const AppState& state, const Request& request) {
  const Result<json> result =
      repos_action(state, request, k_indexer_tool, "trigger", json::object());
  invalidate(state.repos_cache);
  invalidate(state.status_cache);
  return repo_action_response(result, 202, "re-index the repository");
}

Answer repos_embed(const AppState& state, const Request& request) {
  const Result<json> result =
      repos_action(state, request, k_indexer_tool, "trigger", json{{"mode", "deep_dive_1"}});
  invalidate(state.status_cache);
  return repo_action_response(result, 202, "start the embedding backfill");
}

} // namespace lumetra::dashboard
