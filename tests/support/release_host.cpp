/*
 * Serves files, fixed bytes or a generated pattern over loopback HTTP or HTTPS, and can delay,
 * hold, redirect, truncate, drip or overrun an answer by path. A GET enters State::handle(), which
 * logs it, copies the behaviour for its path, waits if told to, and hands a BodySource to
 * stream(), whose callbacks update the log entry as pieces go out. `mutex` guards the behaviours,
 * the log and the hold counters, with `changed` waking those who wait on them; `files_mutex`
 * guards the groups of files published together. Shutdown has to set `stopping` before it joins
 * the server thread, or waiting answers would keep that thread alive.
 */
#include "support/release_host.hpp"

#include "support/temp_dir.hpp"

#include <httplib.h>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace lumetra::test {
namespace {

using Clock = std::chrono::steady_clock;

// The most body bytes read for one write when the behaviour sets no drip size.
constexpr std::size_t k_piece_bytes = 64 * 1024;

// Each byte depends only on its absolute position, so pieces join without a seam however the body
// is cut: offset 27 with count 3 gives "bcd", the same as positions 27 to 29 of one long read.
std::string pattern_bytes(std::uint64_t offset, std::size_t count) {
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    bytes[i] = static_cast<char>('a' + (offset + i) % 26);
  }
  return bytes;
}

// The file that a request path names under the root, or none. A ".." component never
// leaves the root.
std::optional<std::filesystem::path> file_for(const std::filesystem::path& root,
                                              const std::string& path) {
  if (!path.starts_with("/")) {
    return std::nullopt;
  }
  const std::filesystem::path relative = std::filesystem::path(path.substr(1)).lexically_normal();
  // Normalising has already folded inner ".." parts ("a/../b" is now "b"), so one that is left
  // climbs above the starting folder.
  for (const auto& component : relative) {
    if (component == "..") {
      return std::nullopt;
    }
  }
  std::filesystem::path file = root / relative;
  std::error_code ec;
  // The error_code overload makes a missing or unreadable path an ordinary "none" instead of an
  // exception in the request handler.
  if (!std::filesystem::is_regular_file(file, ec)) {
    return std::nullopt;
  }
  return file;
}

// The bytes of one answer, read on demand so that large artifacts stream in flat memory.
class BodySource {
public:
  static BodySource of_bytes(std::string bytes) {
    BodySource source;
    source.m_size = bytes.size();
    source.m_bytes = std::move(bytes);
    return source;
  }
  // Sets neither bytes nor file, which is what sends read() to the pattern.
  static BodySource of_pattern(std::uint64_t size) {
    BodySource source;
    source.m_size = size;
    return source;
  }
  // The file as it is now: a later replacement of it does not change what is read.
  static BodySource of_file(const std::filesystem::path& file) {
    BodySource source;
    source.m_file.open(file, std::ios::binary | std::ios::ate);
    // The stream was opened at its end, so tellg() is the file size; it is -1 when the open
    // failed, which becomes an empty body.
    source.m_size = static_cast<std::uint64_t>(std::max<std::streamoff>(source.m_file.tellg(), 0));
    source.m_from_file = true;
    return source;
  }

  [[nodiscard]] std::uint64_t size() const { return m_size; }

  [[nodiscard]] std::string read(std::uint64_t offset, std::size_t count) {
    if (m_bytes) {
      return m_bytes->substr(offset, count);
    }
    if (!m_from_file) {
      return pattern_bytes(offset, count);
    }
    std::string bytes(count, '\0');
    m_file.seekg(static_cast<std::streamoff>(offset));
    m_file.read(bytes.data(), static_cast<std::streamsize>(count));
    // A read that comes up short must not pass on the zero bytes the buffer was filled with.
    bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(m_file.gcount(), 0)));
    return bytes;
  }

private:
  std::uint64_t m_size = 0;
  // Optional, so that an empty fixed body differs from having none.
  std::optional<std::string> m_bytes;
  bool m_from_file = false;
  std::ifstream m_file;
};

} // namespace

// Used by the server's threads and the test's thread at once. The request handler and the body
// callbacks keep a pointer or reference to it, so it has to outlive the server thread.
struct ReleaseHost::State {
  std::filesystem::path root;
  bool tls = false;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = -1;

