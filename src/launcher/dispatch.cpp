/*
 * Turns a parsed command into a call on the operation that does its work and reduces the outcome
 * to one `Result<int>`. `dispatch` hands the command variant to `run_command`, whose visitor calls
 * an operation directly or goes through a helper when there are options to weigh or a question to
 * ask. Operations that return a `Status` pass through `zero_on_success`, so an error travels up to
 * the caller unprinted by this code. `bare_invocation` is the separate path for a start without
 * arguments, and it shares `show_status` with the `status` command.
 */
#include "launcher/dispatch.hpp"

#include "common/overloaded.hpp"
#include "common/product.hpp"
#include "common/strings.hpp"
#include "launcher/autostart_commands.hpp"
#include "launcher/console.hpp"
#include "launcher/dashboard_commands.hpp"
#include "launcher/install.hpp"
#include "launcher/prompt.hpp"
#include "launcher/setup_commands.hpp"
#include "launcher/status_render.hpp"
#include "launcher/update_commands.hpp"
#include "launcher/version_json.hpp"
#include "platform/constants.hpp"
#include "platform/palette.hpp"
#include "platform/terminal.hpp"
#include "runtime/runtime_selection.hpp"
#include "runtime/self_upgrade.hpp"
#include "service/locator.hpp"
#include "service/mcp_client.hpp"
#include "service/repos.hpp"
#include "service/serve.hpp"
#include "service/service.hpp"
#include "service/service_os.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace lumetra::launcher {
namespace {

using cli::Command;
using cli::ReposAction;

// `status` without --json shows the terminal panel, which asks for the autostart state.
void print_status_panel(const service::StatusReport& report,
                        const service::IndexerOutcome& indexer) {
  // The autostart lookup is handed over as a callable, so the system is queried when the renderer
  // calls it and not while the arguments are prepared.
  status_render::print_rich(report, indexer, [] {
    return service::service_os::autostart_status(service::service_os::default_home_dir());
  });
}

// The report is returned as well as shown: `bare_invocation` reads `running` from it instead of
// asking the service a second time.
Result<service::StatusReport> show_status(const service::ServiceOptions& options) {
  return service::status(options, console_reporter(), print_status_panel);
}

// A Status of an operation as a command result: exit code 0 on success.
Result<int> zero_on_success(Status status) {
  if (!status) {
    // `Status` and `Result<int>` are different types, so the error is moved into a
    // `std::unexpected` that fits the new one.
    return std::unexpected(std::move(status).error());
  }
  return 0;
}

// Builds the flag list for the supervisor. With SSE and port 9000 it is "--sse --port 9000";
// without any flag it is "--http", plus the port if one was given. Stdio alone gives an empty
// list, the same one `bare_invocation` passes. A port is left out whenever stdio is set, even
// together with SSE.
std::vector<std::string> serve_args(const Command::Serve& serve) {
  std::vector<std::string> args;
  if (serve.sse) {
    args.emplace_back("--sse");
    if (!serve.stdio) {
      const auto port = port_args(serve.port);
      args.insert(args.end(), port.begin(), port.end());
    }
  } else if (!serve.stdio) {
    // HTTP is the default; the `http` flag changes nothing.
    args.emplace_back("--http");
    const auto port = port_args(serve.port);
    args.insert(args.end(), port.begin(), port.end());
  }
  return args;
}

Result<int> run_update(const Command::Update& update) {
  if (update.action) {
    // `std::get` throws `std::bad_variant_access` for any alternative other than `Status`, so a
    // further nested action needs its own branch ahead of this line.
    const auto& status = std::get<cli::UpdateAction::Status>(update.action->value);
    return zero_on_success(print_update_status(status.json, console_reporter()));
  }
  if (update.check) {
    return zero_on_success(update_check(update.json, console_reporter()));
  }
  return run_update_pass(console_reporter());
}

Result<int> run_upgrade() {
  // An unsupported system gets a notice on standard error and still ends with 0. There is no
  // `default` label, so a compiler that warns about unhandled enumerators points here when a
  // status is added.
  switch (runtime::self_upgrade::run_without_restart()) {
  case runtime::self_upgrade::UpgradeStatus::Unsupported:
    console().err(fmt::format(
        "{}: self-upgrade is not supported on {} yet — download the latest from {}\n",
        product::k_program_name, platform::os_display_name(), product::k_download_page_url));
    break;
  }
  return 0;
}

// `repos remove` without --yes asks first; only a typed "yes" removes.
Result<int> remove_repo(service::McpClient& client, const ReposAction::Remove& remove) {
  if (!remove.yes) {
    const std::string answer = LUMETRA_TRY(ask_line(fmt::format(
        "  Remove repository \"{}\"? This cannot be undone. [yes/no] ", remove.repo_id)));
    // Case is ignored for ASCII letters, so "YES" removes, while "y" or an empty answer cancels.
    // The removal request comes after this check, and a failure to read the answer has already
    // left through `LUMETRA_TRY`.
    if (!strings::iequals_ascii(answer, "yes")) {
      const platform::terminal::Palette palette;
      console().out(fmt::format("  {} Operation cancelled.\n", palette.dim("–")));
      return 0;
    }
  }
  return zero_on_success(service::repos::remove(client, remove.repo_id, console_reporter()));
}

Result<int> run_repos(const ReposAction& action) {
  // `repos` has no port option of its own: it reaches the service where it runs.
  service::McpClient client(service::service_port());
  // The lambdas that use `LUMETRA_TRY` spell out `Result<int>`: `std::visit` needs one return type
  // from all of them, and a plain `return 0` would be deduced as `int`. The values of `list` and
  // `add` are dropped, but their errors still return early.
  return std::visit(
      Overloaded{
          [&](const ReposAction::List&) -> Result<int> {
            (void)LUMETRA_TRY(service::repos::list(client, console_reporter()));
            return 0;
          },
          [&](const ReposAction::Add& add) -> Result<int> {
            (void)LUMETRA_TRY(service::repos::add(client, add.path, console_reporter()));
            return 0;
          },
          [&](const ReposAction::Archive& a) {
            return zero_on_success(service::repos::archive(client, a.repo_id, console_reporter()));
          },
          [&](const ReposAction::Restore& a) {
            return zero_on_success(service::repos::restore(client, a.repo_id, console_reporter()));
          },
          [&](const ReposAction::Remove& a) { return remove_repo(client, a); },
          [&](const ReposAction::Reindex& a) {
            return zero_on_success(service::repos::reindex(client, a.repo_id, console_reporter()));
          },
      },
      action.value);
}

// Enabling and disabling lead to the same handlers as the top-level `enable` and `disable`
// commands in `run_command`, so a change to either handler affects both spellings.
Result<int> run_autostart(const cli::AutostartAction& action) {
  using cli::AutostartAction;
  return std::visit(Overloaded{
                        [](const AutostartAction::Enable& a) { return dispatch_enable(a.port); },
                        [](const AutostartAction::Disable&) { return dispatch_disable(); },
                        [](const AutostartAction::Status&) { return dispatch_autostart_status(); },
                    },
                    action.value);
}

Result<int> run_status(const Command::Status& status) {
  (void)LUMETRA_TRY(show_status({.port = status.port, .json = status.json}));
  return 0;
}

Result<int> run_command(const Command& command) {
  // `Overloaded` has no catch-all lambda, so a new alternative of the command variant fails to
  // compile until it is handled here.
  return std::visit(
      Overloaded{
          [](const Command::Version& c) -> Result<int> {
            if (c.json) {
              return zero_on_success(print_version_json());
            }
            console().out(fmt::format("{} {}\n", product::k_program_name, product::k_version));
            return 0;
          },
          [](const Command::Update& c) { return run_update(c); },
          [](const Command::InstallBase&) -> Result<int> {
            (void)LUMETRA_TRY(runtime::ensure_base(console_reporter()));
            return 0;
          },
          [](const Command::Start& c) {
            return zero_on_success(service::start({.port = c.port}, console_reporter()));
          },
          [](const Command::Stop& c) {
            return zero_on_success(service::stop({.port = c.port}, console_reporter()));
          },
          [](const Command::Restart& c) {
            return zero_on_success(service::restart({.port = c.port}, console_reporter()));
          },
          [](const Command::Status& c) { return run_status(c); },
          [](const Command::Serve& c) { return service::supervisor::exec_base(serve_args(c)); },
          [](const Command::Upgrade&) { return run_upgrade(); },
          [](const Command::Repos& c) { return run_repos(c.action); },
          [](const Command::Autostart& c) { return run_autostart(c.action); },
          [](const Command::Enable& c) { return dispatch_enable(c.port); },
          [](const Command::Disable&) { return dispatch_disable(); },
          [](const Command::Dashboard& c) { return dispatch_dashboard(c.action, c.port); },
          [](const Command::Setup& c) { return dispatch_setup(c.action); },
          [](const Command::Install& c) { return dispatch_install(c.quiet); },
      },
      command.value);
}

} // namespace

