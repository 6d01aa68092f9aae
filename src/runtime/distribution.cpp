/*
 * Works out the manifest and signature URLs from settings, with built-in defaults behind them. An
 * override is returned as written; without one, the base URL and the channel go through
 * `default_manifest_urls`, which yields both locations as a pair so that they point into the same
 * folder.
 */
#include "runtime/distribution.hpp"

#include "platform/env_lookup.hpp"
#include "runtime/distribution_defaults.hpp"

namespace lumetra::runtime {
namespace {

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') {
    text.pop_back();
  }
  return text;
}

} // namespace

std::string base_url() {
  auto value = platform::env_lookup(platform::setting::public_base_url);
  if (!value) {
    value = platform::env_lookup(platform::setting::base_url);
  }
  return without_trailing_slashes(value.value_or(std::string(k_default_base_url)));
}

std::string release_channel() {
  return platform::env_lookup(platform::setting::version).value_or(std::string(k_latest_channel));
}

std::pair<std::string, std::string> default_manifest_urls(std::string_view base,
                                                          std::string_view channel) {
  std::string directory = without_trailing_slashes(std::string(base));
  // For base `B/` and channel `1.2.3` this gives `B/manifests/1.2.3/manifest.json`; for `latest`
  // it gives `B/manifest.json`.
  if (channel != k_latest_channel) {
    directory += "/manifests/";
    directory += channel;
  }
  return {directory + "/manifest.json", directory + "/manifest.sig"};
}

std::string manifest_url() {
  if (auto overridden = platform::env_lookup(platform::setting::manifest_url)) {
    return *overridden;
  }
  return default_manifest_urls(base_url(), release_channel()).first;
}

std::string manifest_signature_url() {
  if (auto overridden = platform::env_lookup(platform::setting::manifest_sig_url)) {
    return *overridden;
  }
  // An overridden manifest takes its signature along: `x/manifest.json` leads to `x/manifest.sig`,
  // and `x/m.json` to `x/m.json.sig`. Going straight to the default could pair it with the
  // signature of other bytes.
  if (auto manifest = platform::env_lookup(platform::setting::manifest_url)) {
    constexpr std::string_view k_name = "manifest.json";
    if (manifest->ends_with(k_name)) {
      return manifest->substr(0, manifest->size() - k_name.size()) + "manifest.sig";
    }
    return *manifest + ".sig";
  }
  return default_manifest_urls(base_url(), release_channel()).second;
}

} // namespace lumetra::runtime
