#pragma once
// Where an operation writes what people read. Libraries print nothing themselves: the
// command that calls them hands them a Reporter (over the launcher's console, a process's
// own standard streams, or a test's buffer) and they write through it.

#include "platform/palette.hpp"

#include <functional>
#include <string_view>

namespace lumetra::platform::terminal {

struct Reporter {
  using Write = std::function<void(std::string_view text)>;

  // Each call is one message with its line ends. A stream left out of the initializer drops
  // what is written to it; neither may be set to an empty function.
  Write out = [](std::string_view) {}; // the command's result: standard output
  Write err = [](std::string_view) {}; // progress and notices: standard error
  Palette palette{false};              // the colours of both, as the command decided
};

// A reporter over this process's standard streams (`write_std_stream`), coloured as
// `color_enabled` decides. A write that fails is dropped.
[[nodiscard]] Reporter std_stream_reporter();

} // namespace lumetra::platform::terminal
