/*
 * Turns the indexer's JSON, or the runtime's details when it did not answer, into lines appended
 * to the caller's string. Fields are read through small lookup helpers that replace a missing key
 * or a value of another kind by a fallback, so an odd row still prints. Cells are padded as plain
 * text and coloured afterwards, because escape sequences would otherwise count towards the column
 * width. The two usage tables scale their bars to the first entry, so the caller must hand them a
 * non-empty array.
 */
#include "launcher/status_tables.hpp"

#include "common/product.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "launcher/status_render.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace lumetra::launcher::status_render {
namespace {

using nlohmann::json;
using platform::terminal::Palette;

constexpr std::size_t k_min_id_width = 20;
constexpr std::size_t k_max_id_width = 32;
constexpr std::size_t k_tool_rows = 5;
constexpr std::size_t k_tool_bar = 18;
constexpr std::size_t k_top_bar = 16;
constexpr std::size_t k_top_name = 30;

// Width is counted in code points, not bytes. Text already at or over `width` is returned whole,
// so a large count pushes its row wider and never loses digits.
std::string pad_left(std::string_view text, std::size_t width) {
  const std::size_t length = utf8::count_code_points(text);
  return length >= width ? std::string(text) : std::string(width - length, ' ') + std::string(text);
}

// The pointer refers into `object` and lasts only as long as that value stays unchanged. A key
// holding JSON null still gives a non-null pointer, so callers check the kind themselves.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// An empty string in the JSON counts as present and is returned as it is; the fallback covers only
// a missing key or another kind.
std::string text_or(const json& object, std::string_view key, std::string_view fallback) {
  const json* value = member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

// Integers are converted to double as well, so counts above 2^53 may lose their last digits.
std::optional<double> number_at(const json& object, std::string_view key) {
  const json* value = member(object, key);
  if (value == nullptr || !value->is_number()) {
    return std::nullopt;
  }
  return value->get<double>();
}

double number_or_zero(const json& object, std::string_view key) {
  return number_at(object, key).value_or(0.0);
}

const json& repo_status(const json& row) {
  // Static, because the function returns a reference that must outlive the call.
  static const json empty = json::object();
  const json* status = member(row, "repo_status");
  return status != nullptr && status->is_object() ? *status : empty;
}

// The width of the id column: the longest id (by `measure`) within 20..32.
template <class Measure> std::size_t id_width(const json& rows, Measure measure) {
  // Rows without a string id do not count. A longest id of 12 gives 20 and one of 45 gives 32, so
  // callers must also cut ids to the result, in the same unit that `measure` counts.
  std::size_t widest = 0;
  for (const json& row : rows) {
    if (const json* id = member(row, "repo_id"); id != nullptr && id->is_string()) {
      widest = std::max(widest, measure(id->get_ref<const std::string&>()));
    }
  }
  return std::clamp(widest, k_min_id_width, k_max_id_width);
}

// Cells filled of a bar of `cells` for `value` against `top`.
std::size_t filled_cells(double value, double top, std::size_t cells) {
  // For example, 30 calls against a top of 120 over 18 cells is 4.5, which rounds to 5.
  const double filled = std::round(value / top * static_cast<double>(cells));
  // Written as a negation so that NaN, which fails every comparison, also ends here.
  if (!(filled > 0)) {
    return 0;
  }
  // The limit of 1e9 comes before the cast because converting a double beyond the integer's range
  // is undefined; the outer minimum then keeps the bar within `cells`.
  return std::min(static_cast<std::size_t>(std::min(filled, 1e9)), cells);
}

// "calls" of the first entry, at least 1.
double top_calls(const json& entries) {
  // The floor of 1 keeps the division in filled_cells away from zero. Entries are not searched for
  // the maximum, so a later one with more calls than the first just gets a full bar.
  return std::max(1.0, number_at(entries.front(), "calls").value_or(1.0));
}

std::string embedding_cells(const Palette& p, const json& row) {
  const json& status = repo_status(row);
  const double eligible = number_or_zero(status, "embedding_eligible_chunk_count");
  const double embedded = number_or_zero(status, "embedded_eligible_chunk_count");
  // Without eligible chunks nothing is left to embed, so the row shows 100%. Otherwise 50 embedded
  // of 200 gives 25%.
  const double percent = eligible > 0 ? embedded / eligible * 100.0 : 100.0;
  const auto colour = [&](std::string_view text) {
    // The colour follows the unrounded value: 99.6 prints as 100% but stays cyan, and 0.2 prints
    // as 0% but is not dimmed.
    return percent >= 100 ? p.green(text) : percent > 0 ? p.cyan(text) : p.dim(text);
  };
  const double rounded = std::round(percent);
  // Clamped before the cast, since 9e18 still fits a long long and a larger double would not
  // convert.
  const auto whole = static_cast<long long>(std::clamp(rounded, -9e18, 9e18));
  // Only the bar is limited to 100; 300 embedded of 200 prints 150% beside a full bar.
  return colour(bar(percent)) + colour(pad_left(fmt::format("{}%", whole), 4));
}

std::string row_notes(const Palette& p, const json& row, RepoActivity activity) {
  std::vector<std::string> notes;
  if (activity == RepoActivity::Indexing) {
    notes.push_back(p.cyan("⟳"));
  } else if (activity == RepoActivity::Stalled) {
    notes.push_back(p.yellow("stalled"));
  }
  // A row without a lifecycle counts as active and gets no note. Any other value is added after
  // the activity note, so both can appear.
  if (const std::string lifecycle = text_or(row, "lifecycle", "active"); lifecycle != "active") {
    notes.push_back(p.yellow(lifecycle));
  }
  return notes.empty() ? std::string() : fmt::format("  {}", fmt::join(notes, "  "));
}

void print_repo_row(std::string& out, const Palette& p, const json& row, std::size_t width) {
  const std::string id = utf8::cut_code_points(text_or(row, "repo_id", "?"), width);
  const std::uint64_t files = to_count(row_number(row, "indexed_files").value_or(0.0));
  const std::uint64_t chunks = to_count(row_number(row, "chunk_count").value_or(0.0));
  out += fmt::format("  {}  {}  {}  {}{}\n", p.bold(utf8::pad_right(id, width)),
                     pad_left(fmt_n(files), 7), pad_left(fmt_n(chunks), 8), embedding_cells(p, row),
                     row_notes(p, row, repo_activity(row)));
}

std::string last_component(std::string name) {
  // Stops at one character so that "/" stays "/" and does not become empty.
  while (name.size() > 1 && name.ends_with('/')) {
    name.pop_back();
  }
  const std::size_t slash = name.rfind('/');
  if (slash == std::string::npos || slash + 1 == name.size()) {
    return name;
  }
  return name.substr(slash + 1);
}

std::string strip_prefixes(std::string name) {
  constexpr std::string_view k_prefix = "lumetra_";
  // Removes repeated prefixes too: "lumetra_lumetra_search" becomes "search".
  while (name.starts_with(k_prefix)) {
    name.erase(0, k_prefix.size());
  }
  return name;
}

} // namespace

std::string repeat(std::string_view text, std::size_t count) {
  std::string out;
  out.reserve(text.size() * count);
  for (std::size_t i = 0; i < count; ++i) {
    out += text;
  }
  return out;
}

std::optional<double> row_number(const json& row, std::string_view key) {
  // The row's own number wins even when it is 0; the nested status is asked only when the row has
  // no number there.
  if (auto value = number_at(row, key)) {
    return value;
  }
  return number_at(repo_status(row), key);
}

void print_memory_line(std::string& out, const Palette& p, const json& answer) {
  const json* rows = member(answer, "repos");
  // Anything but an array counts as zero repositories, which also keeps the loop below from
  // dereferencing a null `rows`.
  const std::size_t repos = rows != nullptr && rows->is_array() ? rows->size() : 0;
  std::size_t indexing = 0;
  std::size_t stalled = 0;
  for (std::size_t i = 0; i < repos; ++i) {
    const RepoActivity activity = repo_activity((*rows)[i]);
    indexing += activity == RepoActivity::Indexing ? 1 : 0;
    stalled += activity == RepoActivity::Stalled ? 1 : 0;
  }
  std::string notes;
  if (indexing > 0) {
    notes += fmt::format("  {}", p.cyan(fmt::format("⟳ {} indexing", indexing)));
  }
  if (stalled > 0) {
    notes += fmt::format("  {}", p.yellow(fmt::format("⚠ {} stalled", stalled)));
  }
  const json* edges = member(answer, "edge_count");
  // The edge count goes to to_count as JSON, without number_at's conversion to double. Only
  // exactly one repository drops the plural "s".
  out += fmt::format("  Memory     {} MB  ·  {} edges  ·  {} repo{}{}\n",
                     p.bold(format_megabytes(number_or_zero(answer, "ets_memory_mb"))),
                     fmt_n(edges != nullptr ? to_count(*edges) : 0), repos, repos == 1 ? "" : "s",
                     notes);
}

void print_repos_table(std::string& out, const Palette& p, const json& rows) {
  print_section_label(out, p, "REPOSITORIES");
  const std::size_t width =
      id_width(rows, [](const std::string& id) { return utf8::count_code_points(id); });
  out += fmt::format("  {}  {}  {}  {}\n\n", p.dim(utf8::pad_right("Repository", width)),
                     p.dim(pad_left("Files", 7)), p.dim(pad_left("Chunks", 8)), p.dim("Embedding"));
  // Collected while the rows print so that the notices follow the whole table.
  std::vector<std::string> stalled;
  for (const json& row : rows) {
    print_repo_row(out, p, row, width);
    const json* id = member(row, "repo_id");
    if (repo_activity(row) == RepoActivity::Stalled && id != nullptr && id->is_string()) {
      // Keeps the full id, not the one cut for the column, because it becomes the argument of the
      // reindex command shown below. A stalled row without a string id is marked in the table but
      // gets no notice.
      stalled.push_back(id->get<std::string>());
    }
  }
  if (stalled.empty()) {
    return;
  }
  out += "\n";
  for (const std::string& id : stalled) {
    out += fmt::format("  {}  {} has work outstanding but no indexer running — {}\n", p.yellow("⚠"),
                       p.bold(id),
                       p.cyan(fmt::format("{} repos reindex {}", product::k_program_name, id)));
  }
}

void print_fallback_table(std::string& out, const Palette& p, const json& details) {
  const json* rows = member(details, "repos");
  if (rows == nullptr || !rows->is_array() || rows->empty()) {
    return;
  }
  print_section_label(out, p, "REPOSITORIES");
  // Measured in bytes here, matching the cut_bytes call below; the indexer's table uses code
  // points for both.
  const std::size_t width = id_width(*rows, [](const std::string& id) { return id.size(); });
  out += fmt::format("  {}  {}\n\n", p.dim(utf8::pad_right("Repository", width)),
                     p.dim(pad_left("Chunks", 8)));
  for (const json& row : *rows) {
    const std::string id(utf8::cut_bytes(text_or(row, "repo_id", "?"), width));
    const json* chunks = member(row, "chunk_count");
    // Only a non-negative integer is accepted; a negative or fractional value shows as 0.
    const std::uint64_t count =
        chunks != nullptr && chunks->is_number_unsigned() ? chunks->get<std::uint64_t>() : 0;
    const std::string lifecycle = text_or(row, "lifecycle", "active");
    out +=
        fmt::format("  {}  {}{}\n", p.bold(utf8::pad_right(id, width)), pad_left(fmt_n(count), 8),
                    lifecycle == "active" ? std::string() : "  " + p.yellow(lifecycle));
  }
}

void print_tool_table(std::string& out, const Palette& p, const json& entries) {
  print_section_label(out, p, "TOP TOOLS  (all-time)");
  const double top = top_calls(entries);
  // Takes the first entries in the order received, at most five, without sorting.
  const std::size_t shown = std::min(entries.size(), k_tool_rows);
  for (std::size_t i = 0; i < shown; ++i) {
    const json& entry = entries[i];
    const double calls = number_or_zero(entry, "calls");
    const std::size_t filled = filled_cells(calls, top, k_tool_bar);
    // `filled` never exceeds the bar length, so the unsigned subtraction for the dim part cannot
    // wrap.
    out += fmt::format("  {}  {}{}  {}\n",
                       p.dim(utf8::pad_right(strip_prefixes(text_or(entry, "tool", "")), 24)),
                       p.cyan(repeat("█", filled)), p.dim(repeat("░", k_tool_bar - filled)),
                       p.cyan(pad_left(fmt_n(to_count(calls)), 7)));
  }
}

void print_top_repos_table(std::string& out, const Palette& p, const json& entries) {
  print_section_label(out, p, "MOST QUERIED REPOS  (this session)");
  const double top = top_calls(entries);
  for (const json& entry : entries) {
    // Trimmed first, so that leading blanks do not hide the slash tested next.
    std::string name(strings::trim(text_or(entry, "repo_id", "")));
    // Only names starting with a slash are shortened: "/srv/git/alpha/" shows as "alpha", while
    // "team/alpha" stays whole.
    if (name.starts_with('/')) {
      name = last_component(std::move(name));
    }
    const double calls = number_or_zero(entry, "calls");
    const std::size_t filled = filled_cells(calls, top, k_top_bar);
    out += fmt::format("  {}  {}{}  {}\n",
                       p.dim(utf8::pad_right(utf8::cut_code_points(name, k_top_name), k_top_name)),
                       p.magenta(repeat("█", filled)), p.dim(repeat("░", k_top_bar - filled)),
                       p.magenta(pad_left(fmt_n(to_count(calls)), 7)));
  }
}

} // namespace lumetra::launcher::status_render
