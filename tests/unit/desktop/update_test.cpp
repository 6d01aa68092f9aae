/*
 * Tests the desktop's self-update from the feed to the replaced program file, against a local HTTP
 * host and signatures made by the real minisign tool. The fixture gives each test an old program,
 * its own temporary folder and settings that point at the host; a test offers a version, runs the
 * check or the background task, and looks at the report and the files. Refused, failed and stopped
 * updates must leave the old program as it was. The last tests cover how a key id is written.
 */
#include "lib/minisign.hpp"
#include "lib/update.hpp"

#include "common/base64.hpp"
#include "common/product.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/small_filesystem.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <thread>

namespace lumetra::desktop_lib {
namespace {

using ::testing::HasSubstr;

// The line of a check's report, if any.
std::optional<std::string> line_of(const std::optional<UpdateReport>& report) {
  return report ? std::optional<std::string>(report->line) : std::nullopt;
}

// The trusted comment of a release of this program for Linux on x86-64.
std::string release(const std::string& version) {
  return "desktop " + version + " linux-x86_64";
}
using ::testing::StartsWith;

// A feed host on 127.0.0.1: the feed document and the files it names.
class FeedHost {
public:
  // Registers the handlers, binds a free port and starts the server thread. The port is known
  // before the thread starts, so url() can read it without the lock.
  FeedHost() {
    m_server.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(m_mutex);
      res.status = m_feed_status;
      // Status 204 means no content, so no body may go with it.
      if (m_feed_status != 204) {
        res.set_content(m_feed, "application/json");
      }
    });
    m_server.Get("/files/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m_mutex);
      // Counted before the file is looked up, so a request for an unknown name counts too.
      ++m_downloads;
      const auto found = m_files.find(req.matches[1]);
      if (found == m_files.end()) {
        res.status = 404;
        return;
      }
      // Served from the stored bytes in pieces (no copy per answer), slowly when asked to.
      const std::shared_ptr<const std::string> bytes = found->second;
      // The provider below runs after this handler has returned and let go of the lock, so it
      // takes its own copies of the pause and of the pointer. The bytes stay alive even if put()
      // replaces the file during an answer.
      const auto pause = m_pause;
      res.set_content_provider(
          bytes->size(), "application/octet-stream",
          [bytes, pause](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            std::this_thread::sleep_for(pause);
            // Sends at most 64 KiB per call and is called again with the next offset until all is
            // sent: a file of 1 MiB takes 16 calls, and so 16 pauses.
            return sink.write(bytes->data() + offset, std::min<std::size_t>(length, 64 * 1024));
          });
    });
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    // stop() before the loop runs would be lost, so wait for it to run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The deadline keeps a server that does not come up from hanging the whole test run.
    while (!m_server.is_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The thread runs the server held in this object, so it is joined before the members are
  // destroyed.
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
    m_files[name] = std::make_shared<const std::string>(std::move(bytes));
  }
  // Each piece of 64 KiB of a file comes after this pause.
  void slow_down(std::chrono::milliseconds pause) {
    std::lock_guard lock(m_mutex);
    m_pause = pause;
  }
  // How many downloads of a file were asked for.
  [[nodiscard]] int downloads() {
    std::lock_guard lock(m_mutex);
    return m_downloads;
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
  std::map<std::string, std::shared_ptr<const std::string>> m_files;
  std::chrono::milliseconds m_pause{0};
  int m_downloads = 0;
};

class DesktopUpdate : public test::TempDirTest {
protected:
  // Prepares an installed program with mode 0755 and settings that differ from the built ones in
  // two points: the feed address and a download limit of 64 KiB. Tests with larger files raise the
  // limit themselves.
  void SetUp() override {
    // The staged downloads go into a temporary folder of the test's own.
    m_env.set("TMPDIR", m_temp.file("tmp").string());
    // TMPDIR must name a folder that exists, and names_in("tmp") also needs it when nothing was
    // staged.
    std::filesystem::create_directories(m_temp.path() / "tmp");
    m_settings = build_update_settings(m_temp.write("bin/desktop", "old program"));
    ::chmod(m_settings.program.c_str(), 0755);
    m_settings.endpoint = m_host.url("/latest.json");
    m_settings.max_download_bytes = 64 * 1024;
  }

