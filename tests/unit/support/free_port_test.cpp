// The tests' port source: ports outside the ephemeral range, free, and never held by two
// processes at once, the C++ and the Python side alike.
#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <set>
#include <string>
#include <vector>

namespace lumetra::test {
namespace {

using namespace std::chrono_literals;

// A TCP socket on 127.0.0.1 (or the wildcard address) at `port`, 0 for one the kernel picks.
class BoundSocket {
public:
  // m_bound becomes true when bind, the optional listen and getsockname all succeed; the chain
  // stops at the first failure. With port 0, getsockname writes the kernel's choice back into
  // `address`, so m_port is the real number. If bind fails, m_port is just the port that was asked
  // for.
  BoundSocket(std::uint16_t port, bool listening, in_addr_t host = INADDR_LOOPBACK)
      : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(host);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    m_bound = ::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
              (!listening || ::listen(m_fd, 8) == 0) &&
              ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    m_port = ntohs(address.sin_port);
  }
  // The object owns its descriptor, and a copy would close the same number twice.
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;
  ~BoundSocket() { ::close(m_fd); }

  [[nodiscard]] bool bound() const { return m_bound; }
  [[nodiscard]] std::uint16_t port() const { return m_port; }

private:
  int m_fd;
  bool m_bound = false;
  std::uint16_t m_port = 0;
};

TEST(FreePort, HandsOutDistinctPortsOutsideTheEphemeralRangeThatAProgramCanBind) {
  const PortRange ephemeral = ephemeral_port_range();
  // `insert` reports false in `second` for a value already present, which is how a repeated port
  // shows up.
  std::set<std::uint16_t> seen;
  for (int i = 0; i < 50; ++i) {
    const std::uint16_t port = free_port();
    EXPECT_GE(port, k_lowest_test_port);
    EXPECT_TRUE(port < ephemeral.first || port > ephemeral.last)
        << port << " lies in the ephemeral range " << ephemeral.first << "-" << ephemeral.last;
    EXPECT_TRUE(seen.insert(port).second) << port << " was handed out twice";
    // The listener closes at the end of each pass, so a port from an earlier pass is no longer in
    // use when the next is drawn. That the numbers still differ must come from free_port itself.
    const BoundSocket server(port, true);
    EXPECT_TRUE(server.bound()) << "the program under test cannot bind " << port;
  }
}

TEST(FreePort, AReservationIsRefusedWhileThePortIsInUse) {
  struct Case {
    const char* what;
    bool listening;
    in_addr_t host;
  };
  const Case cases[] = {
      {"a listener on 127.0.0.1", true, INADDR_LOOPBACK},
      {"a bound socket that does not listen", false, INADDR_LOOPBACK},
      {"a listener on every address", true, INADDR_ANY},
  };
  for (const Case& c : cases) {
    // The kernel picks the port, so the case cannot clash with a fixed number in use on the
    // machine. `other` lives until the end of the pass and still has the port when reserve_port is
    // asked for it.
    const BoundSocket other(0, c.listening, c.host);
    ASSERT_TRUE(other.bound()) << c.what;
    EXPECT_FALSE(reserve_port(other.port())) << c.what;
  }
  // free_port leaves its port reserved for this process, so asking for the same number again is
  // refused although no socket is bound to it.
  const std::uint16_t mine = free_port();
  EXPECT_FALSE(reserve_port(mine)) << "a port this process holds already";
}

TEST(FreePort, APortAnotherProcessHoldsIsNotHandedOutUntilItsHolderEnds) {
  // The shell scripts' holder, watching a sleeper: it holds its ports while the sleeper runs.
  BackgroundProcess watched(helper_binary("sleeper"), {.args = {"600000"}});
  BackgroundProcess holder(LUMETRA_PYTHON3,
                           {.args = {LUMETRA_FREE_PORT_PY, "--hold", "100", "--while-pid",
                                     std::to_string(watched.pid())}});
  std::set<std::uint16_t> theirs;
  // The holder prints one port per line. The loop ends when read_line returns nothing, and the set
  // then has 100 entries only if the ports were all different.
  while (const auto line = holder.read_line(30s)) {
    theirs.insert(static_cast<std::uint16_t>(std::stoi(*line)));
  }
  ASSERT_EQ(theirs.size(), 100U);
  // Twice as many draws as the other process holds ports, each of which must miss the whole set.
  for (int i = 0; i < 200; ++i) {
    EXPECT_FALSE(theirs.contains(free_port()));
  }
  for (const std::uint16_t port : theirs) {
    EXPECT_FALSE(reserve_port(port)) << port << " is held by the other process";
  }

  // The watched sleeper is killed, not the holder: the holder has to notice this and let its ports
  // go by itself.
  watched.kill(SIGKILL);
  std::vector<std::uint16_t> waiting(theirs.begin(), theirs.end());
  EXPECT_TRUE(eventually(
      [&] {
        // A port leaves the list as soon as it is reserved here. It must not be tried again,
        // because a port this process already holds is refused and the list would not become
        // empty.
        std::erase_if(waiting, [](std::uint16_t port) { return reserve_port(port); });
        return waiting.empty();
      },
      30s))
      << waiting.size() << " ports are still held after the holder's watched process ended";
}

} // namespace
} // namespace lumetra::test
