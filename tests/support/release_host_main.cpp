// Serves a folder as a release host on 127.0.0.1 for whole-process tests and benchmarks:
// prints the port it listens on as one line, then serves until SIGTERM or SIGINT arrives or
// the process that started it ends.
#include "support/release_host.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <exception>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: release_host FOLDER\n");
    return 2;
  }
  // Blocked before the server's threads start, so that only sigtimedwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  const pid_t parent = ::getppid();
  try {
    const lumetra::test::ReleaseHost host(argv[1]);
    std::printf("%u\n", static_cast<unsigned>(host.port()));
    std::fflush(stdout);
    const timespec tick{1, 0};
    while (::getppid() == parent) {
      if (::sigtimedwait(&stop_signals, nullptr, &tick) > 0) {
        break;
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "release_host: %s\n", e.what());
    return 1;
  }
  return 0;
}