  // Signs `bytes` with minisign, the trusted comment `comment` (as the release's signer
  // writes it: program, version, platform) and the given secret key; Base64 of the signature
  // file.
  std::string sign(const std::string& bytes, bool prehashed, const std::string& comment,
                   const std::string& secret = LUMETRA_DESKTOP_FEED_SECRET_KEY) {
    // The counter gives each call files of its own, so a test can sign several times without
    // overwriting an earlier signature.
    const auto file = m_temp.write("sign/file-" + std::to_string(m_signed++), bytes);
    test::RunOptions options;
    options.args = {"-S", "-s",   secret, "-m", file.string(), "-x", file.string() + ".minisig",
                    "-t", comment};
    // The option -l asks for the legacy format, which signs the bytes themselves; otherwise
    // minisign signs their hash. The updater must accept both.
    if (!prehashed) {
      options.args.push_back("-l");
    }
    const auto result = test::run_process("/usr/bin/minisign", options);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The signature lies beside the signed file, so "file-0" is read back as
    // "sign/file-0.minisig".
    return base64::encode(m_temp.read(file.filename().string().insert(0, "sign/") + ".minisig"));
  }

  // Puts the file on the host and a feed that names it. The signature comes from the caller, so a
  // test can offer bytes that it does not belong to.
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

  // The names in a folder of the test's, sorted.
  [[nodiscard]] std::vector<std::string> names_in(const std::string& folder) const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(m_temp.path() / folder)) {
      names.push_back(entry.path().filename().string());
    }
    // A directory is listed in no fixed order, so the names are sorted for comparison with a
    // literal list.
    std::ranges::sort(names);
    return names;
  }

  test::ScopedEnv m_env;
  FeedHost m_host;
  UpdateSettings m_settings;
  int m_signed = 0;
};

TEST_F(DesktopUpdate, NewerVersionIsVerifiedAndPutInPlace) {
  // The second round installs over the result of the first, with different bytes, so a replacement
  // that did not happen would show.
  for (const bool prehashed : {false, true}) {
    const std::string bytes = prehashed ? "new program, prehashed" : "new program, legacy";
    offer("4.8.0", bytes, sign(bytes, prehashed, release("4.8.0")));
    EXPECT_EQ(line_of(check_desktop_update(m_settings)),
              "desktop update 4.8.0 installed; it starts with the next launch.\n");
    EXPECT_EQ(program(), bytes);
    struct stat info {};
    ASSERT_EQ(::stat(m_settings.program.c_str(), &info), 0);
    // The new file must be as executable as the old one, or the next launch would fail.
    EXPECT_EQ(info.st_mode & 0777, 0755u);
  }
  // Nothing is left beside the program file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_temp.path() / "bin"),
                          std::filesystem::directory_iterator()),
            1);
}

