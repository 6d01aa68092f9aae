// Whose a local party is, from the kernel: the other end of a real loopback connection, the
// listeners of a port, and folders in a temporary folder.
#include "platform/ownership.hpp"

#include "platform/process.hpp"
#include "support/free_port.hpp"
#include "support/temp_dir.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace lumetra::platform {
namespace {

namespace fs = std::filesystem;

// A socket closed with its holder.
struct Socket {
  // This initializer runs only for the default constructor. The adopting one sets fd itself, so no
  // extra socket is created and leaked.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Socket() = default;
  explicit Socket(int adopted) : fd(adopted) {}
  // Two copies would close the same descriptor twice, and the second close could hit an unrelated
  // one that had since received the number.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    // A failed socket or accept4 call leaves -1 here, which must not be closed.
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Gives either end of the connection as seen from fd: its own address when local is true,
// otherwise the peer's. The port is converted back to host order, so it compares directly with the
// number passed to loopback().
TcpEnd end_of(int fd, bool local) {
  sockaddr_in address{};
  socklen_t size = sizeof(address);
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  EXPECT_EQ(local ? ::getsockname(fd, raw, &size) : ::getpeername(fd, raw, &size), 0);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
  return {text, ntohs(address.sin_port)};
}

TEST(Ownership, TheKernelNamesThisUserAtBothEndsOfALoopbackConnectionAndAsItsListener) {
  const std::uint16_t port = test::free_port();
  Socket listener;
  const sockaddr_in address = loopback(port);
  const int one = 1;
  // Must come before bind. It lets the port be bound although earlier connections on it may still
  // linger in TIME_WAIT.
  ASSERT_EQ(::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)), 0);
  ASSERT_EQ(::bind(listener.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener.fd, 4), 0);
  EXPECT_THAT(listener_owners(port), testing::ElementsAre(current_user_id()));
  EXPECT_EQ(foreign_listener_owner(port), std::nullopt);

  Socket client;
  // The kernel completes the connection from the listen backlog, so one thread can connect first
  // and accept afterwards without blocking itself.
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  const Socket server(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(server.fd, 0);
  // Asks from both sides: the server's local end is the client's remote end, so the two rounds
  // look up opposite sockets of the same connection.
  for (const int fd : {client.fd, server.fd}) {
    const auto owner = connection_peer_owner(end_of(fd, true), end_of(fd, false));
    EXPECT_EQ(owner, current_user_id());
    EXPECT_TRUE(is_this_users(owner));
  }
  // A connection the kernel has no socket for has no owner, and is nobody of ours.
  const auto nobody = connection_peer_owner(end_of(client.fd, true), {"127.0.0.1", 1});
  EXPECT_EQ(nobody, std::nullopt);
  EXPECT_FALSE(is_this_users(nobody));
  // Text that does not parse as an address gives no owner, the same answer as for an unknown
  // connection.
  EXPECT_EQ(connection_peer_owner({"not an address", 1}, {"127.0.0.1", port}), std::nullopt);
}

TEST(Ownership, AFolderIsUsedOnlyWhenItIsThisUsersAndNoOtherAccountMayWriteInIt) {
  const test::TempDir temp;
  struct Case {
    const char* name;
    fs::perms mode;
    bool foreign;      // owned by uid 65534 (needs root)
    const char* error; // empty: used
  };
  // The refused modes each give away write access. The sticky bit only restricts who may delete or
  // rename entries; others can still create them, so 1777 is refused as well.
  const std::vector<Case> cases = {
      {"private", fs::perms::owner_all, false, ""},
      {"readable by all", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec,
       false, ""},
      {"writable by the group", fs::perms::owner_all | fs::perms::group_write, false, "chmod 700"},
      {"writable by all, sticky", fs::perms::all | fs::perms::sticky_bit, false, "with mode 1777"},
      {"another account's", fs::perms::owner_all, true, "owned by uid 65534 with mode 0700"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only root can give a folder to another account, so that case is left out for ordinary users.
    if (c.foreign && ::geteuid() != 0) {
      continue;
    }
    const fs::path folder = temp.path() / c.name;
    fs::create_directory(folder);
    // Set separately because the umask could strip the write bits for group and others at
    // creation, and those are what the cases are about.
    fs::permissions(folder, c.mode);
    if (c.foreign) {
      ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    }
    const Status checked = require_own_folder(folder);
    EXPECT_EQ(checked.has_value(), std::string(c.error).empty());
    if (!checked) {
      EXPECT_THAT(checked.error().message(), testing::HasSubstr(folder.string()));
      // Accepted cases do not get here. For refused ones the message must hold the case's
      // fragment, such as "with mode 1777": 0777 for everyone plus 1000 for the sticky bit.
      EXPECT_THAT(checked.error().message(), testing::HasSubstr(c.error));
    }
  }
  // A folder that does not exist passes, so success does not mean that the folder is there.
  EXPECT_TRUE(require_own_folder(temp.path() / "missing"));
}

} // namespace
} // namespace lumetra::platform