std::vector<std::string> port_args(std::optional<std::uint16_t> port) {
  if (!port) {
    return {};
  }
  return {"--port", std::to_string(*port)};
}

Result<int> dispatch(cli::Cli cli) {
  // `route` sends an empty argument list to `bare_invocation`, so this check covers a parse that
  // succeeded without naming a command. The dereference below depends on it.
  if (!cli.command) {
    return fail("no command was given");
  }
  return run_command(*cli.command);
}

Result<int> bare_invocation() {
  // This test has to come before anything is printed: with redirected output the stream carries
  // MCP messages, and the panel's text would be mixed into them.
  if (!platform::is_terminal(platform::StdStream::Output)) {
    // An editor started the program over pipes: serve MCP over the standard streams.
    return service::supervisor::exec_base({});
  }
  // The report just shown answers whether this install's service runs.
  if (LUMETRA_TRY(show_status({})).running) {
    return 0;
  }
  // With input redirected there is nobody to answer, so the panel is shown without the question
  // and the program ends with 0.
  if (!platform::is_terminal(platform::StdStream::Input)) {
    return 0;
  }
  console().out("\n");
  // Declining is a normal outcome and ends with 0; an error while reading the answer is passed on
  // and nothing is started.
  if (!LUMETRA_TRY(confirm_prompt_default_yes("  Start it now? [Y/n] "))) {
    return 0;
  }
  console().out("\n");
  return zero_on_success(service::start({}, console_reporter()));
}

} // namespace lumetra::launcher
