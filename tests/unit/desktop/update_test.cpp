#include "lib/minisign.hpp"
#include "lib/update.hpp"

#include "common/base64.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>
#include <thread>

namespace lumetra::desktop_lib {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A feed host on 127.0.0.1: the feed document and the files it names.
class FeedHost {
public:
  FeedHost() {
    m_server.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(m_mutex);
      res.status = m_feed_status;
      if (m_feed_status != 204) {
        res.set_content(m_feed, "application/json");
      }
    });
    m_server.Get("/files/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m_mutex);
      const auto found = m_files.find(req.matches[1]);
      if (found == m_files.end()) {
        res.status = 404;
        return;
      }
      res.set_content(found->second, "application/octet-stream");
    });
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    // stop() before the loop runs would be lost, so wait for it to run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!m_server.is_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~FeedHost() {
    m_server.stop();
    m_thread.join();
  }
  void set_feed(std::string feed, int status = 200) {
    std::lock_guard lock(m_mutex);
    m_feed = std::move(feed);
    m_feed_status = status;
  }
  void put(const std::string& name, std::string bytes) {
    std::lock_guard lock(m_mutex);
    m_files[name] = std::move(bytes);
  }
  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
  }

private:
  httplib::Server m_server;
  std::thread m_thread;
  std::mutex m_mutex;
  int m_port = 0;
  std::string m_feed;
  int m_feed_status = 200;
  std::map<std::string, std::string> m_files;
};

class DesktopUpdate : public test::TempDirTest {
protected:
  void SetUp() override {
    m_settings = build_update_settings(m_temp.write("bin/desktop", "old program"));
    ::chmod(m_settings.program.c_str(), 0755);
    m_settings.endpoint = m_host.url("/latest.json");
    m_settings.max_download_bytes = 64 * 1024;
  }

  // Signs `bytes` with minisign and the given secret key; Base64 of the signature file.
  std::string sign(const std::string& bytes, bool prehashed,
                   const std::string& secret = LUMETRA_DESKTOP_FEED_SECRET_KEY) {
    const auto file = m_temp.write("sign/file-" + std::to_string(m_signed++), bytes);
    test::RunOptions options;
    options.args = {"-S", "-s", secret, "-m", file.string(), "-x", file.string() + ".minisig"};
    if (!prehashed) {
      options.args.push_back("-l");
    }
    const auto result = test::run_process("/usr/bin/minisign", options);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return base64::encode(m_temp.read(file.filename().string().insert(0, "sign/") + ".minisig"));
  }

  void offer(const std::string& version, const std::string& bytes, const std::string& signature) {
    m_host.put("desktop-" + version, bytes);
    m_host.set_feed(nlohmann::json{
        {"version", version},
        {"notes", "n"},
        {"platforms",
         {{"linux-x86_64",
           {{"url", m_host.url("/files/desktop-" + version)}, {"signature", signature}}}}}}
                        .dump());
  }

  [[nodiscard]] std::string program() const { return m_temp.read("bin/desktop"); }

  FeedHost m_host;
  UpdateSettings m_settings;
  int m_signed = 0;
};

