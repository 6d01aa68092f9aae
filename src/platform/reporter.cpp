/*
 * Builds a Reporter whose two callbacks write straight to the process's standard streams and
 * discard the returned error code.
 */
#include "platform/reporter.hpp"

#include "platform/std_stream.hpp"

namespace lumetra::platform::terminal {

Reporter std_stream_reporter() {
  return {.out = [](std::string_view text) { (void)write_std_stream(StdStream::Output, text); },
          .err = [](std::string_view text) { (void)write_std_stream(StdStream::Error, text); },
          .palette = Palette()};
}

} // namespace lumetra::platform::terminal