// A program folder that cannot take the new build (a read-only file system, or a folder the
// user may not write) is found before anything is downloaded: the report says why updates
// cannot be installed and how to update, for standard error and for the window.
TEST_F(DesktopUpdate, AFolderThatCannotTakeTheNewBuildIsSaidBeforeAnyDownload) {
  const auto folder = m_temp.path() / "read-only";
  const test::SmallFilesystem mount(folder, 1 << 20, test::SmallFilesystem::Access::ReadOnly);
  // Without the mount, taking away the write permission has the same effect for an ordinary user.
  // Root is not held back by folder permissions, so for root the test is skipped.
  if (!mount.mounted()) {
    if (::geteuid() == 0) {
      GTEST_SKIP() << "no read-only file system can be mounted here: " << mount.why_not();
    }
    std::filesystem::permissions(folder, std::filesystem::perms::owner_read |
                                             std::filesystem::perms::owner_exec);
  }
  // No program exists in this folder; the folder alone decides the outcome, and the last check
  // makes sure that no file was made there.
  m_settings.program = folder / "desktop";
  offer("4.8.0", "new program", sign("new program", true, release("4.8.0")));
  const auto report = check_desktop_update(m_settings);
  ASSERT_TRUE(report.has_value());
  EXPECT_THAT(report->line, StartsWith("desktop update 4.8.0 cannot be installed: the program's "
                                       "folder " +
                                       folder.string() + " cannot take the new build ("));
  // The two ways of closing the folder fail with different system errors: 30 for the read-only
  // mount and 13 for the missing permission.
  EXPECT_THAT(report->line, HasSubstr(mount.mounted() ? "Read-only file system (os error 30)"
                                                      : "Permission denied (os error 13)"));
  EXPECT_TRUE(report->line.ends_with("); to update, install Lumetra MCP 4.8.0 from " +
                                     std::string(product::k_download_page_url) +
                                     " in a folder that you can write to\n"))
      << report->line;
  EXPECT_EQ(report->notice,
            "Lumetra MCP 4.8.0 is out, but this copy cannot update itself: its "
            "folder " +
                folder.string() + " cannot be written. To update, install Lumetra MCP 4.8.0 from " +
                std::string(product::k_download_page_url) + " in a folder that you can write to.");
  EXPECT_EQ(m_host.downloads(), 0) << "the update was downloaded";
  EXPECT_FALSE(std::filesystem::exists(m_settings.program));
}

TEST_F(DesktopUpdate, PreReleaseOfANewerVersionCountsAsNewer) {
  // Only the number before the hyphen makes this newer: 4.7.1-beta.1 comes after 4.7.0, although
  // it comes before 4.7.1.
  offer("4.7.1-beta.1", "beta", sign("beta", true, release("4.7.1-beta.1")));
  EXPECT_EQ(line_of(check_desktop_update(m_settings)),
            "desktop update 4.7.1-beta.1 installed; it starts with the next launch.\n");
}

TEST_F(DesktopUpdate, EqualOlderAndNoContentMeanNoUpdateAndNoLine) {
  // Each offer is properly signed, so the version alone decides. The release candidate 4.7.0-rc.1
  // precedes 4.7.0 and therefore counts as older.
  for (const char* version : {"4.7.0", "4.6.9", "4.7.0-rc.1", "0.1.0"}) {
    offer(version, "x", sign("x", true, release(version)));
    EXPECT_EQ(line_of(check_desktop_update(m_settings)), std::nullopt) << version;
  }
  m_host.set_feed("", 204);
  EXPECT_EQ(line_of(check_desktop_update(m_settings)), std::nullopt);
  EXPECT_EQ(program(), "old program");
}

