// Every fault of the distribution host ends `install-base` with one clear error, places
// nothing, and leaves the earlier cache and placed runtime as they were.
#include "runtime/data_paths.hpp"
#include "runtime/download_limits.hpp"
#include "runtime/runtime_selection.hpp"

#include "common/base64.hpp"
#include "support/release_site.hpp"
#include "support/result_matchers.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace lumetra::launcher {
namespace {

namespace fs = std::filesystem;
using test::HostBehaviour;
using test::ReleaseSite;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Fault {
  const char* name;
  // Breaks the site (and the environment) after a good release 1.0.0 was installed.
  std::function<void(ReleaseSite&, test::ScopedEnv&, const std::string& good)> arrange;
  ::testing::Matcher<std::string> error;
};

// Names the case in test listings (instead of a dump of its bytes).
void PrintTo(const Fault& fault, std::ostream* os) { *os << fault.name; }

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
  LUMETRA_SKIP_UNLESS_CAN_SIGN();
  test::ScopedEnv env;
  env.set("XDG_DATA_HOME", (m_temp.path() / "data").string());
  env.set("LUMETRA_MCP_ALLOW_INSECURE_UPDATES", "1");
  for (const char* name : {"LUMETRA_MCP_PUBLIC_BASE_URL", "LUMETRA_MCP_VERSION", "LUMETRA_MCP_MANIFEST_URL",
                           "LUMETRA_MCP_MANIFEST_SIG_URL", "LUMETRA_MCP_ALLOW_DOWNGRADE"}) {
    env.unset(name);
  }
  ReleaseSite site(m_temp.path() / "site");
  env.set("LUMETRA_MCP_BASE_URL", site.url());
  const std::string good = test::runtime_bytes("1.0.0");
  site.publish("1.0.0", good);
  ASSERT_THAT(ensure_base(), test::succeeded());
  const std::string state_before = test::read_text(update_state_dir() / "state.json");

  const auto saved_limits = download_limits();
  download_limits().stall_time = std::chrono::seconds(1);
  GetParam().arrange(site, env, good);
  const auto result = ensure_base();
  download_limits() = saved_limits;

  ASSERT_THAT(result, test::failed_with(GetParam().error));
  EXPECT_EQ(result.error().display().find('\n'), std::string::npos);
  EXPECT_EQ(test::read_text(cached_artifact_path("1.0.0")), good);
  EXPECT_EQ(test::read_text(signed_extracted_runtime_path("1.0.0")), good);
  EXPECT_THAT(leftovers(cached_artifact_path("1.0.0").parent_path()), ::testing::ElementsAre("lumetra_mcp"));
  EXPECT_THAT(leftovers(signed_extracted_runtime_path("1.0.0").parent_path()),
              ::testing::UnorderedElementsAre("lumetra_mcp", "lumetra_mcp.sha256"));
  EXPECT_EQ(test::read_text(update_state_dir() / "state.json"), state_before);
}

