#include "service/run_log.hpp"

#include "common/display_text.hpp"
#include "common/product.hpp"
#include "common/strings.hpp"
#include "platform/fs.hpp"

#include <array>
#include <system_error>

#include <fmt/format.h>

namespace lumetra::service {
namespace {

// The end of a run's log that is searched for its last error line.
constexpr std::uint64_t k_log_tail_bytes = 64 * 1024;

// The notices that this program writes in its error form: the lines that say what it does,
// not what failed.
constexpr std::array<std::string_view, 1> k_notices = {"dashboard running at "};

// The message of an error line (what follows "lumetra-mcp: "); none for any other line. The
// one answer to what an error line is.
std::optional<std::string_view> error_message(std::string_view line) {
  const std::string prefix = fmt::format("{}: ", product::k_program_name);
  if (!line.starts_with(prefix)) {
    return std::nullopt;
  }
  const std::string_view message = line.substr(prefix.size());
  for (const std::string_view notice : k_notices) {
    if (message.starts_with(notice)) {
      return std::nullopt;
    }
  }
  return message;
}

} // namespace

std::uint64_t log_size(const std::filesystem::path& log) {
  std::error_code ignored;
  const auto size = std::filesystem::file_size(log, ignored);
  return ignored ? 0 : size;
}

std::optional<std::string> last_error_line(const std::filesystem::path& log, std::uint64_t offset) {
  const auto tail = platform::read_file_tail(log, offset, k_log_tail_bytes);
  if (!tail) {
    return std::nullopt;
  }
  std::optional<std::string_view> last;
  std::string_view rest = *tail;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = strings::trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (const auto message = error_message(line)) {
      last = message;
    }
  }
  if (!last) {
    return std::nullopt;
  }
  return escaped_for_display(*last);
}

} // namespace lumetra::service