  // Mutable because const queries lock and wait too.
  mutable std::mutex mutex;
  mutable std::condition_variable changed; // a request finished or is held, or the host stops
  bool stopping = false;
  std::uint64_t releases = 0; // calls of release_held()
  std::size_t holding = 0;    // answers waiting for release_held() now
  std::map<std::string, HostBehaviour> behaviours;
  std::vector<LoggedRequest> log;

  // Held while files are published together, and while an answer opens its file with those
  // published with it.
  std::mutex files_mutex;
  // An entry stays after use: each answer that opens the first file afresh opens the others again.
  std::map<std::string, std::vector<std::string>> published_with; // first path → the others
  // An entry is used up by the next answer for its path.
  std::map<std::string, BodySource> opened_with_first;            // path → its next answer

  // Waits for `duration`; false when the host stops first.
  bool pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    // wait_for() returns the value of `stopping` at the end, so a full pause gives true. Wake-ups
    // meant for other waiters only check the condition again.
    return !changed.wait_for(lock, duration, [this] { return stopping; });
  }

  // Waits until held answers are released; false when the host stops first.
  bool wait_for_release() {
    std::unique_lock lock(mutex);
    // A counter rather than a flag ties a release to the answers already waiting: one that arrives
    // at count 2 goes on at 3, while one that arrives after that needs 4.
    const std::uint64_t arrived = releases;
    ++holding;
    // Wakes wait_held(), which watches `holding`.
    changed.notify_all();
    changed.wait(lock, [this, arrived] { return stopping || releases > arrived; });
    --holding;
    return !stopping;
  }

  // Returns an index, not a reference, because a later push_back may move the entries. Entries are
  // never removed, so the index stays good for the whole answer.
  std::size_t log_request(const httplib::Request& request) {
    const std::scoped_lock lock(mutex);
    log.push_back(LoggedRequest{request.method, request.path, Clock::now(), 0, false});
    return log.size() - 1;
  }

  // Counts body bytes the sink accepted, including extra ones, but no header bytes.
  void add_sent(std::size_t entry, std::uint64_t count) {
    const std::scoped_lock lock(mutex);
    log[entry].bytes_sent += count;
  }

  void finish(std::size_t entry) {
    {
      const std::scoped_lock lock(mutex);
      log[entry].finished = true;
    }
    changed.notify_all();
  }

  // Returns a copy, so a behaviour changed during an answer affects later requests only and no
  // lock is held while sending.
  HostBehaviour behaviour_for(const std::string& path) const {
    const std::scoped_lock lock(mutex);
    const auto found = behaviours.find(path);
    return found == behaviours.end() ? HostBehaviour{} : found->second;
  }

  // Delay comes first, then hold, then redirect, and only then a body, so a redirect overrides any
  // status or body set with it. Each early return has to call finish(), or wait_for_finished()
  // would never count the request; on the other path the body code does it.
  void handle(const httplib::Request& request, httplib::Response& response) {
    const std::size_t entry = log_request(request);
    const HostBehaviour behaviour = behaviour_for(request.path);
    if (behaviour.delay.count() > 0 && !pause(behaviour.delay)) {
      response.status = 503;
      finish(entry);
      return;
    }
    if (behaviour.hold && !wait_for_release()) {
      response.status = 503;
      finish(entry);
      return;
    }
    if (behaviour.redirect_to) {
      response.set_redirect(*behaviour.redirect_to, behaviour.redirect_status);
      finish(entry);
      return;
    }
    // Shared, because httplib asks for the pieces after this function has returned, and the
    // callbacks that hold the source must be copyable while its file stream is not.
    auto source = std::make_shared<BodySource>(source_for(request.path, behaviour));
    response.status = behaviour.status.value_or(200);
    for (const auto& [name, value] : behaviour.headers) {
      response.set_header(name, value);
    }
    // 404 is only for a path that has neither a file nor a behaviour that supplies a status or
    // body.
    if (!behaviour.status && !behaviour.body && !behaviour.generated &&
        !file_for(root, request.path)) {
      response.status = 404;
    }
    stream(response, std::move(source), behaviour, entry);
  }

  BodySource source_for(const std::string& path, const HostBehaviour& behaviour) {
    if (behaviour.body) {
      return BodySource::of_bytes(*behaviour.body);
    }
    if (behaviour.generated) {
      return BodySource::of_pattern(*behaviour.generated);
    }
    if (const auto file = file_for(root, path)) {
      return open_file(path, *file);
    }
    // A status set by the test goes out with an empty body; the text belongs to the plain 404.
    return BodySource::of_bytes(behaviour.status ? "" : "not found\n");
  }

  // The file of `path`, or the copy opened when the file published first with it was answered;
  // answering a first file opens the others published with it.
  BodySource open_file(const std::string& path, const std::filesystem::path& file) {
    // Held across the whole group, so publish_together() cannot replace files between opening the
    // first and the others.
    const std::scoped_lock lock(files_mutex);
    // extract() also removes the entry, so a kept copy serves one answer and the next request sees
    // the current file.
    if (auto kept = opened_with_first.extract(path)) {
      return std::move(kept.mapped());
    }
    if (const auto group = published_with.find(path); group != published_with.end()) {
      for (const std::string& other : group->second) {
        if (const auto other_file = file_for(root, other)) {
          // If A and B are published together, answering A opens B as well. When both are then
          // replaced, the next request for B still gets the bytes that match the A already sent.
          // Asking for A again replaces a copy not yet used.
          opened_with_first.insert_or_assign(other, BodySource::of_file(*other_file));
        }
      }
    }
    return BodySource::of_file(file);
  }

  void publish_together(const std::vector<std::pair<std::string, std::string>>& files) {
    const std::scoped_lock lock(files_mutex);
    for (const auto& [path, bytes] : files) {
      // relative_path() drops the leading slash; joining an absolute path would discard the root.
      replace_whole(root / std::filesystem::path(path).relative_path(), bytes);
    }
    if (files.size() > 1) {
      std::vector<std::string> others;
      for (std::size_t i = 1; i < files.size(); ++i) {
        others.push_back(files[i].first);
      }
      published_with[files.front().first] = std::move(others);
    }
  }

  // Sends the body piece by piece, as the behaviour says; a failed write (the client went
  // away) or the host's stop ends the answer.
  void stream(httplib::Response& response, std::shared_ptr<BodySource> source,
              const HostBehaviour& behaviour, std::size_t entry) {
    const std::uint64_t size = source->size();
    // With a size of 100 and truncation after 40, sending stops at 40 while a declared length
    // still says 100.
    const std::uint64_t limit = std::min(behaviour.truncate_after.value_or(size), size);
    const std::size_t piece = behaviour.drip_bytes > 0 ? behaviour.drip_bytes : k_piece_bytes;
    // Captures the behaviour by value, since the caller's copy is gone by the time pieces are
    // sent.
    const auto send_piece = [this, source, behaviour, entry, size, limit,
                             piece](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= limit) {
        // Returning false makes httplib abandon the answer, so a client that was promised more
        // sees the connection end early.
        return false;
      }
      if (behaviour.drip_interval.count() > 0 && !pause(behaviour.drip_interval)) {
        return false;
      }
      // The last piece shrinks to fit: a limit of 100000 with pieces of 65536 gives 65536, then
      // 34464.
      const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(piece, limit - offset));
      std::string bytes = source->read(offset, count);
      // Extra bytes have to share the write that completes the body, because httplib asks for
      // nothing beyond a declared length. They carry the pattern on from `size`. A truncated
      // answer never reaches this point, so it gets none.
      if (offset + count == size) {
        bytes += pattern_bytes(size, static_cast<std::size_t>(behaviour.extra_bytes));
      }
      if (!sink.write(bytes.data(), bytes.size())) {
        return false;
      }
      add_sent(entry, bytes.size());
      return true;
    };
    // The success flag is ignored: an answer the client broke off counts as finished too.
    const auto release = [this, entry](bool) { finish(entry); };
    const std::string type = "application/octet-stream";
    if (!behaviour.declare_length) {
      response.set_content_provider(
          type,
          [send_piece, limit](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= limit) {
              // Without a declared length, done() marks the end of the body, so even a truncated
              // one ends as if complete.
              sink.done();
              return true;
            }
            return send_piece(offset, sink);
          },
          release);
    } else if (size == 0) {
      response.set_content("", type);
      // No pieces will be sent, so the request is marked finished here.
      finish(entry);
    } else {
      response.set_content_provider(
          static_cast<std::size_t>(size), type,
          [send_piece](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            return send_piece(offset, sink);
          },
          release);
    }
  }
};

