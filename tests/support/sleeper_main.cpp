// Sleeps for the milliseconds named by its last argument, then ends with 0; the words before
// it are left alone, so that a copy can carry the command line of a recorded process
// (`serve`, `dashboard serve`). Tests start a copy of it under the test program's own file
// name (`helper_named_as_this_program`): a process that passes the identity rule of pid files
// and does nothing else.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

int main(int argc, char** argv) {
  unsigned milliseconds = 0;
  const char* last = argc >= 2 ? argv[argc - 1] : nullptr;
  const char* end = last != nullptr ? last + std::strlen(last) : nullptr;
  if (end == nullptr || std::from_chars(last, end, milliseconds).ptr != end) {
    std::fprintf(stderr, "usage: sleeper [WORD...] MILLISECONDS\n");
    return 2;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  return 0;
}
