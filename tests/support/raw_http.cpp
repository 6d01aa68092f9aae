/*
 * Speaks just enough HTTP/1.1 over a loopback socket to send a request untouched and take the
 * answer apart. Received bytes collect in m_input through receive_until(), the one place that
 * reads the socket. read_answer() cuts one complete answer off the front of that buffer and leaves
 * the surplus for the next call, while raw_exchange() reads until the stream ends or time runs out
 * and parses it all at once.
 */
#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace lumetra::test {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // tolower() is undefined for a negative char, hence the casts.
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// The status line and header fields of an answer's head (without its blank line).
RawAnswer parse_head(std::string_view head) {
  RawAnswer answer;
  // In "HTTP/1.1 200" the code starts at offset 9 and ends at 12, the shortest head accepted;
  // anything else keeps status 0.
  if (!head.starts_with("HTTP/1.") || head.size() < 12) {
    return answer;
  }
  answer.status = std::stoi(std::string(head.substr(9, 3)));
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const std::size_t end = head.find("\r\n", at + 2);
    // On the last line `end` is npos, so the count is huge and substr() cuts it to what is left.
    const std::string_view line = head.substr(at + 2, end - at - 2);
    const std::size_t colon = line.find(':');
    std::string value(line.substr(colon + 1));
    // A value of blanks only gives npos here, which erases it whole.
    value.erase(0, value.find_first_not_of(' '));
    answer.headers.emplace_back(line.substr(0, colon), value);
    at = end;
  }
  return answer;
}

// Everything that arrived: the head and all that followed it as the body.
RawAnswer parse(const std::string& bytes) {
  const auto head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    return {};
  }
  RawAnswer answer = parse_head(std::string_view(bytes).substr(0, head_end));
  if (answer.status != 0) {
    answer.body = bytes.substr(head_end + 4);
  }
  return answer;
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return fd;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program. send() may take only part, so the rest goes round again.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

} // namespace

std::optional<std::string> RawAnswer::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

RawAnswer raw_exchange(std::uint16_t port, std::string_view request,
                       std::chrono::milliseconds timeout) {
  RawPeer peer(port);
  if (!peer.connected()) {
    return {};
  }
  (void)peer.send(request);
  (void)peer.closed_within(timeout);
  // A failed send or a timeout does not discard what arrived, since a server may answer before it
  // has taken the whole request.
  return parse(peer.m_input);
}

// m_fd is declared before m_connected, so it is already set when the comparison reads it.
RawPeer::RawPeer(std::uint16_t port) : m_fd(connect_loopback(port)), m_connected(m_fd >= 0) {}

RawPeer::~RawPeer() {
  if (m_fd >= 0) {
    ::close(m_fd);
  }
}

bool RawPeer::send(std::string_view bytes) const {
  return m_connected && send_all(m_fd, bytes);
}

RawAnswer RawPeer::read_answer(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto head_end = m_input.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      RawAnswer answer = parse_head(std::string_view(m_input).substr(0, head_end));
      const auto length_text = answer.header("Content-Length");
      const std::size_t length = length_text ? std::stoul(*length_text) : 0;
      // With the blank line found at 40 and a length of 5, the answer is complete at 49 bytes.
      if (m_input.size() >= head_end + 4 + length) {
        answer.body = m_input.substr(head_end + 4, length);
        m_input.erase(0, head_end + 4 + length);
        return answer;
      }
    }
    if (!receive_until(deadline)) {
      return {};
    }
  }
}

bool RawPeer::closed_within(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (receive_until(deadline)) {
  }
  return m_closed;
}

bool RawPeer::receive_until(std::chrono::steady_clock::time_point deadline) {
  if (m_closed || !m_connected) {
    return false;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  pollfd wait{.fd = m_fd, .events = POLLIN, .revents = 0};
  // A negative timeout would make poll() wait without end, so a passed deadline is caught first.
  if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
    return false;
  }
  char buffer[16384];
  const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
  // Zero is an orderly end and a negative result an error such as a reset; both count as closed.
  if (n <= 0) {
    m_closed = true;
    return false;
  }
  m_input.append(buffer, static_cast<std::size_t>(n));
  return true;
}

} // namespace lumetra::test
