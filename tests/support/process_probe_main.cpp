// A child for the tests of the process layer. One mode per run:
//   process_probe report
//       prints what the process was started with, one "key: value" line each:
//       "pid", "ppid", "pgid", "sid", "fds" (the open descriptors, blank-separated),
//       "blocked" and "ignored" (the signal masks of /proc/self/status), then exits 0
//   process_probe spawn PROGRAM ARGS...
//       starts PROGRAM as a child that dies with this process, prints "child: <pid>", and
//       waits for it; exits with its code
//   process_probe signals
//       starts the shutdown signal thread, prints "ready", then one line per signal
//       ("interrupt", "terminate", "hang up", "quit"); exits 0 after "quit"; a second
//       installation is refused with the line "second: <error>"
#include "platform/process.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace platform = lumetra::platform;

std::string status_field(std::string_view key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      const auto start = line.find_first_not_of(" \t", key.size() + 1);
      return start == std::string::npos ? "" : line.substr(start);
    }
  }
  return "?";
}

int report() {
  std::string fds;
  // The listing's own descriptor is open while it runs; it is the one whose link names the
  // listed folder.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with("/proc/") && target.string().ends_with("/fd")) {
      continue;
    }
    fds += (fds.empty() ? "" : " ") + entry.path().filename().string();
  }
  std::cout << "pid: " << ::getpid() << "\n"
            << "ppid: " << ::getppid() << "\n"
            << "pgid: " << ::getpgrp() << "\n"
            << "sid: " << ::getsid(0) << "\n"
            << "fds: " << fds << "\n"
            << "blocked: " << status_field("SigBlk") << "\n"
            << "ignored: " << status_field("SigIgn") << "\n"
            << std::flush;
  return 0;
}

int spawn(int argc, char** argv) {
  if (argc < 3) {
    return 2;
  }
  platform::SpawnOptions options{.program = argv[2],
                                 .args = std::vector<std::string>(argv + 3, argv + argc),
                                 .environment = platform::current_environment(),
                                 .die_with_parent = true};
  auto child = platform::Child::spawn(options);
  if (!child) {
    std::cerr << child.error().display() << "\n";
    return 1;
  }
  std::cout << "child: " << child->pid() << "\n" << std::flush;
  const auto status = child->wait();
  return status ? status->code : 1;
}

const char* signal_name(platform::ShutdownSignal signal) {
  switch (signal) {
  case platform::ShutdownSignal::Interrupt:
    return "interrupt";
  case platform::ShutdownSignal::Terminate:
    return "terminate";
  case platform::ShutdownSignal::HangUp:
    return "hang up";
  case platform::ShutdownSignal::Quit:
    return "quit";
  }
  return "?";
}

int signals() {
  std::mutex mutex;
  std::condition_variable quit;
  bool done = false;
  auto started = platform::start_signal_thread([&](platform::ShutdownSignal signal) {
    std::cout << signal_name(signal) << "\n" << std::flush;
    if (signal == platform::ShutdownSignal::Quit) {
      const std::lock_guard lock(mutex);
      done = true;
      quit.notify_all();
    }
  });
  if (!started) {
    std::cerr << started.error().display() << "\n";
    return 1;
  }
  const auto second = platform::start_signal_thread([](platform::ShutdownSignal) {});
  std::cout << "second: " << (second ? "installed" : second.error().display()) << "\n";
  std::cout << "ready\n" << std::flush;
  std::unique_lock lock(mutex);
  quit.wait(lock, [&] { return done; });
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "report") {
    return report();
  }
  if (mode == "spawn") {
    return spawn(argc, argv);
  }
  if (mode == "signals") {
    return signals();
  }
  std::cerr << "usage: process_probe report | spawn PROGRAM ARGS... | signals\n";
  return 2;
}
