// Starting the lumetra-mcp children and reading their output.

#include "sidecar.hpp"

#include "error_text.hpp"

#include <fmt/format.h>

#include <array>
#include <thread>

namespace lumetra::desktop_lib {

// Locates the lumetra-mcp program, starts it with piped streams and turns its output into a queue
// of ChildEvents. Each spawn runs three threads: one reader per output pipe, and one that joins
// both readers, waits for the exit, pushes the termination event and closes the queue. That third
// thread holds the handle only weakly while the readers run, so if its owners release it earlier,
// the queue closes without a termination event.
Result<std::filesystem::path> sidecar_program(const std::filesystem::path& own_executable) {
  if (!own_executable.has_parent_path() || own_executable.parent_path() == own_executable) {
    return fail(fmt::format("the program path {} has no folder", own_executable.string()));
  }
  std::filesystem::path folder = own_executable.parent_path();
  // A program in a folder named deps looks one level up: /x/deps/app gives /x/lumetra-mcp. A root
  // folder is its own parent, which the last comparison rules out.
  if (folder.filename() == "deps" && folder.has_parent_path() && folder.parent_path() != folder) {
    folder = folder.parent_path();
  }
  return folder / "lumetra-mcp";
}

void ChildEvents::push(ChildEvent event) {
  {
    std::lock_guard lock(m_mutex);
    m_events.push_back(std::move(event));
  }
  m_ready.notify_all();
}

void ChildEvents::close() {
  {
    std::lock_guard lock(m_mutex);
    m_closed = true;
  }
  m_ready.notify_all();
}

// Blocks until an event is queued or the queue is closed. Events queued before the close are still
// handed out first; none means both closed and empty.
std::optional<ChildEvent> ChildEvents::next() {
  std::unique_lock lock(m_mutex);
  m_ready.wait(lock, [this] { return !m_events.empty() || m_closed; });
  if (m_events.empty()) {
    return std::nullopt;
  }
  ChildEvent event = std::move(m_events.front());
  m_events.pop_front();
  return event;
}

SidecarHandle::SidecarHandle(platform::Child child)
    : m_child(std::move(child)), m_pid(m_child.pid()) {}

SidecarHandle::~SidecarHandle() {
  // Handles are released only after their child ended (the start child's, after its
  // termination) or was killed; the platform child then reaps what is left.
  (void)m_child.input().close();
}

Result<bool> SidecarHandle::kill() {
  std::lock_guard lock(m_mutex);
  const auto before = m_child.poll_exit();
  // Taken before the kill, so the result tells whether this call met a running child; a failed
  // poll counts as not running.
  const bool was_running = !m_child.finished() && before && !*before;
  auto killed = m_child.kill_group();
  if (!killed) {
    // The child may have ended by itself in the meantime; a failed kill is then no error, only a
    // false.
    const auto exited = m_child.poll_exit();
    if (exited && *exited) {
      return false;
    }
    return fail(std::move(killed.error()));
  }
  return was_running;
}

// Waits in slices of 100 ms and releases the mutex between them, because kill needs the same
// mutex; one long wait would block it until the child ended by itself.
Result<platform::ExitStatus> SidecarHandle::wait_for_exit() {
  while (true) {
    {
      std::lock_guard lock(m_mutex);
      const auto status = LUMETRA_TRY(m_child.wait_exit(std::chrono::milliseconds(100)));
      if (status) {
        return *status;
      }
    }
    std::this_thread::yield();
  }
}

namespace {

void read_stream(platform::File& file, ChildEvent::Kind kind, ChildEvents& events) {
  // Each stream has its own splitter, so partial lines of standard output and standard error never
  // join.
  LineSplitter splitter;
  std::array<char, 4096> buffer{};
  while (true) {
    const auto got = file.read_some(buffer);
    if (!got) {
      events.push({ChildEvent::Kind::Error, error_text(got.error()), {}, {}});
      break;
    }
    if (*got == 0) {
      // Zero bytes mean the end of the stream; text left without a line ending still becomes an
      // event.
      if (auto last = splitter.finish()) {
        events.push({kind, std::move(*last), {}, {}});
      }
      break;
    }
    for (std::string& line : splitter.feed(std::string_view(buffer.data(), *got))) {
      events.push({kind, std::move(line), {}, {}});
    }
  }
}

} // namespace

Result<SpawnedSidecar> spawn_sidecar(const SidecarCommand& command) {
  platform::SpawnOptions options;
  options.program = command.program;
  options.args = command.args;
  options.environment = platform::current_environment();
  // The command's variables replace inherited ones of the same name; the rest of our environment
  // passes through.
  for (const auto& [name, value] : command.env) {
    options.environment[name] = value;
  }
  options.input = platform::ChildStream::pipe();
  options.output = platform::ChildStream::pipe();
  options.error = platform::ChildStream::pipe();
  // No child of ours outlives this program, however it ends: every child is started from the
  // main thread, which ends only with the process.
  options.die_with_parent = true;
  platform::Child child = LUMETRA_TRY(platform::Child::spawn(options));
  // The reader threads own our ends of the output pipes.
  auto out = std::make_shared<platform::File>(std::move(child.output()));
  auto err = std::make_shared<platform::File>(std::move(child.error()));
  // The output ends had to be taken out first, since the child itself moves into the handle here.
  SpawnedSidecar spawned{std::make_shared<SidecarHandle>(std::move(child)),
                         std::make_shared<ChildEvents>()};
  std::thread out_reader(
      [out, events = spawned.events] { read_stream(*out, ChildEvent::Kind::Stdout, *events); });
  std::thread err_reader(
      [err, events = spawned.events] { read_stream(*err, ChildEvent::Kind::Stderr, *events); });
  // Detached, so it shares ownership of the event queue, which must outlive the caller's copy
  // until the close.
  std::thread([out_reader = std::move(out_reader), err_reader = std::move(err_reader),
               handle = std::weak_ptr<SidecarHandle>(spawned.handle),
               events = spawned.events]() mutable {
    // Both pipes are read to their end before the exit is reported, so no output line can follow
    // the termination event.
    out_reader.join();
    err_reader.join();
    if (const auto owner = handle.lock()) {
      const auto status = owner->wait_for_exit();
      if (status) {
        // Only one of code and signal is set: a child killed by a signal gets no exit code.
        events->push({ChildEvent::Kind::Terminated,
                      {},
                      status->signal ? std::nullopt : std::optional<int>(status->code),
                      status->signal});
      } else {
        events->push({ChildEvent::Kind::Error, error_text(status.error()), {}, {}});
      }
    }
    // Reached on every path, with or without a handle; otherwise a reader in next would wait
    // forever.
    events->close();
  }).detach();
  return spawned;
}

} // namespace lumetra::desktop_lib
