#pragma once
// The repository commands: each calls one of the runtime's MCP tools through the client and
// prints its own short report on standard output.

#include "common/error.hpp"
#include "service/mcp_client.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra::service::repos {

// One repository as the runtime's list reports it.
struct Repo {
  std::string repo_id;
  std::string lifecycle = "active";
  std::string root;
  std::string status;
  std::uint64_t chunk_count = 0;
};

[[nodiscard]] Result<std::vector<Repo>> list(McpClient& client);
// The id of the registered repository.
[[nodiscard]] Result<std::string> add(McpClient& client, std::string_view path);
[[nodiscard]] Status remove(McpClient& client, std::string_view repo_id);
[[nodiscard]] Status archive(McpClient& client, std::string_view repo_id);
[[nodiscard]] Status restore(McpClient& client, std::string_view repo_id);
[[nodiscard]] Status reindex(McpClient& client, std::string_view repo_id);

} // namespace lumetra::service::repos
