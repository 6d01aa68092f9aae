/*
 * Turns each repository command into a call of a runtime tool and a short printed report. Requests
 * go through `call_tool`, which reduces a JSON-RPC error and an answer object with an "error"
 * member to one plain error, so a command prints its success line only after both checks have
 * passed. List answers become `Repo` rows that are printed, returned or searched for an id. Text
 * from the runtime is made printable on its way to the terminal, while returned rows and ids keep
 * the runtime's own spelling. No state is kept here between calls; the session lives in the client
 * passed in.
 */
#include "service/repos.hpp"

#include "common/display_text.hpp"
#include "common/product.hpp"
#include "common/utf8.hpp"
#include "platform/fs.hpp"
#include "service/mcp_answer.hpp"

#include <fmt/format.h>

#include <filesystem>

namespace lumetra::service::repos {

using platform::terminal::Reporter;

namespace {

using nlohmann::json;

constexpr std::string_view k_manage = "lumetra_manage_repos";
constexpr std::string_view k_indexer = "lumetra_indexer_control";

// The text of member `key` of an object, or none.
std::optional<std::string> text_member(const json& object, std::string_view key) {
  // `find` gives `end()` on a value that is not an object, so such a value yields none here
  // instead of throwing.
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) {
    return std::nullopt;
  }
  return found->get<std::string>();
}

// The text of the first of two members that is present (text or not), else empty.
std::string first_present_text(const json& object, std::string_view first,
                               std::string_view second) {
  // Presence alone picks the key: {"root": 5, "path": "/a"} selects "root", which is not text, and
  // the result is empty rather than "/a".
  const std::string_view key = object.contains(first) ? first : second;
  return text_member(object, key).value_or("");
}

// A tool answer that reports its own failure: the message beside "error", else the error
// itself when it is a text, else the error as compact JSON.
std::optional<Error> answer_error(const json& value) {
  // The mere presence of "error" marks a failure, even when its value is null. The check also
  // guards the `[]` below, which on a const object needs an existing key.
  if (!value.is_object() || !value.contains("error")) {
    return std::nullopt;
  }
  if (auto message = text_member(value, "message")) {
    return Error(mcp_answer::printable(*message));
  }
  const json& error = value["error"];
  if (error.is_string()) {
    return Error(mcp_answer::printable(error.get<std::string>()));
  }
  // The `replace` handler substitutes bytes that are not UTF-8; the default handler would throw on
  // them.
  return Error(error.dump(-1, ' ', false, json::error_handler_t::replace));
}

json with_id(std::string_view action, std::string_view repo_id) {
  return json{{"action", action}, {"repo_id", repo_id}};
}

void print_line(const Reporter& out, std::string_view line) {
  out.out(fmt::format("{}\n", line));
}

// A removal under way outranks the lifecycle: status "removing" with lifecycle "active" shows
// "removing". The texts are coloured as given, so the row must already be escaped.
std::string state_cell(const Repo& repo, const platform::terminal::Palette& palette) {
  if (repo.status == "removing") {
    return palette.yellow("removing");
  }
  if (repo.lifecycle == "active") {
    return palette.green("active");
  }
  return palette.yellow(repo.lifecycle);
}

// Prints row fields without escaping them; the caller must pass rows built from an escaped answer,
// as `list` does.
void print_list(const std::vector<Repo>& repos, const Reporter& out) {
  const platform::terminal::Palette& p = out.palette;
  if (repos.empty()) {
    print_line(out, fmt::format("  {}", p.dim("No repositories registered.")));
    print_line(out,
               fmt::format("  Run {} to register one.",
                           p.cyan(fmt::format("{} repos add <path>", product::k_program_name))));
    return;
  }
  print_line(out, fmt::format("  {}", p.bold(fmt::format("Repositories ({}):", repos.size()))));
  for (const Repo& repo : repos) {
    print_line(out,
               fmt::format("    {}  {}  {}  {}", p.cyan(repo.repo_id), state_cell(repo, p),
                           p.dim(fmt::format("{} chunks", repo.chunk_count)), p.dim(repo.root)));
  }
}

// An id as a line shows it: from the runtime or as typed, it may hold control characters.
std::string shown_id(std::string_view repo_id, const Reporter& out) {
  // Escaping comes before colouring, otherwise the colour codes themselves would be escaped.
  return out.palette.cyan(escaped_for_display(repo_id));
}

void print_done(const Reporter& out, std::string_view what, std::string_view repo_id,
                std::string_view tail = "") {
  print_line(out, fmt::format("  {} {}: {}{}", out.palette.green("✔"), what, shown_id(repo_id, out),
                              tail));
}

// The rows of a list answer.
std::vector<Repo> repos_of(const json& value) {
  std::vector<Repo> repos;
  if (value.is_object() && value.contains("repos") && value["repos"].is_array()) {
    for (const json& element : value["repos"]) {
      // An element that is not an object still adds a row, with an empty id and lifecycle
      // "active", so the row count equals the array's length.
      repos.push_back(repo_from_json(element));
    }
  }
  return repos;
}

// Returns the whole answer rather than rows, because `list` needs it both escaped and as received.
Result<json> fetch_list(McpClient& client) {
  return call_tool(client, k_manage, json{{"action", "list"}, {"wait_for_ready_ms", 0}});
}

} // namespace

