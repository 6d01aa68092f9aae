// The parts of the autostart that do not depend on the mechanism: the runner of its commands,
// the names of its kinds and the home folder.
#include "service/service_os.hpp"

#include "common/utf8.hpp"
#include "platform/folders.hpp"
#include "platform/path_search.hpp"
#include "platform/process.hpp"
#include "service/service_files.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace lumetra::service::service_os {
namespace {

// The operating system's text of a failed start: the OS error alone, without the frames that
// name the program, since the message names the whole command already.
std::string start_failure_text(const Error& error) {
  if (const std::error_code code = error.os_error()) {
    return code.message();
  }
  return error.display();
}

std::string failure_detail(const std::string& out, const std::string& err) {
  if (!err.empty() && !out.empty()) {
    return fmt::format("{}\n{}", err, out);
  }
  if (!err.empty()) {
    return err;
  }
  return out.empty() ? std::string("unknown error") : out;
}

} // namespace

std::string_view autostart_kind_name(AutostartKind kind) {
  switch (kind) {
  case AutostartKind::Launchd:
    return "Launchd";
  case AutostartKind::Systemd:
    return "Systemd";
  case AutostartKind::Schtasks:
    return "Schtasks";
  case AutostartKind::Unknown:
    break;
  }
  return "Unknown";
}

Result<std::string> real_runner(const std::vector<std::string>& words) {
  if (words.empty()) {
    return fail("no autostart command to run");
  }
  const std::string command = fmt::format("{}", fmt::join(words, " "));
  const auto program = platform::find_program(words.front());
  auto run = program ? platform::run_and_capture(*program, {words.begin() + 1, words.end()})
                     : Result<platform::CapturedRun>(std::unexpected(program.error()));
  if (!run) {
    return fail(fmt::format("failed to run `{}`: {}", command, start_failure_text(run.error())));
  }
  // The capture is trimmed already; decoding cannot add white space at either end, since an
  // ill-formed sequence becomes U+FFFD, which is none.
  const std::string out = utf8::decode_lossy(run->out);
  const std::string err = utf8::decode_lossy(run->err);
  if (run->status.success()) {
    return out;
  }
  return fail(fmt::format("`{}` failed: {}", command, failure_detail(out, err)));
}

Result<UnitCommand> unit_command_here(std::uint16_t port) {
  std::filesystem::path executable = LUMETRA_TRY(
      with_context(platform::executable_path(), "failed to resolve launcher executable path"));
  std::error_code ec;
  std::filesystem::path install_dir = std::filesystem::absolute(default_install_dir(), ec);
  if (ec) {
    install_dir = default_install_dir();
  }
  return UnitCommand{std::move(executable), port, install_dir.lexically_normal()};
}

std::filesystem::path default_home_dir() {
  return platform::home_dir();
}

} // namespace lumetra::service::service_os
