#pragma once
// What a detached run of this program (the service, the dashboard) wrote to its error log,
// read back by the command that started it to tell why the run did not come up.
//
// An error line is a line in this program's error form, "lumetra-mcp: <message>": the form
// in which a process of this program writes the error it ends with. Progress and notices
// (a download under way, a lock waited for, the dashboard's running line) and whatever the
// runtime writes in its own words are no errors, and are never quoted as a cause.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace lumetra::service {

// The size of `log` now (0 when it cannot be read): what a run started next writes comes
// after it.
[[nodiscard]] std::uint64_t log_size(const std::filesystem::path& log);

// The message of the last error line that a run wrote to `log` after `offset`, escaped for
// display; none when it wrote none there (or the log cannot be read).
[[nodiscard]] std::optional<std::string> last_error_line(const std::filesystem::path& log,
                                                         std::uint64_t offset);

// How the service whose error log is `log` last ended, escaped for display: the cause of the
// supervision's end ("the runtime ended (exit code: 1) 6 times within 60 seconds") or the
// error it ended with, whichever it wrote last; none when it last ended because a stop was
// asked for, or the log tells nothing of an end.
[[nodiscard]] std::optional<std::string> last_service_end(const std::filesystem::path& log);

} // namespace lumetra::service
