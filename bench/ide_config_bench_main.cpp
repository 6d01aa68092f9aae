// Times one editor-configuration operation on a large generated settings file:
//   ide_config_bench STYLE ENTRIES BYTES OP [RUNS]
// STYLE is json, toml, yaml or hermes; OP is preview, discover, configure (entry absent),
// repoint (entry on another port), remove, or edit-text (configure of a text style in
// memory, without the file). The file holds ENTRIES other servers padded to
// about BYTES bytes, in a fresh folder under the system's temporary folder. Prints the best
// wall time of RUNS runs in milliseconds; scripts/bench_ide_config.sh adds peak memory.
#include "editors/ide_config.hpp"
#include "editors/ide_text.hpp"
#include "editors/user_file.hpp"
#include "platform/fs.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

namespace {

namespace ic = lumetra::editors::ide_config;
namespace fs = std::filesystem;

struct Style {
  const char* name;
  const char* id;
};

constexpr Style k_styles[] = {
    {"json", "claude-code"}, {"toml", "codex"}, {"yaml", "continue"}, {"hermes", "hermes"}};

// One other server of the file, padded so that the file reaches its size.
std::string entry(std::string_view style, std::size_t i, const std::string& pad) {
  const std::string name = fmt::format("server-{:05}", i);
  const std::string url = fmt::format("http://10.0.{}.{}:8080/mcp", i / 250, i % 250);
  if (style == "json") {
    return fmt::format("{}    \"{}\": {{\"url\": \"{}\", \"note\": \"{}\"}}", i == 0 ? "" : ",\n",
                       name, url, pad);
  }
  if (style == "toml") {
    return fmt::format("[mcp_servers.{}]\nurl = \"{}\"\nnote = \"{}\"\n\n", name, url, pad);
  }
  if (style == "yaml") {
    return fmt::format("  - name: {}\n    url: \"{}\"\n    note: \"{}\"\n", name, url, pad);
  }
  return fmt::format("  {}:\n    url: \"{}\"\n    note: \"{}\"\n", name, url, pad);
}

// The lumetra entry on port 9000, at the end of the server list.
std::string ours(std::string_view style) {
  if (style == "json") {
    return ",\n    \"lumetra\": {\"type\": \"http\", \"url\": \"http://127.0.0.1:9000\"}";
  }
  if (style == "toml") {
    return "[mcp_servers.lumetra]\nurl = \"http://127.0.0.1:9000\"\n\n";
  }
  if (style == "yaml") {
    return "  - name: lumetra\n    type: streamable-http\n    url: \"http://127.0.0.1:9000\"\n";
  }
  return "  lumetra:\n    url: \"http://127.0.0.1:9000\"\n";
}

std::string settings(std::string_view style, std::size_t entries, std::size_t bytes,
                     bool with_ours) {
  const std::size_t per_entry = bytes / entries;
  const std::size_t overhead = entry(style, 0, "").size();
  const std::string pad(per_entry > overhead ? per_entry - overhead : 0, 'x');
  std::string text = style == "json"   ? "{\n  \"model\": \"x\",\n  \"mcpServers\": {\n"
                     : style == "toml" ? "model = \"x\"\n\n"
                     : style == "yaml" ? "name: bench\nmcpServers:\n"
                                       : "model: x\nmcp_servers:\n";
  for (std::size_t i = 0; i < entries; ++i) {
    text += entry(style, i, pad);
  }
  if (with_ours) {
    text += ours(style);
  }
  if (style == "json") {
    text += "\n  }\n}\n";
  }
  return text;
}

int fail_usage() {
  std::fprintf(stderr, "usage: ide_config_bench json|toml|yaml|hermes ENTRIES BYTES "
                       "preview|discover|configure|repoint|remove|edit-text [RUNS]\n");
  return 2;
}

// The first table row of `id` on `home`, as discovery would return it.
ic::Harness harness_of(const std::string& id, const fs::path& home) {
  for (const auto& row : ic::candidate_configs(home, home, home / "AppData")) {
    if (row.id == id) {
      return {.candidate = row, .installed = true, .has_lumetra = false};
    }
  }
  return {};
}

// Runs `op` once on the file as generated; whether it changed something, or an error.
lumetra::Result<bool> run_once(const std::string& op, const ic::Harness& harness,
                               const std::string& text, const fs::path& home) {
  if (op == "preview") {
    return !ic::preview_harness(harness, 8585).empty();
  }
  if (op == "discover") {
    return ic::discover_harnesses(home, home, home / "AppData").size() == 1;
  }
  if (op == "edit-text") {
    // The text styles' edit alone, in memory: no reading, no writing, no flushing.
    auto edited = LUMETRA_TRY(
        ic::configure_text(harness.candidate.config_type, text, ic::lumetra_server_url(8585)));
    return edited.has_value();
  }
  if (op == "remove") {
    return !LUMETRA_TRY(ic::remove_harness(harness)).empty();
  }
  return ic::configure_harness(harness, 8585);
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    return fail_usage();
  }
  const std::string style = argv[1];
  const std::size_t entries = std::strtoul(argv[2], nullptr, 10);
  const std::size_t bytes = std::strtoul(argv[3], nullptr, 10);
  const std::string op = argv[4];
  const int runs = argc > 5 ? std::atoi(argv[5]) : 5;
  const Style* chosen = nullptr;
  for (const Style& s : k_styles) {
    chosen = style == s.name ? &s : chosen;
  }
  if (chosen == nullptr || entries == 0) {
    return fail_usage();
  }
  const fs::path home = fs::temp_directory_path() / fmt::format("ide_config_bench.{}", style);
  fs::remove_all(home);
  const ic::Harness harness = harness_of(chosen->id, home);
  const std::string text = settings(style, entries, bytes, op == "repoint" || op == "remove");
  double best_ms = 1e300;
  bool changed = false;
  for (int run = 0; run < runs; ++run) {
    fs::create_directories(harness.candidate.config_path.parent_path());
    if (auto written = lumetra::editors::write_user_file(harness.candidate.config_path, text);
        !written) {
      std::fprintf(stderr, "%s\n", written.error().display().c_str());
      return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    auto result = run_once(op, harness, text, home);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    best_ms = std::min(best_ms, took.count());
    if (!result) {
      std::fprintf(stderr, "%s\n", result.error().display().c_str());
      return 1;
    }
    changed = *result;
  }
  std::printf("%s %s: %zu entries, %.1f MiB file, best of %d: %.1f ms (changed: %s)\n",
              style.c_str(), op.c_str(), entries, static_cast<double>(text.size()) / (1 << 20),
              runs, best_ms, changed ? "yes" : "no");
  fs::remove_all(home);
  return 0;
}
