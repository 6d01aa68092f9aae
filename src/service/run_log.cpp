#include "service/run_log.hpp"

#include "common/display_text.hpp"
#include "common/product.hpp"
#include "common/strings.hpp"
#include "platform/fs.hpp"
#include "service/supervisor.hpp"

#include <array>
#include <functional>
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

// The last line of the log's tail after `offset` that `pick` gives a text for.
std::optional<std::string>
last_picked(const std::filesystem::path& log, std::uint64_t offset,
            const std::function<std::optional<std::string_view>(std::string_view)>& pick) {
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
    if (const auto text = pick(line)) {
      last = text;
    }
  }
  if (!last) {
    return std::nullopt;
  }
  return escaped_for_display(*last);
}

// The supervision's notice of its end, "<name> service ended: <cause>.": its cause, an empty
// one for the end that a stop asked for.
std::optional<std::string_view> end_cause(std::string_view line) {
  const std::string prefix = fmt::format("{} service ended: ", product::k_display_name);
  if (!line.starts_with(prefix)) {
    return std::nullopt;
  }
  std::string_view cause = line.substr(prefix.size());
  if (cause.ends_with('.')) {
    cause.remove_suffix(1);
  }
  return cause == supervisor::k_stop_cause ? std::string_view() : cause;
}

} // namespace

std::uint64_t log_size(const std::filesystem::path& log) {
  std::error_code ignored;
  const auto size = std::filesystem::file_size(log, ignored);
  return ignored ? 0 : size;
}

std::optional<std::string> last_error_line(const std::filesystem::path& log, std::uint64_t offset) {
  return last_picked(log, offset, error_message);
}

std::optional<std::string> last_service_end(const std::filesystem::path& log) {
  auto last = last_picked(log, 0, [](std::string_view line) {
    const auto cause = end_cause(line);
    return cause ? cause : error_message(line);
  });
  if (!last || last->empty()) {
    return std::nullopt;
  }
  return last;
}

} // namespace lumetra::service
