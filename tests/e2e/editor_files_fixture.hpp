#pragma once
// The table that editor_files_cli_test.cpp fills with file cases: one row a file as people and
// other tools leave it, the commands run on it through the built binary, and what each must
// answer and leave behind.

#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumetra::test {

// One run of the binary and what it must answer. `err` is the start of standard error, with
// {file} standing for the configuration file's path and {home} for the home folder; standard
// output must be `out` exactly.
struct Step {
  std::vector<std::string> args;
  int exit_code = 0;
  std::string out;
  std::string err;
  // The program (and its arguments) that runs the binary, when it does not run directly.
  std::vector<std::string> through = {};
};

struct FileCase {
  const char* name;
  std::string file; // under the home folder
  std::string before;
  std::vector<Step> steps;
  std::optional<std::string> after; // none: the file keeps its bytes
  // Changes the file or its folder after it is written, for shapes that bytes cannot show.
  std::function<void(const std::filesystem::path& file)> prepare = nullptr;
  // Checks what the bytes cannot show after the steps (owner, links, the folder's names).
  std::function<void(const std::filesystem::path& file)> check = nullptr;
  // Why this machine cannot make the row's shape (its file system, its user); none when it can.
  std::function<std::optional<std::string>(const std::filesystem::path& file)> unsupported =
      nullptr;
  // The steps leave no file: it held nothing but what this program wrote.
  bool gone = false;
};

inline void PrintTo(const FileCase& c, std::ostream* os) {
  *os << c.name;
}

inline const std::string k_url = "http://127.0.0.1:8585";

inline Step configure(std::string id, int exit_code, std::string out, std::string err = "") {
  return {{"setup", "ides", "configure", std::move(id)}, exit_code, std::move(out), std::move(err)};
}
inline Step remove(std::string id, int exit_code, std::string out, std::string err = "") {
  return {{"setup", "ides", "remove", std::move(id)}, exit_code, std::move(out), std::move(err)};
}
inline Step list(std::string out, std::string err = "") {
  return {{"setup", "ides", "list"}, 0, std::move(out), std::move(err)};
}

// The line of `setup ides list` for one harness, with what it says of the entry after the URL.
inline std::string listed(std::string_view id, bool configured, std::string_view url,
                          std::string_view note = "") {
  return fmt::format("  {:<16} {:<10} {:<12} URL\n  {:<16} {:<10} {:<12} {}{}\n", "ID", "Installed",
                     "Configured", id, true, configured, url, note);
}

// What the list says after the URL of an entry on another address than the service's, and of
// one in another form than the one configure writes.
inline std::string wrong_port_note() {
  return "  (not the service's address, http://127.0.0.1:8585)";
}
inline std::string other_form_note(std::string_view form) {
  return fmt::format("  (another form: it {}; configure replaces it)", form);
}

// Removes the file a case starts from, for a case that starts without one.
inline void no_file(const std::filesystem::path& file) {
  std::filesystem::remove(file);
}

inline std::string refused(std::string_view action, std::string_view why) {
  return fmt::format("lumetra-mcp: {}: {{file}} was left unchanged: {}", action, why);
}

inline const std::string k_remove_cursor = "failed to remove Cursor configuration";
inline const std::string k_configure_cursor = "failed to configure Cursor";
inline const std::string k_remove_codex = "failed to remove OpenAI Codex configuration";

// What configure writes into a Cursor file that held no servers.
inline std::string cursor_written() {
  return "{\n  \"mcpServers\": {\n    \"lumetra\": {\n      \"url\": \"" + k_url +
         "\"\n    }\n  }\n}\n";
}

inline struct stat stat_of(const std::filesystem::path& file) {
  struct stat info {};
  EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
  return info;
}

inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Runs one of the system's ACL and attribute tools (setfacl, getfacl, setfattr, getfattr).
inline RunResult tool(const std::string& name, std::vector<std::string> args) {
  return run_process(std::filesystem::path("/usr/bin") / name, RunOptions{.args = std::move(args)});
}

// The file's ACL as getfacl writes it, without its header.
inline std::string acl_of(const std::filesystem::path& file) {
  return tool("getfacl", {"--omit-header", "--absolute-names", file.string()}).out;
}

inline std::string attribute_of(const std::filesystem::path& file, const std::string& name) {
  return tool("getfattr", {"--only-values", "--absolute-names", "-n", name, file.string()}).out;
}

// None when a file beside `file` takes an ACL entry and a user attribute; else why not, when
// the file system does not support them.
inline std::optional<std::string> without_acls(const std::filesystem::path& file) {
  const std::filesystem::path probe = file.parent_path() / "probe";
  std::ofstream(probe) << "probe";
  const RunResult acl = tool("setfacl", {"-m", "u:nobody:r", probe.string()});
  const RunResult attribute = tool("setfattr", {"-n", "user.probe", "-v", "1", probe.string()});
  std::filesystem::remove(probe);
  for (const RunResult* result : {&acl, &attribute}) {
    if (result->err.find("Operation not supported") != std::string::npos) {
      return fmt::format("the file system of {} takes no ACLs or user attributes: {}",
                         file.parent_path().string(), result->err);
    }
  }
  return std::nullopt;
}

// `ascii` as UTF-16 (little-endian) without a byte order mark.
inline std::string utf16(std::string_view ascii) {
  std::string bytes;
  for (const char ch : ascii) {
    bytes += ch;
    bytes += '\0';
  }
  return bytes;
}

// Replaces `file` with a symbolic link to `target` (relative to the file's folder).
inline std::function<void(const std::filesystem::path&)> link_to(std::string target) {
  return [target](const std::filesystem::path& file) {
    std::filesystem::remove(file);
    std::filesystem::create_symlink(target, file);
  };
}

class EditorFilesTest : public TempDirTest, public ::testing::WithParamInterface<FileCase> {
protected:
  [[nodiscard]] std::filesystem::path home() const { return m_temp.path() / "home"; }

  [[nodiscard]] RunResult run(const Step& step) const {
    RunOptions options{.args = step.args,
                       .env = {{"HOME", home().string()},
                               {"XDG_CONFIG_HOME", (home() / ".config").string()},
                               {"XDG_DATA_HOME", (m_temp.path() / "data").string()}},
                       .unset = {"APPDATA", "USERPROFILE"},
                       .cwd = home(),
                       // Rows at the read limit take 16 MiB through the JSON reader twice,
                       // which in an unoptimised build on a busy machine can pass a minute.
                       .timeout = std::chrono::minutes(5)};
    if (step.through.empty()) {
      return run_lumetra(options);
    }
    options.args.insert(options.args.begin(), lumetra_binary().string());
    options.args.insert(options.args.begin(), step.through.begin() + 1, step.through.end());
    return run_process(step.through.front(), options);
  }

  // `text` with {file} and {home} put in.
  [[nodiscard]] std::string with_paths(std::string text, const std::filesystem::path& file) const {
    for (const auto& [name, value] :
         {std::pair{"{file}", file.string()}, std::pair{"{home}", home().string()}}) {
      const std::string_view placeholder = name;
      for (std::size_t at = text.find(placeholder); at != std::string::npos;
           at = text.find(placeholder, at)) {
        text.replace(at, placeholder.size(), value);
        at += value.size();
      }
    }
    return text;
  }
};

inline std::string case_name(const ::testing::TestParamInfo<FileCase>& info) {
  std::string name;
  for (const char ch : std::string_view(info.param.name)) {
    name += std::isalnum(static_cast<unsigned char>(ch)) != 0 ? ch : '_';
  }
  return name;
}

} // namespace lumetra::test
