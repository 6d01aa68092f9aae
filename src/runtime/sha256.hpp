#pragma once
// SHA-256 (FIPS 180-4), fed in chunks so files of any size hash in flat memory.

#include "common/error.hpp"
#include "platform/fs.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace lumetra::runtime::crypto {

class Sha256 {
public:
  // Never throws. Should the library fail to set the hasher up (it only does when memory is
  // exhausted), every update is dropped and `finish_hex` gives the empty text, which matches
  // no digest: a check fails closed.
  Sha256() noexcept;
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(std::string_view bytes);
  // The digest as 64 lower-case hexadecimal digits (empty when the hasher could not be set
  // up). The hasher is spent afterwards.
  [[nodiscard]] std::string finish_hex();

private:
  struct State;
  std::unique_ptr<State> m_state;
};

// The digest of `bytes` as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);
// The digest of the file's bytes, read in chunks.
[[nodiscard]] Result<std::string> sha256_file_hex(const std::filesystem::path& path);
// The digest of what is left to read of an open file, read in chunks.
[[nodiscard]] Result<std::string> sha256_file_hex(platform::File& file);

} // namespace lumetra::runtime::crypto