TEST_F(DesktopUpdate, RefusedDownloadsLeaveTheProgramUntouched) {
  const auto other = m_temp.path() / "other";
  std::filesystem::create_directories(other);
  test::RunOptions keygen;
  // Makes a second key pair, with -W for no password so that minisign does not ask for one. Its
  // signatures are well formed but come from a key that the settings do not name.
  keygen.args = {"-G", "-W", "-p", (other / "k.pub").string(), "-s", (other / "k.key").string()};
  ASSERT_EQ(test::run_process("/usr/bin/minisign", keygen).exit_code, 0);

  struct Case {
    const char* name;
    std::string bytes;
    std::string signature;
    const char* error;
  };
  // Each case fails for one reason. The oversized file has a matching signature and is one byte
  // over the limit of 65536, so only its size can refuse it; the tampered ones are short but
  // signed for other bytes.
  const std::vector<Case> cases = {
      {"bad signature", "tampered program", sign("original program", true, release("4.8.0")),
       "the signature does not match the file"},
      {"bad legacy signature", "tampered program",
       sign("original program", false, release("4.8.0")), "the signature does not match the file"},
      {"wrong key id", "program",
       sign("program", true, release("4.8.0"), (other / "k.key").string()),
       "the signature was made with key "},
      {"oversized", std::string(64 * 1024 + 1, 'x'),
       sign(std::string(64 * 1024 + 1, 'x'), true, release("4.8.0")),
       "the download is larger than 65536 bytes"},
      {"not a signature", "program", base64::encode("hello"), "not a minisign signature"},
  };
  for (const Case& c : cases) {
    offer("4.8.0", c.bytes, c.signature);
    const auto line = line_of(check_desktop_update(m_settings));
    ASSERT_TRUE(line) << c.name;
    // The line tells a failed install from a failed check, which begins with other words.
    EXPECT_THAT(*line, StartsWith("desktop update 4.8.0 failed to install: ")) << c.name;
    EXPECT_THAT(*line, HasSubstr(c.error)) << c.name;
    EXPECT_TRUE(line->ends_with("\n"));
    EXPECT_EQ(program(), "old program") << c.name;
  }
}

TEST_F(DesktopUpdate, AFileSignedAsAnythingButTheOfferIsNotInstalled) {
  struct Case {
    const char* name;
    std::string comment;
    const char* error;
  };
  // All of these are signed with the right key over the very bytes that are offered, so the
  // signature holds each time and only the trusted comment can give the refusal. The comment must
  // be exactly program, version and platform: a missing word and an extra one are both refused.
  const std::vector<Case> cases = {
      {"an older build offered as newer", release("4.6.0"), "signed as \"desktop 4.6.0"},
      {"the running version offered as newer", release("4.7.0"), "signed as \"desktop 4.7.0"},
      {"another platform", "desktop 4.8.0 windows-x86_64", "signed as \"desktop 4.8.0 windows"},
      {"another program", "lumetra-mcp 4.8.0 linux-x86_64", "signed as \"lumetra-mcp"},
      {"no version", "desktop linux-x86_64", "does not name the program, the version"},
      {"minisign's own comment", "timestamp:1700000000\tfile:desktop\thashed",
       "does not name the program, the version"},
      {"words past the platform", release("4.8.0") + " extra",
       "does not name the program, the version"},
  };
  for (const Case& c : cases) {
    const std::string bytes = "signed as " + c.comment;
    offer("4.8.0", bytes, sign(bytes, true, c.comment));
    const auto line = line_of(check_desktop_update(m_settings));
    ASSERT_TRUE(line) << c.name;
    EXPECT_THAT(*line, StartsWith("desktop update 4.8.0 failed to install: ")) << c.name;
    EXPECT_THAT(*line, HasSubstr(c.error)) << c.name;
    EXPECT_EQ(program(), "old program") << c.name;
  }
  // A comment signed for an older build is refused even when it matches what is offered.
  offer("4.8.0", "old build", sign("old build", true, release("4.8.0")));
  // Now the offer and its signed comment agree on 4.8.0, but the running version is above it.
  m_settings.current_version = "4.9.0";
  UpdateOffer old_offer{"4.8.0", m_host.url("/files/desktop-4.8.0"),
                        sign("old build", true, release("4.8.0"))};
  // Called directly, because the check would find 4.8.0 older than 4.9.0 and give no report, and
  // the install's own version rule would go untested.
  const auto installed = download_and_install(m_settings, old_offer);
  ASSERT_FALSE(installed);
  EXPECT_THAT(installed.error().display(), HasSubstr("not newer than 4.9.0"));
  EXPECT_EQ(program(), "old program");
}

