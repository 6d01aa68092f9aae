#pragma once
// The desktop program's self-update: once per start, the feed is asked for a newer version;
// a newer program file is downloaded (size-capped), verified against the pinned minisign key
// and key id, written into a private temporary folder and put in place of the program file
// atomically, so that it starts with the next launch. A failed check leaves the program file
// untouched.
//
// Feed document: {"version": "4.8.0", "notes": ..., "pub_date": ...,
//   "platforms": {"linux-x86_64": {"url": ..., "signature": <Base64 of a .minisig text>}}}
// or "url" and "signature" at the top level for every platform. A 204 answer means no update.

#include "common/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace lumetra::desktop_lib {

struct UpdateSettings {
  std::string endpoint;
  std::string pubkey;            // Base64 of the minisign public key file
  std::string current_version;   // this program's version
  std::string platform;          // "linux-x86_64"
  std::filesystem::path program; // the file that a verified update replaces
  std::uint64_t max_download_bytes = 512ull * 1024 * 1024;
};

// The settings of this build, for the running program file.
[[nodiscard]] UpdateSettings build_update_settings(std::filesystem::path program);

struct UpdateOffer {
  std::string version;
  std::string url;
  std::string signature;
};

// Runs the whole check and install; the one line it reports (with its line feed), or none.
[[nodiscard]] std::optional<std::string> check_desktop_update(const UpdateSettings& settings);

// The parts, for tests and the task above.
[[nodiscard]] Result<std::optional<UpdateOffer>> check_for_update(const UpdateSettings& settings);
[[nodiscard]] Status download_and_install(const UpdateSettings& settings, const UpdateOffer& offer);

} // namespace lumetra::desktop_lib
