#pragma once
// The lumetra-mcp children: started beside this program with pipes on their three streams,
// their output read line by line on threads of their own and delivered as one ordered
// stream of events per child, ended by the termination (after both output streams closed).

#include "relay.hpp"

#include "common/error.hpp"
#include "platform/process.hpp"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lumetra::desktop_lib {

// The lumetra-mcp program beside `own_executable` (in the parent folder when the program
// sits in a folder named "deps"). Fails when the path has no parent folder.
[[nodiscard]] Result<std::filesystem::path>
sidecar_program(const std::filesystem::path& own_executable);

struct SidecarCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::map<std::string, std::string> env; // set on top of this program's environment
};

// The events of one child, filled by its reader threads.
class ChildEvents {
public:
  void push(ChildEvent event);
  void close();
  // The next event, or none once the stream is closed and drained.
  [[nodiscard]] std::optional<ChildEvent> next();

private:
  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<ChildEvent> m_events;
  bool m_closed = false;
};

// A running child: its pid and a kill that ends it at once. Nothing is ever written to its
// standard input; releasing the handle closes our end of it.
class SidecarHandle {
public:
  explicit SidecarHandle(platform::Child child);
  ~SidecarHandle();
  SidecarHandle(const SidecarHandle&) = delete;
  SidecarHandle& operator=(const SidecarHandle&) = delete;

  [[nodiscard]] platform::Pid pid() const { return m_pid; }
  // Kills the child's process group: true when the child was still running and was
  // stopped, false when it had already ended (what is left of its group is killed all the
  // same).
  [[nodiscard]] Result<bool> kill();
  // For the waiting thread: the exit status once the child has exited.
  [[nodiscard]] Result<platform::ExitStatus> wait_for_exit();

private:
  std::mutex m_mutex;
  platform::Child m_child;
  platform::Pid m_pid;
};

struct SpawnedSidecar {
  std::shared_ptr<SidecarHandle> handle;
  std::shared_ptr<ChildEvents> events;
};

// Starts the child and its three threads (two readers, one waiter). The child is killed when
// the calling thread ends (its parent-death signal): call it from the main thread, whose end
// is the program's.
[[nodiscard]] Result<SpawnedSidecar> spawn_sidecar(const SidecarCommand& command);

} // namespace lumetra::desktop_lib