TEST_F(DesktopUpdate, StoppingTheTaskDuringTheDownloadLeavesNothingBehind) {
  m_settings.max_download_bytes = 64ull * 1024 * 1024;
  // At 64 KiB per piece this makes 768 pieces, and with 20 ms before each one the download lasts
  // at least 15 seconds, long enough for the stop to fall into it.
  const std::string bytes(48ull * 1024 * 1024, 'u');
  // The signature belongs to other bytes, so a download that ran to its end would report a
  // failure, and the check for no lines would catch it.
  offer("4.8.0", bytes, sign("a signature of the right key", true, release("4.8.0")));
  m_host.slow_down(std::chrono::milliseconds(20));
  std::vector<std::string> lines;
  std::mutex lines_mutex;
  UpdateTask task(m_settings, [&](const UpdateReport& report) {
    // The report may come from the task's own thread, hence the lock around the list.
    std::lock_guard lock(lines_mutex);
    lines.push_back(report.line);
  });
  // The download is under way once its staged copy has some of the bytes.
  const auto staged = [&] {
    // The search goes into subfolders because the staged copy lies in a folder of its own inside
    // the temporary one.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_temp.path() / "tmp")) {
      if (entry.is_regular_file() && entry.file_size() > 0) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(test::eventually(staged, std::chrono::seconds(60)));
  task.stop();
  // Looked at directly after stop(), which must therefore not return before the staged folder is
  // gone.
  EXPECT_TRUE(names_in("tmp").empty());
  EXPECT_EQ(names_in("bin"), std::vector<std::string>{"desktop"});
  EXPECT_EQ(program(), "old program");
  std::lock_guard lock(lines_mutex);
  // A stopped update is not a failed one and reports nothing. The front() is evaluated only when
  // the check fails, that is when there is a line.
  EXPECT_TRUE(lines.empty()) << lines.front();
}

TEST_F(DesktopUpdate, TheTaskFirstRemovesWhatAnEndedInstallLeft) {
  // A process that has ended and been waited for gives a process id that was real but belongs to
  // no running program any more.
  test::BackgroundProcess gone("/bin/true", {});
  const int dead = gone.pid();
  ASSERT_EQ(gone.wait(std::chrono::seconds(30)), 0);
  // This test's own process stands for another install that is still at work.
  const std::string alive = std::to_string(::getpid());
  const std::string left = "desktop.tmp." + std::to_string(dead) + ".1";
  (void)m_temp.write("bin/" + left, "part of an update");
  (void)m_temp.write("bin/desktop.tmp." + alive + ".1", "an install that still runs");
  (void)m_temp.write("tmp/lumetra-desktop-update-" + std::to_string(dead) + "-a1b2c3/desktop",
                     "a staged copy");
  (void)m_temp.write("tmp/lumetra-desktop-update-" + alive + "-d4e5f6/desktop", "staged");
  (void)m_temp.write("tmp/unrelated-" + std::to_string(dead) + "-x/file", "kept");
  // With no content in the feed the task installs nothing, so every change in the folders comes
  // from the clean-up.
  m_host.set_feed("", 204);
  // Stopped at once after its start: the clean-up must be done even then, by the time stop()
  // returns.
  UpdateTask(m_settings, [](const UpdateReport&) {}).stop();
  // The id in the name decides: the part file of the ended process is gone, while that of the
  // living one stays.
  EXPECT_EQ(names_in("bin"), (std::vector<std::string>{"desktop", "desktop.tmp." + alive + ".1"}));
  // The unrelated folder carries the dead id as well but stays, since the clean-up may only touch
  // names with the updater's own prefix.
  EXPECT_EQ(names_in("tmp"),
            (std::vector<std::string>{"lumetra-desktop-update-" + alive + "-d4e5f6",
                                      "unrelated-" + std::to_string(dead) + "-x"}));
}

TEST_F(DesktopUpdate, ALargeUpdateIsStreamedNotHeldInMemory) {
  // The peak of this process's resident memory, in KiB.
  const auto peak = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      // VmHWM is the highest resident size so far. The label has six characters; stoll skips the
      // blanks after it and stops before the unit.
      if (line.starts_with("VmHWM:")) {
        return std::stoll(line.substr(6));
      }
    }
    return 0ll;
  };
  m_settings.max_download_bytes = 256ull * 1024 * 1024;
  std::string bytes(96ull * 1024 * 1024, 'p');
  bytes.front() = 'P';
  offer("4.8.0", bytes, sign(bytes, true, release("4.8.0")));
  // Read only after the file was built, signed and stored on the host, so the test's own copies
  // are already in the peak and do not count as growth.
  const auto before = peak();
  EXPECT_EQ(line_of(check_desktop_update(m_settings)),
            "desktop update 4.8.0 installed; it starts with the next launch.\n");
  // The kernel counts resident memory per thread and adds it up now and then, so the peak
  // read after can even be a little below the one read before.
  const auto grown = (peak() - before) / 1024;
  // Holding the whole download would take 96 MiB, twice this bound.
  EXPECT_LT(grown, 48) << "MiB more at the peak";
  EXPECT_EQ(std::filesystem::file_size(m_settings.program), bytes.size());
  EXPECT_TRUE(names_in("tmp").empty());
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
  // A feed without an entry for this platform is an error even if its version equals the running
  // one, so a gap in the feed is not taken for "no update". The page "<html>" comes with status
  // 200 and is refused for its content alone.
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
    const auto line = line_of(check_desktop_update(m_settings));
    ASSERT_TRUE(line) << c.name;
    EXPECT_THAT(*line, StartsWith("desktop update check failed: ")) << c.name;
    EXPECT_THAT(*line, HasSubstr(c.error)) << c.name;
  }
  // The top-level form serves every platform.
  m_host.put("any", "any program");
  // Here the address and the signature stand beside the version instead of under a platform. The
  // signed comment must still name this platform.
  m_host.set_feed(nlohmann::json{{"version", "5.0.0"},
                                 {"url", m_host.url("/files/any")},
                                 {"signature", sign("any program", true, release("5.0.0"))}}
                      .dump());
  EXPECT_EQ(line_of(check_desktop_update(m_settings)),
            "desktop update 5.0.0 installed; it starts with the next launch.\n");
  // No host listening.
  m_settings.endpoint = "http://127.0.0.1:1/latest.json";
  // A refused connection also ends in a report. Without one, value_or gives an empty text, and the
  // match fails instead of the access.
  EXPECT_THAT(line_of(check_desktop_update(m_settings)).value_or(""),
              StartsWith("desktop update check failed: "));
}

