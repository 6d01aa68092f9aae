#pragma once
// Whether a local party is this user's: the other end of a connection, the listener of a port,
// a folder. The loopback address and the shared folders are every account's; only the
// kernel's word on the owner makes a party this user's, and a party it cannot name is not.

#include "common/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra::platform {

// One end of a TCP connection: a numeric IPv4 or IPv6 address and a port.
struct TcpEnd {
  std::string address;
  std::uint16_t port = 0;
};

// The account that holds the other end of this process's TCP connection from `local` to
// `remote`, from the kernel's socket table for that one socket (one lookup, no scan); none
// when the kernel names no such socket here (a peer on another machine, or one gone).
[[nodiscard]] std::optional<std::uint32_t> connection_peer_owner(const TcpEnd& local,
                                                                 const TcpEnd& remote);
// The accounts of the sockets that listen for TCP connections on `port` of any address,
// each once; empty when none listens or the table cannot be read.
[[nodiscard]] std::vector<std::uint32_t> listener_owners(std::uint16_t port);
// Whether `owner` is this process's user; an owner that is not known never is.
[[nodiscard]] bool is_this_users(std::optional<std::uint32_t> owner);
// The first owner of the listeners on `port` that is not this user's, if any.
[[nodiscard]] std::optional<std::uint32_t> foreign_listener_owner(std::uint16_t port);

// The account of the process at the other end of a connected local (Unix) socket, as the
// kernel recorded it when the connection was made (SO_PEERCRED); none when it cannot say.
[[nodiscard]] std::optional<std::uint32_t> local_socket_peer_owner(std::intptr_t socket);

// Succeeds when the folder at `path` (links followed) is this user's and no other account
// may write in it: owned by this user (root may use the folders of the home it runs for: those
// of HOME's owner) and not writable by its group or others. A missing folder passes (it is
// made 0700 by whoever needs it), and so does what is no folder (its use fails). Errors name the
// folder, its owner and mode, and the fix:
// "<folder> is owned by uid 65534 with mode 0777, and another account may change what is in
// it: remove it, or make it yours and `chmod 700 <folder>`".
[[nodiscard]] Status require_own_folder(const std::filesystem::path& path);
// A folder of this user's for the sockets of a program named `name`: `preferred` when it is
// given, exists and passes `require_own_folder`; else "<name>-<uid>" in the system's
// temporary folder, made 0700 when missing and used only when it passes the rule too.
[[nodiscard]] Result<std::filesystem::path>
own_socket_folder(const std::optional<std::filesystem::path>& preferred, std::string_view name);

} // namespace lumetra::platform
