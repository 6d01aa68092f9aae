#pragma once
// The corpus of the text styles (TOML, YAML list, Hermes mapping): one case a file in a
// temporary home folder, configured or removed, the bytes before and after compared, the
// result read back by Python's own readers and by discovery.

#include "editors/ide_config.hpp"
#include "editors_fixture.hpp"

#include "support/result_matchers.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lumetra::editors::corpus {

namespace ic = ide_config;
namespace fs = std::filesystem;
using test::failed_with;
using test::has_value;
using test_support::harness_of;
using ::testing::HasSubstr;

enum class Op { Configure, Remove };

struct TextCase {
  const char* name;
  const char* id; // codex (TOML), continue (YAML list), hermes (Hermes mapping)
  Op op;
  std::optional<std::string> before; // none: no file
  std::optional<bool> changed;       // none: the call fails
  std::optional<std::string> after;  // the bytes afterwards; none: as before
  const char* error = "";
  std::uint16_t port = 8585;
};

inline constexpr const char* k_url = "http://127.0.0.1:8585";
inline const std::string k_comment = "# Lumetra MCP \u2014 added by lumetra-mcp installer\n";
inline const std::string k_toml_block =
    "\n[mcp_servers.lumetra]\nurl = \"http://127.0.0.1:8585\"\n\n";
// The table alone, as it goes into a file of nothing but white space.
inline const std::string k_toml_table = "[mcp_servers.lumetra]\nurl = \"http://127.0.0.1:8585\"\n";
inline const std::string k_yaml_block = k_comment +
                                        "mcpServers:\n  - name: lumetra\n    url: "
                                        "\"http://127.0.0.1:8585\"\n    type: streamable-http\n";
inline const std::string k_hermes_block =
    k_comment + "mcp_servers:\n  lumetra:\n    url: \"http://127.0.0.1:8585\"\n";
inline const std::string k_yaml_item = "  - name: lumetra\n    type: streamable-http\n    url: "
                                       "\"http://127.0.0.1:8585\"\n";

inline const char* kind_of(const std::string& id) {
  return id == "codex" ? "toml" : "yaml";
}

// A written file whose Python reading is checked once the whole table has run.
struct Written {
  std::string name;
  std::string kind;
  std::string id;
  Op op;
  fs::path path;
  std::optional<fs::path> before; // a copy of the text before, when there was a file
};

class TextCorpus : public test::TempDirTest {
protected:
  void run_all(const std::vector<TextCase>& cases) {
    std::vector<Written> written;
    for (const TextCase& c : cases) {
      run(c, written);
    }
    check_python(written);
  }

  void run(const TextCase& c, std::vector<Written>& written) {
    SCOPED_TRACE(c.name);
    const fs::path home = m_temp.path() / c.name;
    const ic::Harness harness = harness_of(c.id, home);
    if (c.before) {
      fs::create_directories(harness.candidate.config_path.parent_path());
      m_temp.write(fs::relative(harness.candidate.config_path, m_temp.path()).string(), *c.before);
    }
    // The preview reads and writes nothing.
    EXPECT_THAT(ic::preview_harness(harness, c.port), HasSubstr(ic::lumetra_server_url(c.port)));
    EXPECT_EQ(fs::exists(harness.candidate.config_path), c.before.has_value());
    if (c.before) {
      EXPECT_EQ(test::read_text(harness.candidate.config_path), *c.before);
    }
    const Result<bool> result = c.op == Op::Configure ? ic::configure_harness(harness, c.port)
                                                      : test_support::removed_any(harness);
    if (c.changed) {
      EXPECT_THAT(result, has_value(*c.changed));
    } else {
      EXPECT_THAT(result, failed_with(HasSubstr(c.error)));
    }
    const bool exists = fs::exists(harness.candidate.config_path);
    const std::string now = exists ? test::read_text(harness.candidate.config_path) : "";
    // A removal that leaves nothing takes the file away.
    const bool gone = c.op == Op::Remove && c.after == std::string();
    const std::optional<std::string> want = gone      ? std::optional<std::string>()
                                            : c.after ? c.after
                                                      : c.before;
    EXPECT_EQ(exists, want.has_value());
    if (want) {
      EXPECT_EQ(now, *want);
    }
    if (!exists || !result || !*result) {
      return;
    }
    check_discovery(c, home);
    Written w{c.name, kind_of(c.id), c.id, c.op, harness.candidate.config_path, std::nullopt};
    if (c.before) {
      w.before = m_temp.write(std::string(c.name) + ".before", *c.before);
    }
    written.push_back(std::move(w));
  }

  // Discovery sees the entry as written, or no longer sees it.
  static void check_discovery(const TextCase& c, const fs::path& home) {
    const auto found = ic::discover_harnesses(home, home, home / "AppData");
    auto it = std::find_if(found.begin(), found.end(),
                           [&](const ic::Harness& h) { return h.candidate.id == c.id; });
    ASSERT_NE(it, found.end());
    EXPECT_EQ(it->has_lumetra, c.op == Op::Configure);
    if (c.op == Op::Configure) {
      EXPECT_EQ(it->configured_url, k_url);
    }
  }

  // Whatever Python could read before, it reads after, repeated keys refused; a configured
  // TOML table or Hermes key names our URL.
  static void check_python(const std::vector<Written>& written) {
    std::vector<std::pair<std::string, fs::path>> files;
    for (const Written& w : written) {
      files.emplace_back(w.kind, w.path);
      files.emplace_back(w.kind, w.before.value_or(w.path));
    }
    const auto reads = test_support::python_read_all(files);
    for (std::size_t i = 0; i < written.size(); ++i) {
      const Written& w = written[i];
      SCOPED_TRACE(w.name);
      const auto& after = reads[2 * i];
      const auto& before = reads[2 * i + 1];
      if (before.doc) {
        ASSERT_TRUE(after.doc.has_value()) << after.problem << "\n" << test::read_text(w.path);
      }
      if (after.doc && w.op == Op::Configure && w.id != "continue") {
        EXPECT_EQ((*after.doc)["mcp_servers"]["lumetra"]["url"], k_url);
      }
      if (after.doc && w.op == Op::Configure && w.id == "continue") {
        bool found = false;
        for (const auto& item : (*after.doc)["mcpServers"]) {
          found = found || (item.value("name", "") == "lumetra" && item.value("url", "") == k_url);
        }
        EXPECT_TRUE(found) << after.doc->dump();
      }
    }
  }
};

} // namespace lumetra::editors::corpus
