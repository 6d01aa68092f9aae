// Takes the exclusive lock on the file named by its argument, says "locked" on stdout, and
// holds the lock until it is killed.
#include "platform/file_lock.hpp"

#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: lock_holder PATH\n");
    return 2;
  }
  auto lock = lumetra::platform::FileLock::open(argv[1]);
  if (!lock || !lock->lock()) {
    std::fprintf(stderr, "lock_holder: cannot lock %s\n", argv[1]);
    return 1;
  }
  std::printf("locked\n");
  std::fflush(stdout);
  while (true) {
    ::pause();
  }
}
