#pragma once
// The editor step of the install wizard: shows which editors and agents point at the service,
// offers to fix the ones on another port and to connect the rest, and tells how to connect
// the ones that take no file.

#include "common/error.hpp"
#include "editors/ide_config.hpp"
#include "launcher/console.hpp"
#include "platform/palette.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string_view>

namespace lumetra::launcher::install {

// Where the wizard talks: its console, the keyboard and the colours of this run.
struct Terminal {
  Console& console;
  std::FILE* in;
  platform::terminal::Palette palette;
};

// What the editor step works on: the folders discovery looks in and the service port.
struct EditorScope {
  std::filesystem::path project;
  std::filesystem::path home;
  std::filesystem::path app_data;
  std::uint16_t port = 0;
};

// How a detected harness stands against the service (ide_config::standing_of).
enum class HarnessGroup : std::uint8_t { Manual, NotConfigured, Configured, WrongPort, OtherForm };

// Manual for a harness that takes no file; else by how its entry stands against the service on
// `port`: none, the one configure writes, that one on another address, or another form.
[[nodiscard]] HarnessGroup group_of(const editors::ide_config::Harness& harness,
                                    std::uint16_t port);

// The numbered choice of "Configure all", "Pick individually" and "Skip": 1, 2 or 3. Asks
// again until one of the three is typed; end of input is "Skip".
[[nodiscard]] Result<int> ask_choice(Terminal& terminal);

// Discovers the harnesses of `scope`, prints them by group and makes the changes the user
// agrees to. A harness that cannot be written is told on its line and the step goes on; at
// the end each of them is told again with the error and what to add to its file by hand.
// True when every change asked for was made. A failed read of the keyboard ends the step with
// that error; harnesses written before it stay written.
[[nodiscard]] Result<bool> run_editor_step(const EditorScope& scope, Terminal& terminal);

} // namespace lumetra::launcher::install
