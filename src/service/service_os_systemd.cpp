// The autostart as a systemd user unit: its folder, its text, and enabling, disabling and
// reporting it.
#include "service/service_os.hpp"

#include "common/product.hpp"
#include "common/utf8.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/temp_file.hpp"
#include "service/service_files.hpp"

#include <charconv>
#include <system_error>

#include <fmt/format.h>

namespace lumetra::service::service_os {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_wants_dir = "default.target.wants";

// The words that run the unit's commands.
std::vector<std::string> systemctl_words(std::string_view verb) {
  return {"systemctl", "--user", std::string(verb), std::string(k_unit_name)};
}

// A path for a message: quoted, with control characters escaped and ill-formed UTF-8 replaced.
std::string shown(const fs::path& path) {
  return fmt::format("{:?}", utf8::decode_lossy(path.native()));
}

bool has_control_character(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      return true;
    }
  }
  return false;
}

// A path can be the unit's program when systemd takes it as it is written: systemd refuses an
// executable path holding a quote, an apostrophe or a backslash however it is escaped, does
// not expand `$` in it (so `$$` would stay doubled), and in newer versions fails to start a
// program whose name ends in a space.
bool is_direct_program(std::string_view path) {
  if (path.find_first_of("\"'\\$") != std::string_view::npos) {
    return false;
  }
  return !path.empty() && path.back() != ' ';
}

// One word in double quotes, as systemd unquotes a command line: `%` starts a specifier, and
// in an argument `$` starts a variable, `\` an escape and `"` ends the word.
std::string quoted_word(std::string_view text) {
  std::string word = "\"";
  for (const char c : text) {
    switch (c) {
    case '%':
      word += "%%";
      break;
    case '$':
      word += "$$";
      break;
    case '\\':
    case '"':
      word += '\\';
      word += c;
      break;
    default:
      word += c;
    }
  }
  word += '"';
  return word;
}

// The executable and the install folder: each absolute, printable and valid UTF-8.
Status check_path(const fs::path& path, std::string_view what) {
  const std::string& text = path.native();
  if (!path.is_absolute()) {
    return fail(fmt::format("cannot register autostart for {}{}: the path is not absolute", what,
                            shown(path)));
  }
  if (has_control_character(text)) {
    return fail(fmt::format("cannot register autostart for {}{}: the path holds a line break or "
                            "another control character, which a systemd unit cannot carry",
                            what, shown(path)));
  }
  if (!utf8::is_valid(text)) {
    return fail(fmt::format("cannot register autostart for {}{}: the path is not valid UTF-8, "
                            "which a systemd unit cannot carry",
                            what, shown(path)));
  }
  return {};
}

// The install folder as one `Environment=` assignment: inside double quotes systemd takes
// `\` and `\"` as escapes and `%` as a specifier; `$` is not expanded there.
std::string environment_line(const fs::path& install_dir) {
  std::string value = fmt::format("{}=", k_install_dir_env);
  for (const char c : install_dir.native()) {
    switch (c) {
    case '%':
      value += "%%";
      break;
    case '\\':
    case '"':
      value += '\\';
      value += c;
      break;
    default:
      value += c;
    }
  }
  return fmt::format("Environment=\"{}\"", value);
}

// The port after the last `--port` of the unit's `ExecStart=` line: none when the unit has no
// such line or the word after it is no port.
std::optional<std::uint16_t> unit_port(std::string_view text) {
  constexpr std::string_view k_exec = "ExecStart=";
  constexpr std::string_view k_flag = " --port ";
  std::optional<std::uint16_t> port;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::size_t flag = line.rfind(k_flag);
    if (!line.starts_with(k_exec) || flag == std::string_view::npos) {
      continue;
    }
    const std::string_view digits = line.substr(flag + k_flag.size());
    unsigned value = 0;
    const auto [rest, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    const bool whole = rest == digits.data() + digits.size() || *rest == ' ' || *rest == '\r';
    port = ec == std::errc() && whole && value >= 1 && value <= 65535
               ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(value))
               : std::nullopt;
  }
  return port;
}

