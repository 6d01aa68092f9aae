#pragma once
// Where releases come from: the distribution base URL, the release channel, and the
// locations of the signed manifest and its signature, each with its setting override.
// Settings are read afresh on every call, so a changed environment takes effect at once.

#include <string>
#include <string_view>
#include <utility>

namespace lumetra::runtime {

inline constexpr std::string_view k_latest_channel = "latest";

// The base URL that artifact URLs must share their origin with: PUBLIC_BASE_URL, else
// BASE_URL, else the built-in default; trailing "/" removed.
[[nodiscard]] std::string base_url();

// The requested channel: the VERSION setting, else "latest". Anything but exactly "latest"
// pins a version.
[[nodiscard]] std::string release_channel();

// The manifest and signature URLs for a base and a channel, before any override.
[[nodiscard]] std::pair<std::string, std::string> default_manifest_urls(std::string_view base,
                                                                        std::string_view channel);

// The manifest URL after the MANIFEST_URL override.
[[nodiscard]] std::string manifest_url();

// The signature URL: MANIFEST_SIG_URL, else one derived from MANIFEST_URL, else the default.
[[nodiscard]] std::string manifest_signature_url();

} // namespace lumetra::runtime
