#include "launcher/entry.hpp"

#include "common/display_text.hpp"
#include "common/error.hpp"
#include "common/product.hpp"
#include "common/utf8.hpp"
#include "launcher/cli_suggest.hpp"
#include "launcher/command_tree.hpp"
#include "launcher/console.hpp"
#include "launcher/dispatch.hpp"
#include "launcher/help.hpp"
#include "net/http_client.hpp"
#include "platform/std_stream.hpp"
#include "service/serve.hpp"

#include <fmt/format.h>

#include <exception>
#include <string>
#include <vector>

namespace lumetra::launcher {
namespace {

constexpr std::string_view k_program = product::k_program_name;

Result<int> run_command_tree(const std::vector<std::string>& args) {
  std::vector<std::string> argv{std::string(k_program)};
  argv.insert(argv.end(), args.begin(), args.end());
  auto parsed = cli::parse(argv);
  if (!parsed) {
    console().out(parsed.error().out);
    console().err(parsed.error().err);
    return parsed.error().exit_code;
  }
  return dispatch(std::move(*parsed));
}

// A bare word that is no command. Bytes that are not UTF-8 are shown as U+FFFD and control
// characters escaped.
Result<int> unknown_command(const std::string& word) {
  const std::string shown = escaped_for_display(word);
  std::string notice = fmt::format("{}: unknown command: {}\n", k_program, shown);
  // The word as typed is measured (its UTF-8 form), not its escaped form: "star\x01" is one
  // edit from `start`.
  if (const auto suggestion = cli::closest_command(utf8::decode_lossy(word))) {
    notice += fmt::format("Did you mean `{} {}`?\n", k_program, *suggestion);
  }
  console().err(notice + "\n");
  print_help();
  return 1;
}

// Anything that begins with "-" must be a runtime flag list for the supervisor.
Result<int> run_runtime_flags(const std::vector<std::string>& args) {
  if (const auto fault = cli::validate_runtime_flags(args)) {
    console().err(fmt::format("{}: {}\n\n", k_program, *fault));
    print_help();
    return 1;
  }
  return service::supervisor::exec_base(args);
}

Result<int> route(const std::vector<std::string>& args) {
  if (args.empty()) {
    return bare_invocation();
  }
  const std::string& first = args.front();
  if (first == "-h" || first == "help" || first == "--help") {
    print_help();
    return 0;
  }
  if (first == "-V" || first == "--version") {
    console().out(fmt::format("{} {}\n", k_program, product::k_version));
    return 0;
  }
  // Every other path may reach the network or start threads (the supervisor's); the HTTP
  // library must be set up before either, and the help and version answers skip its cost.
  net::global_init();
  if (cli::is_known_command(args)) {
    return run_command_tree(args);
  }
  if (cli::is_unknown_bare_word(args)) {
    return unknown_command(first);
  }
  return run_runtime_flags(args);
}

} // namespace

int main(int argc, char** argv) {
  platform::reserve_std_streams();
  try {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    Result<int> result = [&]() -> Result<int> {
      try {
        return route(args);
      } catch (const std::exception& error) {
        // A fault of a library that no layer below could name better.
        return fail(error.what());
      }
    }();
    if (!result) {
      // Messages escape the outside text they quote; this is the last guard for any that
      // slipped through, since an error line must never act on the terminal.
      console().err(
          fmt::format("{}: {}\n", k_program, escaped_for_display(result.error().display())));
      return 1;
    }
    return console().exit_code(*result);
  } catch (...) {
    // Out of memory while building the error line: the process still ends in order.
    return 1;
  }
}

} // namespace lumetra::launcher