ReleaseHost::ReleaseHost(std::filesystem::path root, std::optional<Tls> tls)
    : m_state(std::make_unique<State>()) {
  // A client that hangs up mid-answer must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  State& state = *m_state;
  state.root = std::move(root);
  state.tls = tls.has_value();
  if (tls) {
    state.server =
        std::make_unique<httplib::SSLServer>(tls->certificate.c_str(), tls->private_key.c_str());
  } else {
    state.server = std::make_unique<httplib::Server>();
  }
  // For TLS this also catches a certificate or key that could not be loaded.
  if (!state.server->is_valid()) {
    throw std::runtime_error("release host: cannot set up the server");
  }
  // One answer per connection: a body without a length ends only when the connection closes.
  state.server->set_keep_alive_max_count(1);
  state.server->Get(".*", [&state](const httplib::Request& request, httplib::Response& response) {
    state.handle(request, response);
  });
  // Binding here, before the thread starts, lets the system pick a free port that is known as soon
  // as the constructor returns.
  state.port = state.server->bind_to_any_port("127.0.0.1");
  if (state.port <= 0) {
    throw std::runtime_error("release host: cannot bind 127.0.0.1");
  }
  // listen_after_bind() blocks until the server stops, so it needs a thread of its own.
  state.thread = std::thread([server = state.server.get()] { server->listen_after_bind(); });
  // stop() is a no-op before the server runs, so wait for that before going on.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!state.server->is_running()) {
    if (Clock::now() >= deadline) {
      throw std::runtime_error("release host: the server did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

ReleaseHost::~ReleaseHost() {
  {
    const std::scoped_lock lock(m_state->mutex);
    // Set under the lock so that a waiter cannot test the flag, miss the notification and then
    // sleep on.
    m_state->stopping = true;
  }
  m_state->changed.notify_all();
  m_state->server->stop();
  // Waiting answers have been woken by now, so the server's workers can end and the join returns;
  // only then may the state be destroyed.
  m_state->thread.join();
}

std::uint16_t ReleaseHost::port() const {
  return static_cast<std::uint16_t>(m_state->port);
}

// `path` is appended as it is, so it must bring its own leading slash.
std::string ReleaseHost::url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", m_state->tls ? "https" : "http", m_state->port, path);
}

void ReleaseHost::set_behaviour(const std::string& path, HostBehaviour behaviour) {
  const std::scoped_lock lock(m_state->mutex);
  // Replaces the path's earlier behaviour whole; fields are not merged.
  m_state->behaviours[path] = std::move(behaviour);
}

void ReleaseHost::publish_together(const std::vector<std::pair<std::string, std::string>>& files) {
  m_state->publish_together(files);
}

void ReleaseHost::clear_behaviours() {
  const std::scoped_lock lock(m_state->mutex);
  m_state->behaviours.clear();
}

void ReleaseHost::release_held() {
  {
    const std::scoped_lock lock(m_state->mutex);
    // Frees only answers already waiting; a call made while none is held has no effect on later
    // ones.
    ++m_state->releases;
  }
  m_state->changed.notify_all();
}

std::vector<LoggedRequest> ReleaseHost::requests() const {
  const std::scoped_lock lock(m_state->mutex);
  return m_state->log;
}

std::vector<std::string> ReleaseHost::paths() const {
  const std::scoped_lock lock(m_state->mutex);
  std::vector<std::string> paths;
  for (const auto& request : m_state->log) {
    paths.push_back(request.path);
  }
  return paths;
}

bool ReleaseHost::wait_held(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_state->mutex);
  // Counts answers held at the moment, not all that ever were. One just released still counts
  // until its thread has woken.
  return m_state->changed.wait_for(lock, timeout, [&] { return m_state->holding >= count; });
}

bool ReleaseHost::wait_for_finished(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_state->mutex);
  return m_state->changed.wait_for(lock, timeout, [&] {
    // Counts over the host's whole life, so a later wait must ask for the running total: two more
    // after the first three means 5.
    return static_cast<std::size_t>(std::count_if(m_state->log.begin(), m_state->log.end(),
                                                  [](const auto& r) { return r.finished; })) >=
           count;
  });
}

} // namespace lumetra::test
