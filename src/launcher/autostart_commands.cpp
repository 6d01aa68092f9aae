// `autostart enable|disable|status` (and the hidden `enable` and `disable`): thin front ends
// of the logon autostart.

#include "launcher/autostart_commands.hpp"

#include "common/product.hpp"
#include "launcher/console.hpp"
#include "platform/palette.hpp"
#include "service/locator.hpp"
#include "service/service_files.hpp"
#include "service/service_os.hpp"

#include <fmt/format.h>

namespace lumetra::launcher {

namespace service_os = service::service_os;

// The three steps depend on each other: the endpoint gives the port, the port goes into the unit
// command, and the command is what gets registered. LUMETRA_TRY returns early on a failure, so the
// success message is printed only after both service_os calls have succeeded.
Result<int> dispatch_enable(std::optional<std::uint16_t> named_port) {
  // The unit starts the service where this install's runs now, or where a new start would.
  const service::ServiceEndpoint endpoint =
      service::locate_endpoint(service::default_install_dir(), named_port);
  // Only the port number of the located endpoint goes into the command.
  const service_os::UnitCommand command =
      LUMETRA_TRY(service_os::unit_command_here(endpoint.port.port));
  const std::filesystem::path home = service_os::default_home_dir();
  LUMETRA_TRY(service_os::enable(home, command, &service_os::real_runner));
  // The name comes from a status query made after the registration.
  console().err(fmt::format("{}: autostart enabled — {}\n", product::k_program_name,
                            service_os::autostart_status(home).name));
  return 0;
}

// Finding nothing to remove is no error: `removed` only selects the message and both cases return
// 0. Only a failed service_os::disable call leaves early with its error.
Result<int> dispatch_disable() {
  const bool removed =
      LUMETRA_TRY(service_os::disable(service_os::default_home_dir(), &service_os::real_runner));
  console().err(removed
                    ? fmt::format("{}: autostart disabled\n", product::k_program_name)
                    : fmt::format("{}: autostart is not registered\n", product::k_program_name));
  return 0;
}

Result<int> dispatch_autostart_status() {
  const platform::terminal::Palette palette;
  const service_os::AutostartStatus status =
      service_os::autostart_status(service_os::default_home_dir());
  // Whatever does not compare equal to true is shown as not registered, with the command that
  // enables it. Both branches return 0, so the state is told by the text alone.
  if (status.enabled == true) {
    console().out(fmt::format("{} Autostart enabled — {}\n", palette.green("✔"), status.name));
  } else {
    console().out(
        fmt::format("{} Autostart is not registered — {}\n", palette.dim("✘"),
                    palette.cyan(fmt::format("{} autostart enable", product::k_program_name))));
  }
  return 0;
}

} // namespace lumetra::launcher
