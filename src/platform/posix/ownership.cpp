// Owners of sockets from the kernel's socket table (sock_diag over netlink, as `ss` asks it),
// and the folder rule.
#include "platform/ownership.hpp"

#include "platform/folders.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

namespace lumetra::platform {
namespace {

// How long the kernel is given to answer one request; it answers at once.
constexpr int k_answer_timeout_ms = 2000;
// The most of a listener dump that is read: a few bytes a listening socket.
constexpr std::size_t k_max_dump_messages = 65536;

struct Address {
  int family = AF_INET;
  std::array<std::uint32_t, 4> words{};
};

std::optional<Address> parse_address(const std::string& text) {
  Address address;
  if (::inet_pton(AF_INET, text.c_str(), address.words.data()) == 1) {
    return address;
  }
  address.family = AF_INET6;
  if (::inet_pton(AF_INET6, text.c_str(), address.words.data()) == 1) {
    return address;
  }
  return std::nullopt;
}

// A netlink socket of the sock_diag family, closed with its holder.
class DiagSocket {
public:
  DiagSocket() : m_fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  DiagSocket(const DiagSocket&) = delete;
  DiagSocket& operator=(const DiagSocket&) = delete;
  ~DiagSocket() {
    if (m_fd >= 0) {
      ::close(m_fd);
    }
  }

  bool send(const inet_diag_req_v2& request, std::uint16_t flags) const {
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | flags;
    message.request = request;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return m_fd >= 0 &&
           ::sendto(m_fd, &message, sizeof(message), 0, reinterpret_cast<const sockaddr*>(&kernel),
                    sizeof(kernel)) == static_cast<ssize_t>(sizeof(message));
  }

  // Hands each socket the kernel answers to `each` until the answer ends; false on an error
  // or no answer in time.
  template <typename Each> bool receive(Each&& each) const {
    std::array<char, 32768> buffer{};
    for (std::size_t messages = 0; messages < k_max_dump_messages;) {
      pollfd ready{m_fd, POLLIN, 0};
      if (::poll(&ready, 1, k_answer_timeout_ms) != 1) {
        return false;
      }
      const ssize_t got = ::recv(m_fd, buffer.data(), buffer.size(), 0);
      if (got <= 0) {
        return false;
      }
      const auto size = static_cast<std::size_t>(got);
      for (std::size_t at = 0; at + sizeof(nlmsghdr) <= size; ++messages) {
        nlmsghdr header{};
        std::memcpy(&header, buffer.data() + at, sizeof(header));
        if (header.nlmsg_len < sizeof(nlmsghdr) || at + header.nlmsg_len > size) {
          return false;
        }
        if (header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR) {
          return header.nlmsg_type == NLMSG_DONE;
        }
        if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            header.nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          inet_diag_msg socket{};
          std::memcpy(&socket, buffer.data() + at + NLMSG_HDRLEN, sizeof(socket));
          if (!each(socket)) {
            return true;
          }
        }
        at += NLMSG_ALIGN(header.nlmsg_len);
      }
    }
    return false;
  }

private:
  int m_fd;
};

inet_diag_req_v2 tcp_request(int family) {
  inet_diag_req_v2 request{};
  request.sdiag_family = static_cast<std::uint8_t>(family);
  request.sdiag_protocol = IPPROTO_TCP;
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return request;
}

std::string mode_text(unsigned mode) {
  return fmt::format("{:04o}", mode & 07777U);
}

} // namespace

std::optional<std::uint32_t> connection_peer_owner(const TcpEnd& local, const TcpEnd& remote) {
  const auto ours = parse_address(local.address);
  const auto theirs = parse_address(remote.address);
  if (!ours || !theirs || ours->family != theirs->family) {
    return std::nullopt;
  }
  // The socket asked for is the other end: its own end is our remote, its peer our local.
  inet_diag_req_v2 request = tcp_request(ours->family);
  request.idiag_states = ~0U;
  request.id.idiag_sport = htons(remote.port);
  request.id.idiag_dport = htons(local.port);
  std::memcpy(request.id.idiag_src, theirs->words.data(), sizeof(request.id.idiag_src));
  std::memcpy(request.id.idiag_dst, ours->words.data(), sizeof(request.id.idiag_dst));
  const DiagSocket diag;
  if (!diag.send(request, 0)) {
    return std::nullopt;
  }
  std::optional<std::uint32_t> owner;
  (void)diag.receive([&](const inet_diag_msg& socket) {
    // A lookup that finds no connection may name a listener on that port: that is no peer.
    if (socket.idiag_state != TCP_LISTEN && socket.id.idiag_sport == request.id.idiag_sport &&
        socket.id.idiag_dport == request.id.idiag_dport) {
      owner = socket.idiag_uid;
    }
    return false;
  });
  return owner;
}

