#pragma once
// The autostart of the service at login: register it, remove it and report it.
//
// Here the autostart is a systemd user unit, `lumetra-mcp.service`, in the user's unit folder
// (`$XDG_CONFIG_HOME/systemd/user` when that variable holds an absolute path, else
// `<home>/.config/systemd/user`). It is a oneshot unit that runs `"<exe>" start --port <p>`
// once when the user's service manager starts at login, with the install folder it was
// registered for in LUMETRA_MCP_INSTALL_DIR (the login's environment has none of the shell's),
// and stays active afterwards so that the detached service it started keeps running;
// `[Install]` puts it under `default.target`.
//
// Changes go through a runner: `enable` writes the unit file (atomically) and has the runner
// run `systemctl --user enable lumetra-mcp.service`; `disable` has it run `systemctl --user
// disable lumetra-mcp.service` and then removes the unit file. Each calls the runner once or
// not at all. The status is read from the unit's enablement on disk, the link that `enable`
// leaves in `default.target.wants`, so it answers at once even where no user service manager
// runs. Nothing is locked; two concurrent enables end with the unit of whichever wrote last.

#include "common/error.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra::service::service_os {

// The kind of autostart mechanism.
enum class AutostartKind { Launchd, Systemd, Schtasks, Unknown };

// What `autostart_status` reports.
struct AutostartStatus {
  std::string name;            // always "lumetra-mcp"
  std::optional<bool> enabled; // none: the state could not be found out
  AutostartKind kind = AutostartKind::Unknown;
  std::optional<std::uint16_t> port; // the port the unit starts the service on, when it reads
  bool operator==(const AutostartStatus&) const = default;
};

// What the autostart runs: `executable` with `start --port <port>` for the install folder
// `install_dir` (absolute).
struct UnitCommand {
  std::filesystem::path executable;
  std::uint16_t port = 0;
  std::filesystem::path install_dir;
};
// The command of this install: the running program, `port`, and the install folder in force
// (`default_install_dir`, made absolute). Errors: "failed to resolve launcher executable path"
// with its cause.
[[nodiscard]] Result<UnitCommand> unit_command_here(std::uint16_t port);

// "Launchd", "Systemd", "Schtasks" or "Unknown".
[[nodiscard]] std::string_view autostart_kind_name(AutostartKind kind);

// The autostart's name, the product id.
inline constexpr std::string_view k_autostart_name = "lumetra-mcp";
// The systemd unit's file name.
inline constexpr std::string_view k_unit_name = "lumetra-mcp.service";

// Runs one command line (program first, then its arguments) and gives the text it wrote to
// standard output, or an error.
using Runner = std::function<Result<std::string>(const std::vector<std::string>& words)>;

// The user's systemd unit folder for `home`: `$XDG_CONFIG_HOME/systemd/user` when that variable
// is set to an absolute path, else `<home>/.config/systemd/user`. None when the folder would be
// relative (`home` not absolute and no absolute XDG_CONFIG_HOME).
[[nodiscard]] std::optional<std::filesystem::path> unit_dir(const std::filesystem::path& home);

// The text of the unit that runs `command`. The path is written in double quotes with
// systemd's escapes: `%` as `%%` always; a path that systemd would not run as the unit's
// program (one holding `"`, `'`, `\` or `$`, or ending in a space) is handed as an argument to
// `/bin/sh`, which starts it, and there `\` and `"` are escaped with a backslash and `$` is
// written `$$`. The install folder is one `Environment=` assignment in double quotes, `\` and
// `"` escaped with a backslash and `%` as `%%`. Errors: a path that is relative, holds a line
// break or another control character, or is not valid UTF-8, which a unit cannot carry.
[[nodiscard]] Result<std::string> unit_text(const UnitCommand& command);

// Name `lumetra-mcp`, kind `Systemd`, `enabled`: true when the unit's link in
// `default.target.wants` leads to a file, false when there is none (or it leads nowhere),
// none when the unit folder is unknown or cannot be examined; and the port on the unit's
// command line. Never fails; runs nothing.
[[nodiscard]] AutostartStatus autostart_status(const std::filesystem::path& home);

// Writes the unit for `command` (replacing an earlier one) and has `runner` enable it. Errors:
// those of `unit_text`; "cannot find the systemd user unit folder: ..."; a failure to write the
// unit ("failed to write <path>" with its cause); the runner's error, unchanged (the unit file then
// stays, not enabled). Never reports that a unit existed.
[[nodiscard]] Status enable(const std::filesystem::path& home, const UnitCommand& command,
                            const Runner& runner);

// Removes the autostart: false, without running anything, when neither the unit file nor its
// link exists; otherwise has `runner` disable the unit, removes the unit file and gives true.
// Errors: the runner's, unchanged (the unit file then stays); "failed to remove <path>".
[[nodiscard]] Result<bool> disable(const std::filesystem::path& home, const Runner& runner);

// Runs the words' program (found on PATH when it names no folder) with the rest as its
// arguments, standard input empty, both outputs captured, and waits without a time limit.
// Both outputs are decoded as UTF-8 with every ill-formed sequence replaced by U+FFFD and
// trimmed. Exit code 0 gives the standard output. Errors, where the command is the words
// joined by single spaces: "no autostart command to run" for no words; "failed to run
// `<command>`: <OS error>" when the program cannot be started; "`<command>` failed: <detail>"
// for any other end, the detail being the standard error and the standard output, the empty
// ones left out, joined by a line feed, or "unknown error" when both are empty.
[[nodiscard]] Result<std::string> real_runner(const std::vector<std::string>& words);

// The user's home folder: the platform's one rule (platform::home_dir).
[[nodiscard]] std::filesystem::path default_home_dir();

} // namespace lumetra::service::service_os
