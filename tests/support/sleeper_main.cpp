// Sleeps for the milliseconds named by its argument, then ends with 0. Tests start a copy of
// it under the test program's own file name (`helper_named_as_this_program`): a process that
// passes the identity rule of pid files and does nothing else.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

int main(int argc, char** argv) {
  unsigned milliseconds = 0;
  const char* end = argc == 2 ? argv[1] + std::strlen(argv[1]) : nullptr;
  if (end == nullptr || std::from_chars(argv[1], end, milliseconds).ptr != end) {
    std::fprintf(stderr, "usage: sleeper MILLISECONDS\n");
    return 2;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  return 0;
}