std::vector<std::uint32_t> listener_owners(std::uint16_t port) {
  std::vector<std::uint32_t> owners;
  for (const int family : {AF_INET, AF_INET6}) {
    inet_diag_req_v2 request = tcp_request(family);
    request.idiag_states = 1U << TCP_LISTEN;
    const DiagSocket diag;
    if (!diag.send(request, NLM_F_DUMP)) {
      continue;
    }
    (void)diag.receive([&](const inet_diag_msg& socket) {
      if (ntohs(socket.id.idiag_sport) == port &&
          std::ranges::find(owners, socket.idiag_uid) == owners.end()) {
        owners.push_back(socket.idiag_uid);
      }
      return true;
    });
  }
  return owners;
}

bool is_this_users(std::optional<std::uint32_t> owner) {
  return owner && *owner == current_user_id();
}

std::optional<std::uint32_t> foreign_listener_owner(std::uint16_t port) {
  for (const std::uint32_t owner : listener_owners(port)) {
    if (!is_this_users(owner)) {
      return owner;
    }
  }
  return std::nullopt;
}

std::optional<std::uint32_t> local_socket_peer_owner(std::intptr_t socket) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  if (::getsockopt(static_cast<int>(socket), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
      size != sizeof(peer)) {
    return std::nullopt;
  }
  return peer.uid;
}

Result<std::filesystem::path>
own_socket_folder(const std::optional<std::filesystem::path>& preferred, std::string_view name) {
  std::error_code ec;
  if (preferred && !preferred->empty() && std::filesystem::is_directory(*preferred, ec) &&
      require_own_folder(*preferred)) {
    return *preferred;
  }
  const std::filesystem::path folder =
      system_temp_folder() / fmt::format("{}-{}", name, current_user_id());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(
        Error::from_errno([&] { return fmt::format("cannot create {}", folder.string()); }));
  }
  // What another account made under that name first is not used.
  struct stat facts {};
  if (::lstat(folder.c_str(), &facts) != 0 || !S_ISDIR(facts.st_mode)) {
    return fail(fmt::format("{} is no folder of this user's: remove it", folder.string()));
  }
  LUMETRA_TRY(require_own_folder(folder));
  return folder;
}

Status require_own_folder(const std::filesystem::path& path) {
  struct stat facts {};
  if (::stat(path.c_str(), &facts) != 0) {
    if (errno == ENOENT) {
      return {};
    }
    return fail(Error::from_errno([&] { return fmt::format("cannot examine {}", path.string()); }));
  }
  // What is no folder is refused by whatever tries to use it as one.
  if (!S_ISDIR(facts.st_mode)) {
    return {};
  }
  const std::uint32_t user = current_user_id();
  bool owned = facts.st_uid == user;
  if (!owned && user == 0) {
    // Root run for a user (`sudo -E`) uses that user's folders, as it writes their files.
    struct stat home {};
    owned = ::stat(home_dir().c_str(), &home) == 0 && home.st_uid == facts.st_uid;
  }
  const bool shared = (facts.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (owned && !shared) {
    return {};
  }
  const std::string folder = path.string();
  const std::string fix =
      owned ? fmt::format("`chmod 700 {}`", folder)
            : fmt::format("remove it, or make it yours and `chmod 700 {}`", folder);
  return fail(fmt::format("{} is owned by uid {} with mode {}, and another account may change "
                          "what is in it: {}",
                          folder, facts.st_uid, mode_text(facts.st_mode), fix));
}

} // namespace lumetra::platform
