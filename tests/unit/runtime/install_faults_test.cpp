// Every fault of the distribution host ends `install-base` with one clear error, places
// nothing, and leaves the earlier cache and placed runtime as they were.
#include "runtime/classified.hpp"
#include "runtime/data_paths.hpp"
#include "runtime/download_limits.hpp"
#include "runtime/runtime_selection.hpp"

#include "common/base64.hpp"
#include "support/release_site.hpp"
#include "support/result_matchers.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "unit/runtime/runtime_helpers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include <fmt/format.h>

namespace lumetra::runtime {
namespace {

namespace fs = std::filesystem;
using test::HostBehaviour;
using test::ReleaseSite;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One way for the distribution host or the environment to go wrong, with the exact outcome it must
// have. `arrange` runs between the good install and the second one, and the error matcher sees the
// displayed text.
struct Fault {
  const char* name;
  // Breaks the site (and the environment) after a good release 1.0.0 was installed.
  std::function<void(ReleaseSite&, test::ScopedEnv&, const std::string& good)> arrange;
  ::testing::Matcher<std::string> error;
  // The class the update worker finds in the error; none for a plain error.
  std::optional<FailureClass> failure_class;
  // The stall time and the deadline of fetching a manifest or a signature. Short, so that the
  // cases of a slow transfer end soon; a case that sends a large body gets room for a loaded
  // machine, where a mebibyte alone can take longer than a second.
  std::chrono::seconds time_limit{1};
};

// Names the case in test listings (instead of a dump of its bytes).
void PrintTo(const Fault& fault, std::ostream* os) {
  *os << fault.name;
}

constexpr auto k_transient = FailureClass::Transient;
constexpr auto k_integrity = FailureClass::Integrity;
// Left without a value, it stands for an error that carries no Classified at all, which is a
// different expectation from any of the classes.
constexpr std::optional<FailureClass> k_plain;
// The caps are repeated here in bytes, 1048576 and 4096, and must agree with the limits in the
// code under test: the cases that exceed them by one byte expect those numbers in the message.
constexpr std::uint64_t k_manifest_cap = 1024 * 1024;
constexpr std::uint64_t k_signature_cap = 4 * 1024;
constexpr std::chrono::seconds k_large_body_time{30};

// The size of the good release's runtime, for exact size-mismatch texts.
std::uint64_t good_size() {
  // Computed from the same bytes that the test publishes, because the texts name exact sizes and
  // the table is built before a test body runs.
  return test::runtime_bytes("1.0.0").size();
}

// The published signature of the latest release, as served.
std::string published_signature(ReleaseSite& site) {
  return test::read_text(site.root() / "lumetra-mcp" / "manifest.sig");
}

// Taking an error code keeps a missing folder from throwing: it gives an empty list, and the
// comparison then reports the absent files. The names are in no particular order.
std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

class InstallFaultTest : public test::TempDirTest, public ::testing::WithParamInterface<Fault> {};

TEST_P(InstallFaultTest, FailsCleanlyAndKeepsTheEarlierInstall) {
  // Publishing signs a manifest, so where signing is not possible the case is skipped before it
  // changes the environment.
  LUMETRA_SKIP_UNLESS_CAN_SIGN();
  test::ScopedEnv env;
  env.set("XDG_DATA_HOME", (m_temp.path() / "data").string());
  // The test site speaks plain HTTP, which the artifact check refuses without this switch. The
  // cases about HTTPS take it away again.
  env.set("LUMETRA_MCP_ALLOW_INSECURE_UPDATES", "1");
  for (const char* name :
       {"LUMETRA_MCP_PUBLIC_BASE_URL", "LUMETRA_MCP_VERSION", "LUMETRA_MCP_MANIFEST_URL",
        "LUMETRA_MCP_MANIFEST_SIG_URL", "LUMETRA_MCP_ALLOW_DOWNGRADE"}) {
    // Values inherited from the surrounding environment could redirect or pin the fetch, or allow
    // a downgrade that the case expects to be refused.
    env.unset(name);
  }
  ReleaseSite site(m_temp.path() / "site");
  env.set("LUMETRA_MCP_BASE_URL", site.url());
  const std::string good = test::runtime_bytes("1.0.0");
  site.publish("1.0.0", good);
  // The first install must succeed, as it makes the cache, the placed runtime and the recorded
  // state that the fault has to leave alone. It runs before the limits are shortened.
  ASSERT_THAT(ensure_base(ignore_notice), test::succeeded());
  const std::string state_before = test::read_text(update_state_dir() / "state.json");

  // This is a copy, while the lines below change the shared limits through the returned reference.
  // They are put back straight after the call, before an ASSERT can leave the function and pass
  // the short times on to later tests.
  const auto saved_limits = download_limits();
  download_limits().stall_time = GetParam().time_limit;
  download_limits().document_deadline = GetParam().time_limit;
  // Runs last before the second install, so that its changes override the working setup, including
  // settings made above.
  GetParam().arrange(site, env, good);
  const auto result = ensure_base(ignore_notice);
  download_limits() = saved_limits;

  ASSERT_THAT(result, test::failed_with(GetParam().error));
  // The message must fit on one line, since it is shown to the user as a single error.
  EXPECT_EQ(result.error().display().find('\n'), std::string::npos);
  const Classified* classified = result.error().find<Classified>();
  // A missing Classified becomes an empty optional, so a plain case also fails when its error
  // unexpectedly carries a class, not just the other way round.
  EXPECT_EQ(classified != nullptr ? std::optional(classified->failure_class) : std::nullopt,
            GetParam().failure_class);
  EXPECT_EQ(test::read_text(cached_artifact_path(version_dir("1.0.0"))), good);
  EXPECT_EQ(test::read_text(signed_extracted_runtime_path(version_dir("1.0.0"))), good);
  // An exact list: a partial download or temporary file left beside the artifact would be an extra
  // name and fail here.
  EXPECT_THAT(leftovers(cached_artifact_path(version_dir("1.0.0")).parent_path()),
              ::testing::ElementsAre("lumetra_mcp"));
  EXPECT_THAT(leftovers(signed_extracted_runtime_path(version_dir("1.0.0")).parent_path()),
              ::testing::UnorderedElementsAre("lumetra_mcp", "lumetra_mcp.sha256"));
  // The record is compared as text, so a failed install may not store even a new sequence number
  // from a manifest that verified.
  EXPECT_EQ(test::read_text(update_state_dir() / "state.json"), state_before);
}

// Each row starts from the same good release and breaks one thing, so the error can be traced to
// it. Rows that publish again replace the manifest of 1.0.0; the others leave it signed and valid
// and change what the host answers or what the environment says.
const Fault
    k_faults[] =
        {
            {"bad_signature",
             [](ReleaseSite& site, test::ScopedEnv&, const std::string&) {
               // The body is valid base64 of 64 bytes, so it gets past decoding and fails at the
               // verification itself.
               site.host().set_behaviour(ReleaseSite::path("manifest.sig"),
                                         {.body = base64::encode(std::string(64, 'x')) + "\n"});
             },
             ::testing::Eq("manifest signature verification failed"), k_integrity},
            {"manifest_byte_changed",
             [](ReleaseSite& site, test::ScopedEnv&, const std::string& good) {
               // The hook runs after the signature was made. One added space leaves the JSON
               // meaning the same, but the signature covers the bytes, so it must no longer match.
               site.publish("1.0.0", good,
                            {.hooks = {.after_signing = [](std::string& bytes) { bytes += " "; }}});
             },
             ::testing::Eq("manifest signature verification failed"), k_integrity},
            {"launcher_too_old",
             [](ReleaseSite& site, test::ScopedEnv&, const std::string& good) {
               site.publish("1.0.0", good, {.edit = [](test::ManifestFields& manifest_spec) {
                              // The edit happens before signing, so the manifest verifies and the
                              // version rule alone refuses it. The expected text also holds the
                              // launcher's own version, 4.7.0, and has to change together with it.
                              manifest_spec.minimum_launcher_version = "99.0.0";
                            }});
             },
             ::testing::Eq("launcher 4.7.0 is below required launcher version 99.0.0"),
             FailureClass::Incompatible},
            {"older_sequence",
             [](ReleaseSite& site, test::ScopedEnv&, const std::string& good) {
               // The first install recorded sequence 1. The same version with a validly signed but
               // lower sequence, 0 < 1, is a step back and is refused.
               site.publish("1.0.0", good, {.sequence = 0});
             },
             ::testing::Eq("release manifest sequence 0 is older than trusted sequence 1"),
             k_integrity},
            // Only exactly "1" turns a switch on.
            {"downgrade_switch_true",
             [](ReleaseSite& site, test::ScopedEnv& env, const std::string& good) {
               site.publish("1.0.0", good, {.sequence = 0});
               env.set("LUMETRA_MCP_ALLOW_DOWNGRADE", "true");
             },
             ::testing::Eq("release manifest sequence 0 is older than trusted sequence 1"),
             k_integrity},
            {"downgrade_switch_padded",
             [](ReleaseSite& site, test::ScopedEnv& env, const std::string& good) {
               site.publish("1.0.0", good, {.sequence = 0});
               // The leading space is not trimmed, so the value differs from "1" and the downgrade
               // stays refused.
               env.set("LUMETRA_MCP_ALLOW_DOWNGRADE", " 1");
             },
             ::testing::Eq("release manifest sequence 0 is older than trusted sequence 1"),
             k_integrity},
            {"version_not_semantic",
             [](ReleaseSite& site, test::ScopedEnv&, const std::string& good) {
               // The signature is valid here; the version is refused because it would name folders
               // in the cache.
               site.publish("1.0", good);
             },
             ::testing::Eq("release version `1.0` is not a semantic version"), k_integrity},
            {"wrong_size",
             [](ReleaseSite& site, test::ScopedEnv&, const std::string& good) {
               site.publish("1.0.0", good, {.edit = [&](test::ManifestFields& manifest_spec) {
                              // The signed size is one byte more than the host serves, so the
                              // transfer ends normally and the comparison of the sizes has to
                              // catch it.
                              test::this_platform(manifest_spec).base.size = good.size() + 1;
                            }});
             },
             ::testing::Eq(fmt::format("downloaded runtime size mismatch: expected {}, got {}",
                                       good_size() + 1, good_size())),
             k_integrity},
            {"wrong_digest",
             [](ReleaseSite& site, test::ScopedEnv&, const std::string& good) {
               site.publish("1.0.0", good, {.edit = [](test::ManifestFields& manifest_spec) {
                              // Sixty-four hexadecimal digits have the right form for a SHA-256,
                              // so the mismatch is found by comparing with the downloaded bytes.
                              test::this_platform(manifest_spec).base.sha256 = std::string(64, 'c');
                            }});
             },
             ::testing::Eq("downloaded runtime sha256 mismatch"), k_integrity},
            // The verifier accepts upper-case hexadecimal; the digest of the bytes never matches
            // it.
            {"upper_case_digest",
             [](ReleaseSite& site, test::ScopedEnv&, const std::string& good) {
               site.publish("1.0.0", good, {.edit = [](test::ManifestFields& manifest_spec) {
                              // The digits have the same value as before; only their case changes.
                              // The comparison is made on the text, with lower-case digits on the
                              // computed side. The cast to unsigned char is needed because toupper
                              // is undefined for negative values.
                              for (char& c : test::this_platform(manifest_spec).base.sha256) {
                                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                              }
                            }});
             },
             ::testing::Eq("downloaded runtime sha256 mismatch"), k_integrity},
            {"truncated_with_length",
             [](ReleaseSite& site, test::ScopedEnv&, const std::string&) {
               // The response still declares the full length, so the client itself notices the
               // missing rest and fails the read. The cache holds good bytes for the same
               // manifest, yet the expected error shows that the artifact is fetched again.
               site.host().set_behaviour(ReleaseSite::artifact_path("1.0.0"),
                                         {.truncate_after = 10});
             },
             StartsWith("failed to read runtime response: "), k_plain},
            {"truncated_without_length",
             [](ReleaseSite& site, test::ScopedEnv&, const std::string&) {
               // With no declared length the close looks like a normal end, so the client reports
               // no error. The count of 10 bytes against the signed size is what reveals the cut.
               site.host().set_behaviour(ReleaseSite::artifact_path("1.0.0"),
                                         {.truncate_after = 10, .declare_length = false});
             },
             // A body that its close ended may have been cut short anywhere: a passing fault.
             ::testing::MatchesRegex(
                 fmt::format("download for http://.* ended after 10 of {} bytes", good_size())),
             k_transient},
            {"oversized_declared",
             [](ReleaseSite& site, test::ScopedEnv&, const std::string& good) {
               // The four extra bytes appear in the declared length, and the message gives that
               // number, the good size plus 4, instead of a count of bytes read.
               site.host().set_behaviour(ReleaseSite::artifact_path("1.0.0"),
                                         {.body = good + "more"});
             },
             ::testing::MatchesRegex(
                 fmt::format("download for http://.* passed the signed size of {} bytes "
                             "\\({} declared\\)",
                             good_size(), good_size() + 4)),
             k_transient},
            {"oversized_undeclared",
             [](ReleaseSite& site, test::ScopedEnv&, const std::string& good) {
               // Nothing is declared, so the excess shows only while reading. How many bytes have
               // arrived by then depends on the pieces, hence the open number in the pattern.
               site.host().set_behaviour(
                   ReleaseSite::artifact_path("1.0.0"),
                   {.body = good + std::string(100000, 'x'), .declare_length = false});
             },
             // Reading stops with the piece that passes the expected size.
             ::testing::MatchesRegex(
                 fmt::format("download for http://.* passed the signed size of {} bytes "
                             "\\([0-9]+ bytes before reading stopped\\)",
                             good_size())),
             k_transient},
            {"stalled_server",
             [](ReleaseSite& site, test::ScopedEnv&, const std::string&) {
               // One byte every 3 seconds is far below 1024 bytes per second, and the first gap
               // alone is longer than the 1 second stall time.
               site.host().set_behaviour(
                   ReleaseSite::artifact_path("1.0.0"),
                   {.drip_bytes = 1, .drip_interval = std::chrono::milliseconds(3000)});
             },
             ::testing::Eq(
                 "failed to read runtime response: transfer stalled below 1024 bytes per second "
                 "for 1 second"),
             k_plain},
            // Faster than the stall rate, slower than the deadline of the whole fetch.
            {"manifest_trickled",
             [](ReleaseSite& site, test::ScopedEnv&, const std::string&) {
               // 1024 bytes every 100 ms is about 10240 per second, ten times the stall rate. The
               // 65536 bytes need 64 pieces, more than 6 seconds, so the 1 second deadline ends
               // the fetch.
               site.host().set_behaviour(ReleaseSite::path("manifest.json"),
                                         {.body = std::string(64 * 1024, ' '),
                                          .drip_bytes = 1024,
                                          .drip_interval = std::chrono::milliseconds(100)});
             },
             ::testing::Eq(
                 "failed to read manifest response: transfer did not finish within 1 second"),
             k_transient},
            {"signature_trickled",
             [](ReleaseSite& site, test::ScopedEnv&, const std::string&) {
               // 128 bytes every 50 ms is 2560 per second, above the stall rate. 4096 bytes need
               // 32 pieces, about 1.6 seconds, and do not exceed the cap, so the deadline is the
               // one limit that is hit.
               site.host().set_behaviour(ReleaseSite::path("manifest.sig"),
                                         {.body = std::string(k_signature_cap, 'A'),
                                          .drip_bytes = 128,
                                          .drip_interval = std::chrono::milliseconds(50)});
             },
             ::testing::Eq(
                 "failed to read manifest signature: transfer did not finish within 1 second"),
             k_transient},
            {"manifest_404",
             [](ReleaseSite& site, test::ScopedEnv&, const std::string&) {
               site.host().set_behaviour(ReleaseSite::path("manifest.json"), {.status = 404});
             },
             StartsWith("manifest returned non-success status for http://127.0.0.1:"), k_transient},
            // An error page past the cap is still the error status, not a read failure.
            {"manifest_503_large_page",
             [](ReleaseSite& site, test::ScopedEnv&, const std::string&) {
               // The page is 2 MiB, twice the cap. If the size were judged before the status, the
               // error would speak of the body and hide the 503.
               site.host().set_behaviour(
                   ReleaseSite::path("manifest.json"),
                   {.status = 503, .body = std::string(2 * k_manifest_cap, 'x')});
             },
             StartsWith("manifest returned non-success status for http://127.0.0.1:"), k_transient,
             k_large_body_time},
            {"manifest_too_large",
             [](ReleaseSite& site, test::ScopedEnv&, const std::string&) {
               // 1048577 bytes, one past the cap; a body of exactly the cap is not what this row
               // tests. The long time limit keeps a slow machine from failing by the deadline
               // instead.
               site.host().set_behaviour(ReleaseSite::path("manifest.json"),
                                         {.body = std::string(k_manifest_cap + 1, ' ')});
             },
             ::testing::Eq("failed to read manifest response: response body exceeds 1048576 bytes"),
             k_transient, k_large_body_time},
            {"manifest_url_empty",
             [](ReleaseSite&, test::ScopedEnv& env, const std::string&) {
               // An empty override is used as it is and does not fall back to the base, so the
               // request is made for an empty URL. That is why nothing stands between `for` and
               // the colon in the text.
               env.set("LUMETRA_MCP_MANIFEST_URL", "");
             },
             StartsWith("request failed for : "), k_transient},
            {"signature_500",
             [](ReleaseSite& site, test::ScopedEnv&, const std::string&) {
               // The manifest itself is served well; the error must name the signature as the part
               // that failed.
               site.host().set_behaviour(ReleaseSite::path("manifest.sig"), {.status = 500});
             },
             StartsWith("manifest signature returned non-success status for http://127.0.0.1:"),
             k_transient},
            {"signature_404_large_page",
             [](ReleaseSite& site, test::ScopedEnv&, const std::string&) {
               // 8192 bytes, twice the signature cap: as with the manifest, the status must be
               // reported before the size.
               site.host().set_behaviour(
                   ReleaseSite::path("manifest.sig"),
                   {.status = 404, .body = std::string(2 * k_signature_cap, 'x')});
             },
             StartsWith("manifest signature returned non-success status for http://127.0.0.1:"),
             k_transient},
            {"signature_too_large",
             [](ReleaseSite& site, test::ScopedEnv&, const std::string&) {
               // 4097 bytes of a valid base64 letter, so the size is what refuses it and not the
               // decoding.
               site.host().set_behaviour(ReleaseSite::path("manifest.sig"),
                                         {.body = std::string(k_signature_cap + 1, 'A')});
             },
             ::testing::Eq("failed to read manifest signature: response body exceeds 4096 bytes"),
             k_transient},
            {"signature_url_empty",
             [](ReleaseSite&, test::ScopedEnv& env, const std::string&) {
               // The manifest is still fetched from the base; the empty signature setting replaces
               // just the derived address.
               env.set("LUMETRA_MCP_MANIFEST_SIG_URL", "");
             },
             StartsWith("request failed for : "), k_transient},
            {"signature_without_padding",
             [](ReleaseSite& site, test::ScopedEnv&, const std::string&) {
               // The published signature is right apart from its missing `=` signs. The decoder
               // insists on them, and unlike a signature that fails to verify, this counts as
               // transient.
               std::string text = published_signature(site);
               std::erase(text, '=');
               site.host().set_behaviour(ReleaseSite::path("manifest.sig"), {.body = text});
             },
             StartsWith("manifest signature is not valid base64: "), k_transient},
            // An empty pin is a pin: its manifest verifies, and the versions differ.
            {"empty_pin",
             [](ReleaseSite& site, test::ScopedEnv& env, const std::string&) {
               env.set("LUMETRA_MCP_VERSION", "");
               // An empty pin alone would lead to `/manifests//manifest.json`. Pointing at the
               // published manifest, whose signature address is derived from it, lets verification
               // succeed, so the comparison of 1.0.0 with the empty version is reached.
               env.set("LUMETRA_MCP_MANIFEST_URL", site.url() + "/manifest.json");
             },
             ::testing::Eq("signed manifest runtime 1.0.0 does not match requested version "),
             k_plain},
            {"artifact_404",
             [](ReleaseSite& site, test::ScopedEnv&, const std::string&) {
               // Manifest and signature are fine, so the failure belongs to the download step,
               // whose status errors carry no class, unlike those of the manifest.
               site.host().set_behaviour(ReleaseSite::artifact_path("1.0.0"), {.status = 404});
             },
             StartsWith("download returned non-success status for http://127.0.0.1:"), k_plain},
            {"artifact_503_page_larger_than_artifact",
             [](ReleaseSite& site, test::ScopedEnv&, const std::string& good) {
               // The page is 100000 bytes longer than the signed size, but the status decides
               // first; otherwise this would read as an oversized artifact.
               site.host().set_behaviour(ReleaseSite::artifact_path("1.0.0"),
                                         {.status = 503, .body = good + std::string(100000, 'x')});
             },
             StartsWith("download returned non-success status for http://127.0.0.1:"), k_plain},
            {"redirect_to_other_origin",
             [](ReleaseSite& site, test::ScopedEnv&, const std::string&) {
               // The target is the same server, port and path under the name `localhost` instead
               // of 127.0.0.1. It could serve the right bytes, so the refusal rests on the change
               // of origin alone.
               const std::string elsewhere =
                   "http://localhost:" + std::to_string(site.host().port()) +
                   ReleaseSite::artifact_path("1.0.0");
               site.host().set_behaviour(ReleaseSite::artifact_path("1.0.0"),
                                         {.redirect_to = elsewhere});
             },
             StartsWith("request failed for http://127.0.0.1:"), k_plain},
            {"plain_http_not_allowed",
             [](ReleaseSite&, test::ScopedEnv& env,
                const std::string&) { env.unset("LUMETRA_MCP_ALLOW_INSECURE_UPDATES"); },
             ::testing::Eq("artifact URL must use HTTPS"), k_integrity},
            {"insecure_switch_true",
             [](ReleaseSite&, test::ScopedEnv& env,
                const std::string&) { env.set("LUMETRA_MCP_ALLOW_INSECURE_UPDATES", "true"); },
             ::testing::Eq("artifact URL must use HTTPS"), k_integrity},
            {"insecure_switch_leading_zero",
             [](ReleaseSite&, test::ScopedEnv& env, const std::string&) {
               // The switch is compared as text, not as a number: "01" is not "1", so plain HTTP
               // stays refused.
               env.set("LUMETRA_MCP_ALLOW_INSECURE_UPDATES", "01");
             },
             ::testing::Eq("artifact URL must use HTTPS"), k_integrity},
};

INSTANTIATE_TEST_SUITE_P(Faults, InstallFaultTest, ::testing::ValuesIn(k_faults),
                         [](const ::testing::TestParamInfo<Fault>& fault) {
                           // The name becomes part of the test's name, so GoogleTest needs it to
                           // be unique in the table and made of letters, digits and underscores.
                           return std::string(fault.param.name);
                         });

} // namespace
} // namespace lumetra::runtime
