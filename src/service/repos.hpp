#pragma once
// The repository commands: each calls one of the runtime's MCP tools (`lumetra_manage_repos`,
// `lumetra_indexer_control`) through the client and prints its own short report, indented
// by two spaces, on `out.out`, coloured by `out.palette`.
//
// Failures: the client's Unreachable and Timeout errors pass through unchanged; the
// runtime's JSON-RPC error becomes a plain error showing its detail, else its message; an
// answer object holding an "error" member fails with its message (see `call_tool`).

#include "common/error.hpp"
#include "platform/reporter.hpp"
#include "service/mcp_client.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumetra::service::repos {

// One repository as the runtime's list reports it.
struct Repo {
  std::string repo_id;
  std::string lifecycle = "active";
  std::string root;
  std::string status;
  std::uint64_t chunk_count = 0;
  bool operator==(const Repo&) const = default;
};

// One element of the runtime's list; a missing member or one of another type takes the
// default ("root" before "path", "st" before "status": the first one present decides).
[[nodiscard]] Repo repo_from_json(const nlohmann::json& element);

// Calls `tool` and returns its value, with the runtime's errors mapped as described above.
[[nodiscard]] Result<nlohmann::json> call_tool(McpClient& client, std::string_view tool,
                                               const nlohmann::json& arguments);
[[nodiscard]] Result<std::vector<Repo>> fetch_repos(McpClient& client);

[[nodiscard]] Result<std::vector<Repo>> list(McpClient& client,
                                             const platform::terminal::Reporter& out);
// Registers the folder at `path` (resolved through the file system); the id the runtime
// took. Fails with "Path does not exist: {}" when the path does not resolve.
[[nodiscard]] Result<std::string> add(McpClient& client, std::string_view path,
                                      const platform::terminal::Reporter& out);
[[nodiscard]] Status remove(McpClient& client, std::string_view repo_id,
                            const platform::terminal::Reporter& out);
// Fails with "Repository not found: {}" when the list holds no such id (exact match).
[[nodiscard]] Status archive(McpClient& client, std::string_view repo_id,
                             const platform::terminal::Reporter& out);
[[nodiscard]] Status restore(McpClient& client, std::string_view repo_id,
                             const platform::terminal::Reporter& out);
[[nodiscard]] Status reindex(McpClient& client, std::string_view repo_id,
                             const platform::terminal::Reporter& out);

} // namespace lumetra::service::repos