const Fault k_faults[] = {
    {"bad_signature",
     [](ReleaseSite& site, test::ScopedEnv&, const std::string&) {
       site.host().set_behaviour(ReleaseSite::path("manifest.sig"),
                                 {.body = base64::encode(std::string(64, 'x')) + "\n"});
     },
     ::testing::Eq("manifest signature verification failed")},
    {"manifest_byte_changed",
     [](ReleaseSite& site, test::ScopedEnv&, const std::string& good) {
       site.publish("1.0.0", good, {.hooks = {.after_signing = [](std::string& bytes) { bytes += " "; }}});
     },
     ::testing::Eq("manifest signature verification failed")},
    {"wrong_size",
     [](ReleaseSite& site, test::ScopedEnv&, const std::string& good) {
       site.publish("1.0.0", good, {.edit = [&](test::ManifestSpec& manifest_spec) {
                                      test::this_platform(manifest_spec).base.size = good.size() + 1;
                                    }});
     },
     HasSubstr("downloaded runtime size mismatch: expected ")},
    {"wrong_digest",
     [](ReleaseSite& site, test::ScopedEnv&, const std::string& good) {
       site.publish("1.0.0", good, {.edit = [](test::ManifestSpec& manifest_spec) {
                                      test::this_platform(manifest_spec).base.sha256 = std::string(64, 'c');
                                    }});
     },
     ::testing::Eq("downloaded runtime sha256 mismatch")},
    {"truncated_with_length",
     [](ReleaseSite& site, test::ScopedEnv&, const std::string&) {
       site.host().set_behaviour(ReleaseSite::artifact_path("1.0.0"), {.truncate_after = 10});
     },
     StartsWith("failed to read runtime response: ")},
    {"truncated_without_length",
     [](ReleaseSite& site, test::ScopedEnv&, const std::string& good) {
       site.host().set_behaviour(ReleaseSite::artifact_path("1.0.0"),
                                 {.truncate_after = 10, .declare_length = false});
       (void)good;
     },
     HasSubstr("downloaded runtime size mismatch: expected ")},
    {"oversized_declared",
     [](ReleaseSite& site, test::ScopedEnv&, const std::string& good) {
       site.host().set_behaviour(ReleaseSite::artifact_path("1.0.0"), {.body = good + "more"});
     },
     HasSubstr(", got more than ")},
    {"oversized_undeclared",
     [](ReleaseSite& site, test::ScopedEnv&, const std::string& good) {
       site.host().set_behaviour(ReleaseSite::artifact_path("1.0.0"),
                                 {.body = good + std::string(100000, 'x'), .declare_length = false});
     },
     HasSubstr(", got more than ")},
    {"stalled_server",
     [](ReleaseSite& site, test::ScopedEnv&, const std::string&) {
       site.host().set_behaviour(ReleaseSite::artifact_path("1.0.0"),
                                 {.drip_bytes = 1, .drip_interval = std::chrono::milliseconds(3000)});
     },
     ::testing::Eq("failed to read runtime response: transfer stalled below 1024 bytes per second "
                   "for 1 second")},
    {"manifest_404",
     [](ReleaseSite& site, test::ScopedEnv&, const std::string&) {
       site.host().set_behaviour(ReleaseSite::path("manifest.json"), {.status = 404});
     },
     StartsWith("manifest returned non-success status for http://127.0.0.1:")},
    {"signature_500",
     [](ReleaseSite& site, test::ScopedEnv&, const std::string&) {
       site.host().set_behaviour(ReleaseSite::path("manifest.sig"), {.status = 500});
     },
     StartsWith("manifest signature returned non-success status for http://127.0.0.1:")},
    {"artifact_404",
     [](ReleaseSite& site, test::ScopedEnv&, const std::string&) {
       site.host().set_behaviour(ReleaseSite::artifact_path("1.0.0"), {.status = 404});
     },
     StartsWith("download returned non-success status for http://127.0.0.1:")},
    {"redirect_to_other_origin",
     [](ReleaseSite& site, test::ScopedEnv&, const std::string&) {
       const std::string elsewhere = "http://localhost:" + std::to_string(site.host().port()) +
                                     ReleaseSite::artifact_path("1.0.0");
       site.host().set_behaviour(ReleaseSite::artifact_path("1.0.0"), {.redirect_to = elsewhere});
     },
     StartsWith("request failed for http://127.0.0.1:")},
    {"plain_http_not_allowed",
     [](ReleaseSite&, test::ScopedEnv& env, const std::string&) {
       env.unset("LUMETRA_MCP_ALLOW_INSECURE_UPDATES");
     },
     ::testing::Eq("artifact URL must use HTTPS")},
};

INSTANTIATE_TEST_SUITE_P(Faults, InstallFaultTest, ::testing::ValuesIn(k_faults),
                         [](const ::testing::TestParamInfo<Fault>& fault) {
                           return std::string(fault.param.name);
                         });

} // namespace
} // namespace lumetra::launcher
