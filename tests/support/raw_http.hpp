#pragma once
// An HTTP/1.1 exchange written byte for byte, for tests of servers that must cope with
// requests no ordinary client sends (two Host headers, none, raw bytes in a target), and a
// connection written and read step by step (`RawPeer`), for requests that arrive slowly, in
// pieces or without end.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumetra::test {

struct RawAnswer {
  int status = 0; // 0 when no status line arrived
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (ASCII case ignored).
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// Connects to 127.0.0.1:`port`, sends `request` as it is and reads until the server closes
// the connection (send "Connection: close") or `timeout` passes.
[[nodiscard]] RawAnswer raw_exchange(std::uint16_t port, std::string_view request,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

// One client connection to 127.0.0.1:`port`, written and read byte for byte. `send` may run
// on another thread than the reads.
class RawPeer {
public:
  explicit RawPeer(std::uint16_t port);
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  ~RawPeer();

  [[nodiscard]] bool connected() const { return m_connected; }
  // False once the connection no longer takes bytes.
  bool send(std::string_view bytes) const;
  // The next answer (head and a Content-Length body); status 0 when none came in `timeout`.
  [[nodiscard]] RawAnswer read_answer(std::chrono::milliseconds timeout);
  // True when the server ends the connection (end of stream or reset) within `timeout`.
  [[nodiscard]] bool closed_within(std::chrono::milliseconds timeout);

private:
  friend RawAnswer raw_exchange(std::uint16_t, std::string_view, std::chrono::milliseconds);

  // Reads what arrives before `deadline`; false at the deadline or when the stream ended.
  bool receive_until(std::chrono::steady_clock::time_point deadline);

  int m_fd;
  bool m_connected = false;
  bool m_closed = false;
  std::string m_input;
};

} // namespace lumetra::test