TEST_F(DesktopUpdate, NewerVersionIsVerifiedAndPutInPlace) {
  for (const bool prehashed : {false, true}) {
    const std::string bytes = prehashed ? "new program, prehashed" : "new program, legacy";
    offer("4.8.0", bytes, sign(bytes, prehashed));
    EXPECT_EQ(check_desktop_update(m_settings),
              "desktop update 4.8.0 installed; it starts with the next launch.\n");
    EXPECT_EQ(program(), bytes);
    struct stat info {};
    ASSERT_EQ(::stat(m_settings.program.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
  }
  // Nothing is left beside the program file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_temp.path() / "bin"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(DesktopUpdate, PreReleaseOfANewerVersionCountsAsNewer) {
  offer("4.7.1-beta.1", "beta", sign("beta", true));
  EXPECT_EQ(check_desktop_update(m_settings),
            "desktop update 4.7.1-beta.1 installed; it starts with the next launch.\n");
}

TEST_F(DesktopUpdate, EqualOlderAndNoContentMeanNoUpdateAndNoLine) {
  for (const char* version : {"4.7.0", "4.6.9", "4.7.0-rc.1", "0.1.0"}) {
    offer(version, "x", sign("x", true));
    EXPECT_EQ(check_desktop_update(m_settings), std::nullopt) << version;
  }
  m_host.set_feed("", 204);
  EXPECT_EQ(check_desktop_update(m_settings), std::nullopt);
  EXPECT_EQ(program(), "old program");
}

TEST_F(DesktopUpdate, RefusedDownloadsLeaveTheProgramUntouched) {
  const auto other = m_temp.path() / "other";
  std::filesystem::create_directories(other);
  test::RunOptions keygen;
  keygen.args = {"-G", "-W", "-p", (other / "k.pub").string(), "-s", (other / "k.key").string()};
  ASSERT_EQ(test::run_process("/usr/bin/minisign", keygen).exit_code, 0);

  struct Case {
    const char* name;
    std::string bytes;
    std::string signature;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"bad signature", "tampered program", sign("original program", true),
       "the signature does not match the file"},
      {"bad legacy signature", "tampered program", sign("original program", false),
       "the signature does not match the file"},
      {"wrong key id", "program", sign("program", true, (other / "k.key").string()),
       "the signature was made with key "},
      {"oversized", std::string(64 * 1024 + 1, 'x'), sign(std::string(64 * 1024 + 1, 'x'), true),
       "the download is larger than 65536 bytes"},
      {"not a signature", "program", base64::encode("hello"), "not a minisign signature"},
  };
  for (const Case& c : cases) {
    offer("4.8.0", c.bytes, c.signature);
    const auto line = check_desktop_update(m_settings);
    ASSERT_TRUE(line) << c.name;
    EXPECT_THAT(*line, StartsWith("desktop update 4.8.0 failed to install: ")) << c.name;
    EXPECT_THAT(*line, HasSubstr(c.error)) << c.name;
    EXPECT_TRUE(line->ends_with("\n"));
    EXPECT_EQ(program(), "old program") << c.name;
  }
}

TEST_F(DesktopUpdate, FailedChecks) {
  struct Case {
    const char* name;
    std::string feed;
    int status;
    const char* error;
  };
  const std::string windows_only =
      R"({"version": "4.8.0", "platforms": {"windows-x86_64": {"url": "u", "signature": "s"}}})";
  const std::vector<Case> cases = {
      {"missing platform, newer", windows_only, 200, "no entry for platform linux-x86_64"},
      {"missing platform, equal",
       R"({"version": "4.7.0", "platforms": {"windows-x86_64-msi": {"url": "u", "signature": "s"}}})",
       200, "no entry for platform linux-x86_64"},
      {"not found", "", 404, "status 404"},
      {"not json", "<html>", 200, "not a JSON object"},
      {"bad version", R"({"version": "v5", "url": "u", "signature": "s"})", 200, "version"},
  };
  for (const Case& c : cases) {
    m_host.set_feed(c.feed, c.status);
    const auto line = check_desktop_update(m_settings);
    ASSERT_TRUE(line) << c.name;
    EXPECT_THAT(*line, StartsWith("desktop update check failed: ")) << c.name;
    EXPECT_THAT(*line, HasSubstr(c.error)) << c.name;
  }
  // The top-level form serves every platform.
  m_host.put("any", "any program");
  m_host.set_feed(nlohmann::json{{"version", "5.0.0"},
                                 {"url", m_host.url("/files/any")},
                                 {"signature", sign("any program", true)}}
                      .dump());
  EXPECT_EQ(check_desktop_update(m_settings),
            "desktop update 5.0.0 installed; it starts with the next launch.\n");
  // No host listening.
  m_settings.endpoint = "http://127.0.0.1:1/latest.json";
  EXPECT_THAT(check_desktop_update(m_settings).value_or(""),
              StartsWith("desktop update check failed: "));
}

TEST_F(DesktopUpdate, UnusableKeyMakesTheCheckUnavailable) {
  m_settings.pubkey = "bm90IGEga2V5";
  EXPECT_THAT(check_desktop_update(m_settings).value_or(""),
              StartsWith("desktop update check unavailable: "));
}

TEST(Minisign, KeyIdIsShownMostSignificantFirst) {
  const auto key = minisign::parse_public_key_base64(build_update_settings("/x").pubkey);
  ASSERT_TRUE(key) << key.error().display();
  const std::string text = base64::decode(build_update_settings("/x").pubkey).value();
  // The comment shows all 16 digits; the id's text in messages drops leading zeros.
  EXPECT_THAT(text, HasSubstr(fmt::format(" key {:0>16}\n", minisign::key_id_text(key->key_id))));
}

TEST(Minisign, KeyIdTextDropsLeadingZerosAsTheKeyCommentDoes) {
  struct Case {
    std::array<unsigned char, 8> id;
    std::string_view text;
  };
  const Case cases[] = {
      {{0x1A, 0x38, 0xD9, 0x93, 0xC7, 0x28, 0xAC, 0x09}, "9AC28C793D9381A"},
      {{0x1A, 0x38, 0xD9, 0x93, 0xC7, 0x28, 0xAC, 0xF9}, "F9AC28C793D9381A"},
      {{0x01, 0, 0, 0, 0, 0, 0, 0}, "1"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(minisign::key_id_text(c.id), c.text);
  }
}

} // namespace
} // namespace lumetra::desktop_lib
