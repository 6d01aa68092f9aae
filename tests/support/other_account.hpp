#pragma once
// Another account of this machine for tests: programs run as uid 65534 (`setpriv`), the
// stranger that shares the loopback address and the temporary folders with the user.
#include "support/process.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace lumetra::test {

inline constexpr unsigned k_other_uid = 65534;

// Whether this machine lets the tests run a program as the other account (root, and setpriv).
[[nodiscard]] bool can_run_as_other_account();

// The arguments that run `program args...` as the other account under setpriv.
[[nodiscard]] RunOptions as_other_account(const std::filesystem::path& program,
                                          std::vector<std::string> args);

// An HTTP client of the other account (or of this user): sends one request to 127.0.0.1:port
// with a Host and an Origin that the dashboard's guards admit, and prints the status code on
// its first line and the body after it.
[[nodiscard]] RunResult send_as(bool other, std::uint16_t port, const std::string& method,
                                const std::string& target, const std::string& body = "");

// A server of the other account on 127.0.0.1:port that answers every request as a ready
// runtime of `version` would and appends each request it gets to `received` (a file in a
// folder the other account may write). Started once it listens.
class OtherAccountServer {
public:
  OtherAccountServer(std::uint16_t port, std::string version, std::filesystem::path received);
  [[nodiscard]] bool listening() const { return m_listening; }
  // What it was sent so far.
  [[nodiscard]] std::string received() const;

private:
  std::filesystem::path m_received;
  std::unique_ptr<BackgroundProcess> m_process;
  bool m_listening = false;
};

} // namespace lumetra::test
