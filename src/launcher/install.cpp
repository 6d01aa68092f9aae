// `install`: the first-run wizard. It starts the service, offers the login autostart, connects
// the editors and agents it finds and ends with a summary; `install --quiet` only starts the
// service.

#include "launcher/install.hpp"

#include "common/display_text.hpp"
#include "common/product.hpp"
#include "editors/folders.hpp"
#include "editors/ide_config.hpp"
#include "launcher/console.hpp"
#include "launcher/dispatch.hpp"
#include "launcher/install_editors.hpp"
#include "launcher/prompt.hpp"
#include "service/locator.hpp"
#include "service/service.hpp"
#include "service/service_files.hpp"
#include "service/service_os.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace lumetra::launcher {
namespace {

namespace ide_config = editors::ide_config;
namespace service_os = service::service_os;
using install::Terminal;

constexpr std::string_view k_program = product::k_program_name;
constexpr int k_steps = 3;

void print_step(int number, std::string_view title, Terminal& t) {
  t.console.out(fmt::format("\n  {} {}\n\n", t.palette.dim(fmt::format("[{}/{}]", number, k_steps)),
                            t.palette.bold(title)));
}

// A failure to register the task is told and the wizard goes on; only a missing executable
// path ends it, as it would end `autostart enable`.
Status offer_autostart(std::uint16_t port, Terminal& t) {
  const bool wanted = LUMETRA_TRY(confirm_prompt_default_yes(
      "  Register as an autostart service (restarts on login)? [Y/n] ", t.console, t.in));
  if (!wanted) {
    return {};
  }
  const service_os::UnitCommand command = LUMETRA_TRY(service_os::unit_command_here(port));
  const Status enabled =
      service_os::enable(service_os::default_home_dir(), command, &service_os::real_runner);
  if (enabled) {
    t.console.out(fmt::format("  {} Autostart enabled.\n", t.palette.green("✔")));
  } else {
    t.console.out(fmt::format("  {} Autostart was not enabled; installation will continue.\n",
                              t.palette.yellow("⚠")));
    t.console.out(
        fmt::format("    {}\n", t.palette.dim(escaped_for_display(enabled.error().message()))));
  }
  return {};
}

// True when every editor asked for was configured.
Result<bool> configure_editors(std::uint16_t port, Terminal& t) {
  const std::filesystem::path home = ide_config::home_dir();
  const install::EditorScope scope{.project = ide_config::current_dir_or("."),
                                   .home = home,
                                   .app_data = ide_config::app_data_dir(home),
                                   .port = port};
  return install::run_editor_step(scope, t);
}

void print_summary(Terminal& t) {
  const platform::terminal::Palette& p = t.palette;
  t.console.out(fmt::format("\n  {} {}  {}\n\n", p.green("✔"),
                            p.bold(fmt::format("{} is ready.", k_program)),
                            p.dim(fmt::format("Listening on port {}", service::service_port()))));
  t.console.out(fmt::format("  {}\n", p.bold("Helpful commands:")));
  t.console.out(
      fmt::format("  {}  Check service status\n", p.cyan(fmt::format("{} status", k_program))));
  t.console.out(fmt::format("  {}  Open the management dashboard\n",
                            p.cyan(fmt::format("{} dashboard", k_program))));
  t.console.out(fmt::format("  {}  List indexed repositories\n\n",
                            p.cyan(fmt::format("{} repos list", k_program))));
}

} // namespace

Result<int> dispatch_install(bool quiet) {
  Terminal t{.console = console(), .in = stdin, .palette = platform::terminal::Palette()};
  if (!quiet) {
    t.console.out(fmt::format(
        "\n  {}\n", t.palette.bold(t.palette.cyan(fmt::format("✦  {} — Installer", k_program)))));
    print_step(1, "Start service", t);
  }
  LUMETRA_TRY(service::start({}, console_reporter()));
  if (quiet) {
    return 0;
  }
  // The port the service now runs on, which the task and the editors are pointed at.
  const std::uint16_t port = service::service_port();
  print_step(2, "Autostart on login", t);
  LUMETRA_TRY(offer_autostart(port, t));
  print_step(3, "Configure IDEs", t);
  const bool all_configured = LUMETRA_TRY(configure_editors(port, t));
  print_summary(t);
  // Something asked for was not done: told above, and the exit code says so too.
  return all_configured ? 0 : 1;
}

} // namespace lumetra::launcher