Repo repo_from_json(const json& element) {
  Repo repo;
  if (!element.is_object()) {
    return repo;
  }
  repo.repo_id = text_member(element, "repo_id").value_or("");
  repo.lifecycle = text_member(element, "lifecycle").value_or("active");
  repo.root = first_present_text(element, "root", "path");
  repo.status = first_present_text(element, "st", "status");
  // Only an unsigned integer counts: 12 in parsed text is taken, while -1, 12.0 or "12" leave the
  // count at 0. A JSON value built in C++ from a signed `int` is not unsigned either.
  if (const auto chunks = element.find("chunk_count");
      chunks != element.end() && chunks->is_number_unsigned()) {
    repo.chunk_count = chunks->get<std::uint64_t>();
  }
  return repo;
}

Result<json> call_tool(McpClient& client, std::string_view tool, const json& arguments) {
  Result<json> value = client.call(tool, arguments);
  if (!value) {
    const auto* cause = value.error().find<McpCallError>();
    if (cause != nullptr) {
      if (const auto* tool_error = std::get_if<McpCallError::Tool>(&cause->value)) {
        // Shows the detail alone when there is one, else the message; the error code is dropped,
        // and so is the `McpCallError` cause.
        return fail(mcp_answer::printable(tool_error->detail.value_or(tool_error->message)));
      }
    }
    // Handing back the same result keeps its cause, so callers can still find Unreachable or
    // Timeout in it.
    return value;
  }
  // A call that succeeded at the protocol level can still carry a failure in its answer, so this
  // check follows the one above.
  if (std::optional<Error> error = answer_error(*value)) {
    return fail(std::move(*error));
  }
  return value;
}

Result<std::vector<Repo>> fetch_repos(McpClient& client) {
  return repos_of(LUMETRA_TRY(fetch_list(client)));
}

Result<std::vector<Repo>> list(McpClient& client, const Reporter& out) {
  const json value = LUMETRA_TRY(fetch_list(client));
  // The table is made from the escaped answer, so every field it shows is safe.
  print_list(repos_of(escaped_json_for_display(value)), out);
  // Rows are built again from the unescaped answer, so that a returned id still matches the
  // runtime's when it is sent back.
  return repos_of(value);
}

Result<std::string> add(McpClient& client, std::string_view path, const Reporter& out) {
  const Result<std::filesystem::path> resolved = platform::canonical_path(std::string(path));
  if (!resolved) {
    return fail(fmt::format("Path does not exist: {}", path));
  }
  const std::string last = resolved->filename().string();
  // The folder's name is the proposed id: "/srv/demo" gives "demo". The root "/" has an empty file
  // name, so there the path as typed is used, as it is for a name that is not valid UTF-8.
  std::string repo_id = !last.empty() && utf8::is_valid(last) ? last : std::string(path);
  const std::string root = utf8::decode_lossy(resolved->string());
  const json answer = LUMETRA_TRY(call_tool(
      client, k_manage,
      json{
          {"action", "register"}, {"repo_id", repo_id}, {"root", root}, {"wait_for_ready_ms", 0}}));
  if (answer.is_object()) {
    // The runtime has the last word on the id; without a text "repo_id" in the answer the proposed
    // one stands. The result is both printed and returned.
    if (auto taken = text_member(answer, "repo_id")) {
      repo_id = std::move(*taken);
    }
  }
  print_done(out, "Registered repository", repo_id);
  print_line(out,
             fmt::format("  {} Use {} to track progress.",
                         out.palette.dim("Indexing is running in the background."),
                         out.palette.cyan(fmt::format("{} repos list", product::k_program_name))));
  return repo_id;
}

Status remove(McpClient& client, std::string_view repo_id, const Reporter& out) {
  const json answer = LUMETRA_TRY(call_tool(client, k_manage, with_id("unregister", repo_id)));
  // Only the exact text "removing" means unfinished work; a missing or different "result" is
  // reported as removed. Both outcomes return success.
  if (answer.is_object() && text_member(answer, "result") == "removing") {
    print_line(out, fmt::format("  {} Removal of {} is continuing in the background.",
                                out.palette.yellow("…"), shown_id(repo_id, out)));
    print_line(out, fmt::format("  {}", out.palette.dim("It stays listed as removing until its "
                                                        "data is gone; check with `repos list`.")));
    return {};
  }
  print_done(out, "Repository removed", repo_id);
  return {};
}

Status archive(McpClient& client, std::string_view repo_id, const Reporter& out) {
  const std::vector<Repo> repos = LUMETRA_TRY(fetch_repos(client));
  // Compares against unescaped ids, so the caller must pass the id exactly as the runtime holds
  // it. A failed list fetch has already ended the command, before any archive request.
  const bool listed =
      std::ranges::any_of(repos, [&](const Repo& r) { return r.repo_id == repo_id; });
  if (!listed) {
    return fail(fmt::format("Repository not found: {}", repo_id));
  }
  (void)LUMETRA_TRY(call_tool(client, k_manage, with_id("archive", repo_id)));
  print_done(out, "Repository archived", repo_id);
  return {};
}

// Unlike `archive`, sends the id without looking it up first, so an unknown id is left to the
// runtime's answer.
Status restore(McpClient& client, std::string_view repo_id, const Reporter& out) {
  (void)LUMETRA_TRY(call_tool(client, k_manage, with_id("restore", repo_id)));
  print_done(out, "Repository restored", repo_id,
             fmt::format(". {}", out.palette.dim("Indexing will resume in the background.")));
  return {};
}

// Success means the runtime answered the trigger without an error; the command does not wait for
// the indexing to finish.
Status reindex(McpClient& client, std::string_view repo_id, const Reporter& out) {
  (void)LUMETRA_TRY(call_tool(client, k_indexer, with_id("trigger", repo_id)));
  print_done(out, "Re-index started for", repo_id);
  return {};
}

} // namespace lumetra::service::repos
