// GET /api/path-info and the refusal of network locations in every handler that takes a
// path from a request.
#include "dashboard/handlers.hpp"

#include "dashboard_fixture.hpp"
#include "support/temp_dir.hpp"

#include <cctype>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumetra::dashboard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::body_of;
using test_support::request_with_body;
using test_support::request_with_query;

// Calls path_info and repos_add directly on an AppState, with no server in between, and compares
// the status and JSON body of each Answer. Queries for real files are built by percent-encoding
// paths below the temporary directory, so the handler has to decode them before it looks at the
// disk. The tests share nothing but the fixture's members and cover three outcomes: a path that is
// examined, a query that yields no single path, and a network location, on which
// names_network_location and both handlers must agree.
class PathInfoTest : public test::TempDirTest {
protected:
  [[nodiscard]] Answer info(std::string query) const {
    return path_info(m_state, request_with_query(std::move(query)));
  }
  // Slashes stay as they are, so a test that needs an encoded slash has to write %2F itself.
  [[nodiscard]] static std::string encoded(const fs::path& path) {
    std::string out;
    for (const char c : path.string()) {
      // std::isalnum is undefined for a negative value, which a plain char can hold for bytes
      // above 0x7F.
      const auto byte = static_cast<unsigned char>(c);
      if (std::isalnum(byte) != 0 || c == '/' || c == '-' || c == '_' || c == '.') {
        out.push_back(c);
      } else {
        // Two digits with a leading zero, as an escape needs: a blank (0x20) becomes %20, a
        // backslash %5C.
        out += fmt::format("%{:02X}", byte);
      }
    }
    return out;
  }
  // Port 1 refuses connections, so a handler that reached the runtime would answer 503.
  AppState m_state = AppState::make("/nonexistent", 1, 8686, 1, 1000ms);
};

TEST_F(PathInfoTest, ExaminesTheCanonicalPathOrTheOneGiven) {
  const fs::path dir = m_temp.file("a dir/sub");
  fs::create_directories(dir);
  const fs::path file = m_temp.write("a dir/file.txt", "x");
  fs::create_directory_symlink(dir, m_temp.path() / "link");
  // The expected value is canonical too, since the temporary directory may itself lie behind a
  // symlink.
  const std::string real_dir = fs::canonical(dir).string();
  // Nothing exists here, so the answer must repeat this string as it was given.
  const std::string missing = (m_temp.path() / "nothing" / "here").string();
  // The last rows pin the decoding: "+%20" gives two blanks, the malformed %ZZ stays as text while
  // %2F beside it becomes a slash, and the byte FF, which is not valid UTF-8, becomes U+FFFD.
  const struct {
    std::string query;
    json answer;
  } cases[] = {
      {"path=" + encoded(dir), {{"directory", true}, {"exists", true}, {"path", real_dir}}},
      {"path=" + encoded(m_temp.path() / "link"),
       {{"directory", true}, {"exists", true}, {"path", real_dir}}},
      {"path=" + encoded(dir / ".." / "sub" / "."),
       {{"directory", true}, {"exists", true}, {"path", real_dir}}},
      {"path=" + encoded(file),
       {{"directory", false}, {"exists", true}, {"path", fs::canonical(file).string()}}},
      {"path=" + encoded(missing), {{"directory", false}, {"exists", false}, {"path", missing}}},
      // "+" is a blank; blanks are examined like any other path; other names are ignored.
      {"x=1&path=+%20&y", {{"directory", false}, {"exists", false}, {"path", "  "}}},
      {"path=%2Fno%ZZ", {{"directory", false}, {"exists", false}, {"path", "/no%ZZ"}}},
      {"path=/x%FF", {{"directory", false}, {"exists", false}, {"path", "/x\uFFFD"}}},
  };
  for (const auto& c : cases) {
    const Answer answer = info(c.query);
    EXPECT_EQ(answer.status, 200) << c.query;
    EXPECT_EQ(body_of(answer), c.answer) << c.query;
  }
}

TEST_F(PathInfoTest, RefusesAMissingPathAndAnUndecodableQuery) {
  // No query, an empty value, another name and a name without "=" all count as no path.
  for (const char* query : {"", "path=", "other=/x", "path"}) {
    const Answer answer = info(query);
    EXPECT_EQ(answer.status, 400) << query;
    EXPECT_EQ(body_of(answer), (json{{"error", "path_required"},
                                     {"message", "Give the path of a folder on this computer."}}))
        << query;
  }
  // Two values are refused as a bad query; neither one is picked.
  const Answer twice = info("path=/a&path=/b");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(body_of(twice),
            (json{{"error", "invalid_query"},
                  {"message", "Failed to deserialize query string: duplicate field `path`"}}));
}

// Paths that name a network location are refused by every handler that takes a path, before
// the file system or the runtime sees them.
TEST_F(PathInfoTest, RefusesNetworkLocationsEverywhere) {
  // Two or more slashes at the start make a network location; a doubled slash further in, as in
  // "/tmp//x", does not.
  const struct {
    std::string path;
    bool refused;
  } cases[] = {
      {"//host/share", true},
      {"//host", true},
      {"///x", true},
      {"//", true},
      {"/", false},
      {"/tmp//x", false},
      {"./x", false},
      {"x//y", false},
      {"\\\\host\\share", false}, // a plain name here; a UNC path only where "\" separates
      {"/\\host", false},
  };
  const json refusal = {
      {"error", "network_path"},
      {"message", "Lumetra works with folders on this computer only, not network locations."}};
  for (const auto& c : cases) {
    EXPECT_EQ(names_network_location(c.path), c.refused) << c.path;
    const Answer info_answer = info("path=" + encoded(c.path));
    // dump() escapes the backslashes, so the handler parses exactly c.path.
    const Answer add_answer = repos_add(m_state, request_with_body(json{{"path", c.path}}.dump()));
    if (c.refused) {
      EXPECT_EQ(info_answer.status, 400) << c.path;
      EXPECT_EQ(body_of(info_answer), refusal) << c.path;
      EXPECT_EQ(add_answer.status, 400) << c.path;
      EXPECT_EQ(body_of(add_answer), refusal) << c.path;
    } else {
      EXPECT_EQ(info_answer.status, 200) << c.path;
      // Adding may still fail for another reason, such as the unreachable runtime, so just the
      // network refusal is ruled out.
      EXPECT_NE(body_of(add_answer), refusal) << c.path;
    }
  }
  // Percent-encoded slashes are decoded first.
  EXPECT_EQ(body_of(info("path=%2F%2Fhost%2Fshare")), refusal);
}

} // namespace
} // namespace lumetra::dashboard
