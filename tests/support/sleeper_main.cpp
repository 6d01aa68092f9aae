// Sleeps for the milliseconds named by its last argument, then ends with 0; the words before
// it are left alone, so that a copy can carry the command line of a recorded process
// (`serve`, `dashboard serve`). Tests start a copy of it under the test program's own file
// name (`helper_named_as_this_program`): a process that passes the identity rule of pid files
// and does nothing else. With LUMETRA_TEST_SLEEPER_SERVES naming a folder it holds that folder
// as a supervisor holds its install folder (`platform::FolderMark`), and with
// LUMETRA_TEST_SLEEPER_SHOWS it shows that number on it, as the supervisor shows its sign.
#include "platform/env.hpp"
#include "platform/folder_mark.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

int main(int argc, char** argv) {
  unsigned milliseconds = 0;
  const char* last = argc >= 2 ? argv[argc - 1] : nullptr;
  const char* end = last != nullptr ? last + std::strlen(last) : nullptr;
  if (end == nullptr || std::from_chars(last, end, milliseconds).ptr != end) {
    std::fprintf(stderr, "usage: sleeper [WORD...] MILLISECONDS\n");
    return 2;
  }
  std::optional<lumetra::platform::FolderMark> mark;
  if (const auto folder = lumetra::platform::get_env("LUMETRA_TEST_SLEEPER_SERVES")) {
    auto held = lumetra::platform::FolderMark::hold(*folder);
    if (!held) {
      std::fprintf(stderr, "sleeper: %s\n", held.error().display().c_str());
      return 3;
    }
    mark = std::move(*held);
    unsigned sign = 0;
    const auto shows = lumetra::platform::get_env("LUMETRA_TEST_SLEEPER_SHOWS");
    if (shows &&
        std::from_chars(shows->data(), shows->data() + shows->size(), sign).ec == std::errc()) {
      if (const auto shown = mark->show(sign); !shown) {
        std::fprintf(stderr, "sleeper: %s\n", shown.error().display().c_str());
        return 3;
      }
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  return 0;
}