TEST_F(DesktopUpdate, UnusableKeyMakesTheCheckUnavailable) {
  m_settings.pubkey = "bm90IGEga2V5";
  // Such a key gets the word "unavailable" and not "failed": the fault lies in the settings, not
  // in the feed or the network.
  EXPECT_THAT(line_of(check_desktop_update(m_settings)).value_or(""),
              StartsWith("desktop update check unavailable: "));
}

TEST(Minisign, KeyIdIsShownMostSignificantFirst) {
  // The path only serves to build settings; what is tested is the public key that they carry.
  const auto key = minisign::parse_public_key_base64(build_update_settings("/x").pubkey);
  ASSERT_TRUE(key) << key.error().display();
  // Decoded, the key is a text file whose comment line names the id, which gives an independent
  // value to compare with the parsed bytes.
  const std::string text = base64::decode(build_update_settings("/x").pubkey).value();
  // The comment shows all 16 digits; the id's text in messages drops leading zeros.
  EXPECT_THAT(text, HasSubstr(fmt::format(" key {:0>16}\n", minisign::key_id_text(key->key_id))));
}

TEST(Minisign, KeyIdTextDropsLeadingZerosAsTheKeyCommentDoes) {
  struct Case {
    std::array<unsigned char, 8> id;
    std::string_view text;
  };
  // The id is stored with its lowest byte first, so the text starts from the last byte. A last
  // byte of 09 gives "9AC2..." with 15 digits, and F9 gives all 16. Zeros within the number stay,
  // and an id of zero still gives one digit.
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
