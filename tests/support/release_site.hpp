#pragma once
// A distribution site for tests: a ReleaseHost serving signed releases that the program
// under test accepts (signed with this build's key), laid out as the real host is:
//   <base>/manifest.json, <base>/manifest.sig                 the latest release
//   <base>/manifests/<version>/manifest.{json,sig}            every published release
//   <base>/base/<version>/<runtime file name>                 the runtime artifacts
// where <base> is url() ("http://127.0.0.1:<port>/lumetra-mcp").

#include "support/manifest_signer.hpp"
#include "support/release_host.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace lumetra::test {

class ReleaseSite {
public:
  explicit ReleaseSite(std::filesystem::path root);

  [[nodiscard]] ReleaseHost& host() { return m_host; }
  [[nodiscard]] const std::filesystem::path& root() const { return m_root; }
  // The distribution base URL.
  [[nodiscard]] std::string url() const;
  // The URL path of a file under the base: path("manifest.json") is "/lumetra-mcp/manifest.json".
  [[nodiscard]] static std::string path(std::string_view relative);
  [[nodiscard]] static std::string artifact_path(std::string_view version);

  struct Options {
    std::uint64_t sequence = 1;
    bool latest = true;                        // also publish as <base>/manifest.*
    std::function<void(ManifestFields&)> edit; // changes what is signed
    SignHooks hooks;                           // changes bytes around signing
  };
  // Publishes release `version` whose runtime artifact is `runtime`; the manifest as signed.
  ManifestFields publish(const std::string& version, std::string_view runtime,
                         const Options& options);
  ManifestFields publish(const std::string& version, std::string_view runtime);

private:
  std::filesystem::path m_root;
  ReleaseHost m_host;
};

// Runtime bytes that differ per version (a small executable shell script with a trailer).
[[nodiscard]] std::string runtime_bytes(std::string_view version);

} // namespace lumetra::test