std::string exec_start(const fs::path& executable, std::uint16_t port) {
  const std::string& path = executable.native();
  if (is_direct_program(path)) {
    return fmt::format("{} start --port {}", quoted_word(path), port);
  }
  return fmt::format("/bin/sh -c 'exec \"$$0\" \"$$@\"' {} start --port {}", quoted_word(path),
                     port);
}

Result<fs::path> require_unit_dir(const fs::path& home) {
  if (auto dir = unit_dir(home)) {
    return *dir;
  }
  return fail(fmt::format("cannot find the systemd user unit folder: the home folder {} is not "
                          "an absolute path and XDG_CONFIG_HOME names no absolute folder",
                          shown(home)));
}

// False only when nothing at all is at `path`; a dangling link counts, and so does an entry
// that cannot be examined.
bool may_exist(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

} // namespace

std::optional<fs::path> unit_dir(const fs::path& home) {
  if (auto config = platform::get_env("XDG_CONFIG_HOME")) {
    if (const fs::path dir(*config); dir.is_absolute()) {
      return dir / "systemd" / "user";
    }
  }
  if (!home.is_absolute()) {
    return std::nullopt;
  }
  return home / ".config" / "systemd" / "user";
}

Result<std::string> unit_text(const UnitCommand& command) {
  LUMETRA_TRY(check_path(command.executable, ""));
  LUMETRA_TRY(check_path(command.install_dir, "the install folder "));
  return fmt::format("# Written by {0}: starts the {1} service when you log in.\n"
                     "# `{0} autostart disable` removes it.\n"
                     "[Unit]\n"
                     "Description={1}\n"
                     "\n"
                     "[Service]\n"
                     "Type=oneshot\n"
                     "RemainAfterExit=yes\n"
                     "{2}\n"
                     "ExecStart={3}\n"
                     "\n"
                     "[Install]\n"
                     "WantedBy=default.target\n",
                     product::k_program_name, product::k_display_name,
                     environment_line(command.install_dir),
                     exec_start(command.executable, command.port));
}

AutostartStatus autostart_status(const fs::path& home) {
  AutostartStatus status{std::string(k_autostart_name), std::nullopt, AutostartKind::Systemd};
  const auto dir = unit_dir(home);
  if (!dir) {
    return status;
  }
  std::error_code ec;
  const fs::file_status target = fs::status(*dir / k_wants_dir / k_unit_name, ec);
  if (target.type() == fs::file_type::not_found) {
    status.enabled = false;
  } else if (!ec) {
    status.enabled = true;
  }
  if (auto text = platform::read_file(*dir / k_unit_name, platform::k_max_number_file_bytes)) {
    status.port = unit_port(*text);
  }
  return status;
}

namespace {

// Readers (systemd, our status) see the old unit or the new one, never a part.
Status write_unit(const fs::path& unit, std::string_view text) {
  auto temp = LUMETRA_TRY(platform::TempFile::create(unit, "tmp"));
  LUMETRA_TRY(temp.write(text));
  return temp.commit();
}

} // namespace

Status enable(const fs::path& home, const UnitCommand& command, const Runner& runner) {
  const std::string text = LUMETRA_TRY(unit_text(command));
  const fs::path dir = LUMETRA_TRY(require_unit_dir(home));
  const fs::path unit = dir / k_unit_name;
  LUMETRA_TRY(with_context(platform::create_directories(dir),
                           fmt::format("failed to write {}", unit.string())));
  LUMETRA_TRY(
      with_context(write_unit(unit, text), fmt::format("failed to write {}", unit.string())));
  LUMETRA_TRY(runner(systemctl_words("enable")));
  return {};
}

Result<bool> disable(const fs::path& home, const Runner& runner) {
  const fs::path dir = LUMETRA_TRY(require_unit_dir(home));
  const fs::path unit = dir / k_unit_name;
  if (!may_exist(unit) && !may_exist(dir / k_wants_dir / k_unit_name)) {
    return false;
  }
  LUMETRA_TRY(runner(systemctl_words("disable")));
  std::error_code ec;
  fs::remove(unit, ec);
  if (ec) {
    return fail(Error::os(ec).context(fmt::format("failed to remove {}", unit.string())));
  }
  return true;
}

} // namespace lumetra::service::service_os
