#pragma once
// A release host for tests: an HTTP server on 127.0.0.1, on a free port and its own threads,
// that serves the files of a folder the way the distribution host serves manifests and
// artifacts, and that can be told, per path, to misbehave: answer another status, wait
// before answering, drip the body, cut it short with or without Content-Length, redirect,
// or send more than it declares. Every request is logged. The server stops when the object
// dies; answers still dripping or waiting are cut off at once.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumetra::test {

// How the host answers one path. The default serves the file under the root with 200, its
// length declared, or 404 when there is no such file.
struct HostBehaviour {
  std::optional<int> status;                   // answer this status with the body below
  std::optional<std::string> body;             // these bytes instead of the file
  std::optional<std::uint64_t> generated;      // this many pattern bytes instead of the file
  std::chrono::milliseconds delay{0};          // wait before answering
  bool hold = false;                           // wait before answering until release_held()
  std::size_t drip_bytes = 0;                  // send the body this many bytes at a time...
  std::chrono::milliseconds drip_interval{0};  // ...with this pause before each piece
  std::optional<std::uint64_t> truncate_after; // close the connection after this many bytes
  bool declare_length = true;                  // false: no Content-Length, the close ends the body
  std::uint64_t extra_bytes = 0;               // bytes sent beyond the declared length
  std::optional<std::string> redirect_to;      // answer `redirect_status` with this Location
  int redirect_status = 302;
  std::vector<std::pair<std::string, std::string>> headers; // header lines added to the answer
};

struct LoggedRequest {
  std::string method;
  std::string path; // as sent: "/a/b", or the whole URL when the host is asked as a proxy
  std::chrono::steady_clock::time_point time;
  std::uint64_t bytes_sent = 0; // body bytes written to the connection
  bool finished = false;        // the answer has ended (completely or not)
};

class ReleaseHost {
public:
  // PEM files for a host that speaks https instead of http.
  struct Tls {
    std::filesystem::path certificate;
    std::filesystem::path private_key;
  };

  // Starts serving `root`. Throws std::runtime_error when the server cannot start.
  explicit ReleaseHost(std::filesystem::path root, std::optional<Tls> tls = std::nullopt);
  ReleaseHost(const ReleaseHost&) = delete;
  ReleaseHost& operator=(const ReleaseHost&) = delete;
  ~ReleaseHost();

  [[nodiscard]] std::uint16_t port() const;
  // "http://127.0.0.1:<port>" (or https) followed by `path`.
  [[nodiscard]] std::string url(std::string_view path = "") const;

  void set_behaviour(const std::string& path, HostBehaviour behaviour);
  // Publishes files (URL path, bytes) as one change: each replaces its file whole, and an
  // answer of the first opens the others with it, so that a client asking for the first and
  // then the others gets them as published together, whatever is published in between.
  void publish_together(const std::vector<std::pair<std::string, std::string>>& files);
  void clear_behaviours();
  // Lets every answer that `HostBehaviour::hold` is holding go on; later ones wait again.
  void release_held();

  [[nodiscard]] std::vector<LoggedRequest> requests() const;
  [[nodiscard]] std::vector<std::string> paths() const;
  // Waits until `count` answers are held by `HostBehaviour::hold` at once, so that their
  // requests are waiting for an answer; false at the timeout.
  [[nodiscard]] bool wait_held(std::size_t count, std::chrono::milliseconds timeout) const;
  // Waits until `count` requests have finished their answers; false at the timeout.
  [[nodiscard]] bool wait_for_finished(std::size_t count, std::chrono::milliseconds timeout) const;

private:
  struct State;
  std::unique_ptr<State> m_state;
};

} // namespace lumetra::test
