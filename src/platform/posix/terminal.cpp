/*
 * Tells whether a standard stream is a terminal, and whether colour suits it, which a TERM of
 * "dumb" rules out.
 */
#include "platform/terminal.hpp"

#include "platform/env.hpp"

#include <unistd.h>

namespace lumetra::platform {

bool is_terminal(StdStream stream) {
  const int fd = stream == StdStream::Input    ? STDIN_FILENO
                 : stream == StdStream::Output ? STDOUT_FILENO
                                               : STDERR_FILENO;
  return ::isatty(fd) == 1;
}

bool is_color_console(StdStream stream) {
  return is_terminal(stream) && get_env("TERM") != "dumb";
}

} // namespace lumetra::platform
