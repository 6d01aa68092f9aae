// Stand-ins until the repository commands are built; deleted whole when they arrive.

#include "service/repos.hpp"

#include "common/not_built.hpp"

#include <fmt/format.h>

namespace lumetra::service::repos {
namespace {

// Answers each repository operation with an error built by `fail_not_built` from the operation's
// name under "repos::" and a detail text. The client is only asked for its port, and the path or
// id is only quoted.
std::unexpected<Error> not_built(std::string_view operation, const McpClient& client,
                                 std::string_view value = {}) {
  // The value brings its own separator, so an empty one leaves no stray comma: on port 4000, `add`
  // with "/a" gives "path: /a, port: 4000" and `list` gives "port: 4000".
  const std::string shown = value.empty() ? "" : fmt::format("{}, ", value);
  return fail_not_built(fmt::format("repos::{}", operation),
                        fmt::format("{}port: {}", shown, client.port()));
}

} // namespace

Result<std::vector<Repo>> list(McpClient& client) {
  return not_built("list", client);
}

Result<std::string> add(McpClient& client, std::string_view path) {
  return not_built("add", client, fmt::format("path: {}", path));
}

Status remove(McpClient& client, std::string_view repo_id) {
  return not_built("remove", client, fmt::format("repo_id: {}", repo_id));
}

Status archive(McpClient& client, std::string_view repo_id) {
  return not_built("archive", client, fmt::format("repo_id: {}", repo_id));
}

Status restore(McpClient& client, std::string_view repo_id) {
  return not_built("restore", client, fmt::format("repo_id: {}", repo_id));
}

Status reindex(McpClient& client, std::string_view repo_id) {
  return not_built("reindex", client, fmt::format("repo_id: {}", repo_id));
}

} // namespace lumetra::service::repos
