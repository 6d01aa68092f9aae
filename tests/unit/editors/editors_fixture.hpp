#pragma once
// Shared pieces of the editor configuration tests: harnesses built from the table for a
// temporary home folder, and Python's own readers of the files we write.

#include "editors/ide_config.hpp"

#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace lumetra::editors::test_support {

namespace ic = ide_config;

// The first table row of `id` on the given folders, as discovery would return it.
inline ic::Harness harness_of(const std::string& id, const std::filesystem::path& home,
                              const std::filesystem::path& project = {},
                              const std::filesystem::path& app_data = {}) {
  for (const ic::Candidate& row :
       ic::candidate_configs(project.empty() ? home : project, home,
                             app_data.empty() ? home / "AppData" : app_data)) {
    if (row.id != id) {
      continue;
    }
    ic::Harness harness;
    harness.candidate = row;
    return harness;
  }
  throw std::invalid_argument("no table row " + id);
}

// remove_harness as whether it wrote or removed a file.
inline Result<bool> removed_any(const ic::Harness& harness) {
  auto removed = ic::remove_harness(harness);
  if (!removed) {
    return std::unexpected(std::move(removed).error());
  }
  return !removed->empty();
}

// Reads each (kind, path) of its arguments with the strict readers of
// tests/support/strict_parse.py (its folder the first argument) and prints a line of JSON for
// each: the document, or the reader's complaint.
inline constexpr const char* k_python_reader = R"py(
import json, sys
sys.path.insert(0, sys.argv[1])
import strict_parse

args = sys.argv[2:]
for kind, path in zip(args[0::2], args[1::2]):
    try:
        print(json.dumps({"doc": strict_parse.read(kind, path)}, sort_keys=True,
                         default=strict_parse.plain))
    except Exception as error:
        print(json.dumps({"error": "%s: %s" % (type(error).__name__, error)}))
)py";

// What Python reads from each file: the document, or its complaint.
struct PythonRead {
  std::optional<nlohmann::json> doc;
  std::string problem;
};

// Reads every (kind, path) with one Python process; kind is "toml", "yaml" or "json".
inline std::vector<PythonRead>
python_read_all(const std::vector<std::pair<std::string, std::filesystem::path>>& files) {
  test::RunOptions options;
  options.args = {"-c", k_python_reader,
                  std::filesystem::path(LUMETRA_STRICT_PARSE_PY).parent_path().string()};
  for (const auto& [kind, path] : files) {
    options.args.push_back(kind);
    options.args.push_back(path.string());
  }
  const test::RunResult run = test::run_process(LUMETRA_PYTHON3, options);
  std::vector<PythonRead> reads(files.size());
  if (run.exit_code != 0) {
    for (auto& read : reads) {
      read.problem = "python3 failed: " + run.err;
    }
    return reads;
  }
  std::size_t index = 0;
  std::size_t start = 0;
  while (index < reads.size() && start < run.out.size()) {
    const std::size_t end = run.out.find('\n', start);
    auto line = nlohmann::json::parse(run.out.substr(start, end - start), nullptr, false);
    if (line.is_object() && line.contains("doc")) {
      reads[index].doc = line["doc"];
    } else {
      reads[index].problem = line.is_object() ? line.value("error", "?") : "unreadable answer";
    }
    ++index;
    start = end == std::string::npos ? run.out.size() : end + 1;
  }
  return reads;
}

inline PythonRead python_read(const std::string& kind, const std::filesystem::path& path) {
  return python_read_all({{kind, path}}).front();
}

} // namespace lumetra::editors::test_support
