// The test distribution site as the update worker sees it while a test publishes: the
// manifest and its signature are read as one release, never half of each.
#include "support/release_site.hpp"
#include "support/temp_dir.hpp"

#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace lumetra::test {
namespace {

class ReleaseSiteTest : public TempDirTest {};

TEST_F(ReleaseSiteTest, AClientReadingTheManifestThenItsSignatureGetsOnePublishedPair) {
  ReleaseSite site(m_temp.path() / "site");
  std::mutex mutex;
  std::map<std::string, std::string> signature_of; // manifest bytes → the signature published
  // Signs the manifest for this version and sequence, records the pair, then publishes. The
  // separate signing has to give the same bytes as the site's own publish, since the reader looks
  // pairs up by the manifest it received.
  const auto publish = [&](std::uint64_t sequence) {
    const std::string version = "1.0." + std::to_string(sequence);
    const SignedManifest signed_manifest = sign_manifest([&] {
      ManifestFields fields = release_spec(version, site.url(), sequence);
      set_runtime(fields, runtime_bytes(version));
      return fields;
    }());
    {
      // Recorded before the site shows the release, so a reader that gets the new manifest finds
      // it in the map. The lock is released before the publish.
      const std::scoped_lock lock(mutex);
      signature_of[signed_manifest.manifest] = signed_manifest.signature_text();
    }
    site.publish(version, runtime_bytes(version), {.sequence = sequence});
  };
  publish(1);

  std::atomic<bool> done = false;
  std::thread publisher([&] {
    for (std::uint64_t sequence = 2; sequence <= 300; ++sequence) {
      publish(sequence);
    }
    done = true;
  });
  httplib::Client client("127.0.0.1", site.host().port());
  int reads = 0;
  int torn = 0;
  // Reads go on while the publisher runs, and at least 20 are made even if it finishes early.
  while (!done || reads < 20) {
    // The manifest is fetched first, then the signature. A publish may land between the two
    // requests, and the signature must still belong to the manifest already read.
    const auto manifest = client.Get(ReleaseSite::path("manifest.json"));
    const auto signature = client.Get(ReleaseSite::path("manifest.sig"));
    ASSERT_TRUE(manifest && signature);
    ASSERT_EQ(manifest->status, 200);
    ASSERT_EQ(signature->status, 200);
    // Taken after both requests and kept while `published` is in use, because the publisher adds
    // to the same map.
    const std::scoped_lock lock(mutex);
    const auto published = signature_of.find(manifest->body);
    ASSERT_NE(published, signature_of.end()) << "a manifest that was never published whole";
    torn += published->second != signature->body ? 1 : 0;
    ++reads;
  }
  publisher.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}

} // namespace
} // namespace lumetra::test
