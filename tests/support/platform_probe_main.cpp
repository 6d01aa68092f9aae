// Reports what the platform layer sees from inside a child process, one "key: value" line
// each, so that tests can check terminal, colour and executable decisions made in a real
// process with real standard streams:
//   stdin terminal: yes|no
//   stdout terminal: yes|no
//   stderr terminal: yes|no
//   color: on|off
//   red: <Palette::red("x") as the palette of this process makes it>
//   executable: <platform::executable_path()>
// Options, applied before the report:
//   --stderr-to-stdin   make standard error the same file as standard input
//   --stdout-to PATH    send standard output (and so the report) to the file PATH
//   --read              after the report, echo each line of standard input as
//                       "read: <line>", then "end of input"
#include "platform/folders.hpp"
#include "platform/palette.hpp"
#include "platform/terminal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

namespace {

using lumetra::platform::StdStream;

const char* yes_no(bool value) {
  return value ? "yes" : "no";
}

bool apply_options(int argc, char** argv, bool& read_input) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--read") {
      read_input = true;
    } else if (arg == "--stderr-to-stdin") {
      ::dup2(STDIN_FILENO, STDERR_FILENO);
    } else if (arg == "--stdout-to" && i + 1 < argc) {
      const int fd = ::open(argv[++i], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) {
        return false;
      }
      ::close(fd);
    } else {
      return false;
    }
  }
  return true;
}

} // namespace

int main(int argc, char** argv) {
  bool read_input = false;
  if (!apply_options(argc, argv, read_input)) {
    std::fprintf(stderr, "usage: platform_probe [--stderr-to-stdin] [--stdout-to PATH] [--read]\n");
    return 2;
  }
  const lumetra::platform::terminal::Palette palette;
  const auto exe = lumetra::platform::executable_path();
  std::cout << "stdin terminal: " << yes_no(lumetra::platform::is_terminal(StdStream::Input))
            << "\n"
            << "stdout terminal: " << yes_no(lumetra::platform::is_terminal(StdStream::Output))
            << "\n"
            << "stderr terminal: " << yes_no(lumetra::platform::is_terminal(StdStream::Error))
            << "\n"
            << "color: " << (lumetra::platform::terminal::color_enabled() ? "on" : "off") << "\n"
            << "red: " << palette.red("x") << "\n"
            << "executable: " << (exe ? exe->string() : exe.error().display()) << "\n"
            << std::flush;
  if (read_input) {
    for (std::string line; std::getline(std::cin, line);) {
      std::cout << "read: " << line << "\n" << std::flush;
    }
    std::cout << "end of input\n" << std::flush;
  }
  return 0;
}
