// GET /api/path-info and the path rules every handler that takes a path from a request
// shares: the form decoding of the query, the refusal of network locations, the canonical
// form and the metadata test.

#include "common/utf8.hpp"
#include "dashboard/handlers.hpp"
#include "platform/fs.hpp"

#include <system_error>

namespace lumetra::dashboard {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// One name or value of an HTML form: "+" is a blank, "%XY" the byte XY (a "%" without two
// hex digits stays as it is), and bytes that are not UTF-8 become U+FFFD.
std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return utf8::decode_lossy(bytes);
}

bool is_separator(char c) {
  return c == '/' || c == fs::path::preferred_separator;
}

Answer query_rejection(std::string_view reason) {
  return error_answer(400, "invalid_query",
                      std::string("Failed to deserialize query string: ").append(reason));
}

} // namespace

Result<PathInfoQuery> decode_path_info_query(std::string_view query) {
  PathInfoQuery decoded;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) {
      continue;
    }
    const std::size_t eq = pair.find('=');
    if (form_decode(pair.substr(0, eq)) != "path") {
      continue;
    }
    if (decoded.path) {
      return fail("duplicate field `path`");
    }
    decoded.path = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
  }
  return decoded;
}

bool names_network_location(std::string_view path) {
  return path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]);
}

Answer path_required_answer() {
  return error_answer(400, "path_required", "Give the path of a folder on this computer.");
}

Answer network_path_answer() {
  return error_answer(400, "network_path",
                      "Lumetra works with folders on this computer only, not network locations.");
}

bool holds_nul(std::string_view path) {
  return path.find('\0') != std::string_view::npos;
}

fs::path canonical_or_same(const fs::path& path) {
  // The system would read such a path only up to its NUL: a folder it does not name.
  if (holds_nul(path.native())) {
    return path;
  }
  auto canonical = platform::canonical_path(path);
  if (!canonical) {
    return path;
  }
  return std::move(*canonical);
}

std::pair<bool, bool> path_info_for(const fs::path& path) {
  if (holds_nul(path.native())) {
    return {false, false};
  }
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  const bool exists = !ec && status.type() != fs::file_type::not_found;
  return {exists, exists && status.type() == fs::file_type::directory};
}

Answer path_info(const AppState& /*state*/, const Request& request) {
  auto query = decode_path_info_query(request.query);
  if (!query) {
    return query_rejection(query.error().message());
  }
  if (!query->path || query->path->empty() || holds_nul(*query->path)) {
    return path_required_answer();
  }
  if (names_network_location(*query->path)) {
    return network_path_answer();
  }
  const fs::path examined = canonical_or_same(fs::path(*query->path));
  const auto [exists, directory] = path_info_for(examined);
  return json_answer(
      json{{"directory", directory}, {"exists", exists}, {"path", path_text(examined)}});
}

} // namespace lumetra::dashboard
