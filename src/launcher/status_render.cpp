/*
 * Builds the status panel as one string and writes it to the console. render_rich first copies the
 * report and the indexer's outcome with the app, health and indexer texts escaped, then passes
 * those copies and one output string through the print functions, which append their rows in
 * display order. A stopped service gets a short panel with the commands to start or install; a
 * running one gets its service rows, then the indexer's tables or a fallback table made from the
 * app's details. The helpers at the end turn loosely typed numbers into activity states, bars and
 * text, keeping NaN and out-of-range values away from integer casts.
 */
#include "launcher/status_render.hpp"

#include "common/display_text.hpp"
#include "common/product.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "launcher/console.hpp"
#include "launcher/status_tables.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace lumetra::launcher::status_render {
namespace {

using nlohmann::json;
using platform::terminal::Palette;
using runtime::UpdatePhase;
using runtime::UpdateState;
using service::StatusReport;

// The phase as the update line words it.
std::string_view phase_words(UpdatePhase phase) {
  switch (phase) {
  case UpdatePhase::UpToDate:
    return "up to date";
  case UpdatePhase::Checking:
    return "checking";
  case UpdatePhase::Downloading:
    return "downloading";
  case UpdatePhase::Staged:
    return "staged";
  case UpdatePhase::Restarting:
    return "restarting";
  case UpdatePhase::Validating:
    return "validating";
  case UpdatePhase::Updated:
    return "updated";
  case UpdatePhase::Failed:
    return "failed";
  case UpdatePhase::RolledBack:
    return "rolled back";
  case UpdatePhase::UpdateRequired:
    // Leaves the switch for the return below, which also words a value outside the enumerators.
    // Without a default label the compiler can still warn about a new phase.
    break;
  }
  return "update required";
}

std::string_view autostart_words(service::service_os::AutostartKind kind) {
  using service::service_os::AutostartKind;
  switch (kind) {
  case AutostartKind::Launchd:
    return "launchd";
  case AutostartKind::Systemd:
    return "systemd";
  case AutostartKind::Schtasks:
    return "Task Scheduler";
  case AutostartKind::Unknown:
    break;
  }
  // The row is printed only once autostart is known to be enabled, so "enabled" holds even when
  // the mechanism is unknown.
  return "enabled";
}

std::string command(std::string_view words) {
  return fmt::format("{} {}", product::k_program_name, words);
}

void print_banner(std::string& out, const Palette& p) {
  out += fmt::format("\n  {}\n\n", p.bold(p.cyan(fmt::format("✦  {}", product::k_display_name))));
}

void print_stopped(std::string& out, const Palette& p, const StatusReport& report) {
  out += fmt::format("  Status     {}  stopped\n", p.red("✘"));
  print_update_block(out, p, report);
  // The padding sits inside the dimmed text: colour codes would count towards a format width and
  // shift the commands out of line.
  out += fmt::format("\n  {} {}\n", p.dim("Start:   "), p.cyan(command("start")));
  out += fmt::format("  {} {}\n", p.dim("Install: "), p.cyan(command("install")));
  out += "\n";
}

// The autostart row names the port the unit starts the service on, and warns when that is
// not the port the service runs on now.
void print_autostart_line(std::string& out, const Palette& p, const StatusReport& report,
                          const service::service_os::AutostartStatus& status) {
  // Anything but a definite true leaves the row out.
  if (status.enabled != true) {
    return;
  }
  if (!status.port) {
    out += fmt::format("  Autostart  {}  {}\n", p.green("✔"), autostart_words(status.kind));
  } else if (*status.port == report.port) {
    out += fmt::format("  Autostart  {}  {} · starts on port {}\n", p.green("✔"),
                       autostart_words(status.kind), *status.port);
  } else {
    // With a unit on port 9000 and the service on 9100, this reads "starts on port 9000, not
    // 9100".
    out += fmt::format("  Autostart  {}  {} · starts on port {}, not {}\n", p.yellow("⚠"),
                       autostart_words(status.kind), *status.port, report.port);
  }
}

void print_service_lines(std::string& out, const Palette& p, const StatusReport& report,
                         const AutostartQuery& autostart) {
  const std::string owner =
      report.pid ? fmt::format("PID {}", *report.pid) : std::string("(external process)");
  // A service of this install that is not serving yet says what it is doing instead.
  if (report.phase && *report.phase != service::ServicePhase::Serving) {
    out += fmt::format("  Status     {}  {}   {}\n", p.yellow("●"),
                       service::phase_words(*report.phase), p.dim(owner));
  } else {
    out += fmt::format("  Status     {}  running   {}\n", p.green("●"), p.dim(owner));
  }
  out += fmt::format("  Endpoint   {}\n", p.cyan(report.endpoint));
  // An empty query leaves the row out. The query runs only here, so a panel for a stopped service
  // never makes it.
  if (autostart) {
    print_autostart_line(out, p, report, autostart());
  }
  print_update_block(out, p, report);
}

// The memory line and the tables of the indexer's answer.
void print_indexer_answer(std::string& out, const Palette& p, const json& answer) {
  print_memory_line(out, p, answer);
  // Gives null for an answer that is no object, a missing key, another type or an empty array, so
  // no table is printed without rows. The pointer refers into `answer` and is good only while that
  // lives.
  const auto non_empty_array = [&](std::string_view key) -> const json* {
    const auto found = answer.is_object() ? answer.find(key) : answer.end();
    return found != answer.end() && found->is_array() && !found->empty() ? &*found : nullptr;
  };
  if (const json* repos = non_empty_array("repos")) {
    print_repos_table(out, p, *repos);
  }
  if (const json* tools = non_empty_array("tool_usage")) {
    print_tool_table(out, p, *tools);
  }
  if (const json* top = non_empty_array("top_repos")) {
    print_top_repos_table(out, p, *top);
  }
}

void print_running(std::string& out, const Palette& p, const StatusReport& report,
                   const IndexerOutcome& indexer, const AutostartQuery& autostart) {
  print_service_lines(out, p, report, autostart);
  // Without an app status the panel ends here with the footer, whatever the indexer's outcome
  // holds.
  if (!report.app) {
    out += fmt::format("\n  {}  Could not reach app status\n\n", p.yellow("⚠"));
    print_footer(out, p);
    return;
  }
  out += fmt::format("  App        {}\n", report.app->summary);
  if (const auto* answer = std::get_if<json>(&indexer)) {
    print_indexer_answer(out, p, *answer);
  } else {
    // The outcome can also be neither an answer nor a failure; then the fallback table appears
    // without a warning.
    if (const auto* failure = std::get_if<IndexerFailure>(&indexer)) {
      out += fmt::format("  {}  Could not reach indexer: {}\n", p.yellow("⚠"), failure->message);
    }
    print_fallback_table(out, p, json(report.app->details));
  }
  out += "\n";
  print_footer(out, p);
}

// The line character takes several bytes in UTF-8, so it is appended as a string 56 times. The
// line end stays outside the dimmed text.
std::string rule(const Palette& p) {
  std::string line = "  ";
  for (int i = 0; i < 56; ++i) {
    line += "─";
  }
  return p.dim(line) + "\n";
}

// The runtime's texts as the panel may show them. Every row, width and cut below works on
// these copies, so a field read later cannot reach the terminal raw.
StatusReport shown_report(const StatusReport& report) {
  StatusReport shown = report;
  if (shown.app) {
    shown.app->summary = escaped_for_display(shown.app->summary);
    shown.app->details = escaped_json_for_display(shown.app->details);
  }
  if (shown.health) {
    shown.health->runtime_version = escaped_for_display(shown.health->runtime_version);
  }
  return shown;
}

IndexerOutcome shown_outcome(const IndexerOutcome& indexer) {
  if (const auto* failure = std::get_if<service::IndexerFailure>(&indexer)) {
    return service::IndexerFailure{escaped_for_display(failure->message)};
  }
  if (const auto* value = std::get_if<json>(&indexer)) {
    return escaped_json_for_display(*value);
  }
  // Neither a failure nor an answer: there is no text to escape.
  return indexer;
}

} // namespace

std::string render_rich(const StatusReport& report, const IndexerOutcome& indexer,
                        const AutostartQuery& autostart, bool color) {
  const Palette palette(color);
  const StatusReport shown = shown_report(report);
  const IndexerOutcome shown_indexer = shown_outcome(indexer);
  std::string out;
  print_banner(out, palette);
  if (!shown.running) {
    print_stopped(out, palette, shown);
  } else {
    print_running(out, palette, shown, shown_indexer, autostart);
  }
  return out;
}

// The colour choice is made here, so render_rich can be called with either setting without asking
// the terminal.
void print_rich(const StatusReport& report, const IndexerOutcome& indexer,
                const AutostartQuery& autostart) {
  const std::string panel =
      render_rich(report, indexer, autostart, platform::terminal::color_enabled());
  console().out(panel);
}

void print_update_block(std::string& out, const Palette& p, const StatusReport& report) {
  if (!report.update) {
    return;
  }
  const UpdateState& state = *report.update;
  // The active version comes first, then the last known good one. With neither, the row reads "not
  // installed".
  const std::string current = state.active            ? state.active->version
                              : state.last_known_good ? state.last_known_good->version
                                                      : std::string("not installed");
  // Falling back on the current version makes the two equal, which suppresses the arrow. With
  // 1.2.0 active and 1.3.0 available the row ends in " → 1.3.0"; the test is for difference, not
  // for order.
  const std::string latest = state.latest_available.value_or(current);
  out += fmt::format("  Runtime    {}\n", p.bold(current));
  out += fmt::format("  Update     {}{}\n", phase_words(state.phase),
                     latest != current ? fmt::format(" → {}", latest) : std::string());
  if (state.last_error) {
    out += fmt::format("  {}  {}\n", p.yellow("⚠"), *state.last_error);
  }
}

void print_section_label(std::string& out, const Palette& p, std::string_view label) {
  out += "\n";
  out += rule(p);
  out += fmt::format("  {}\n", p.bold(label));
  out += rule(p);
  out += "\n";
}

void print_footer(std::string& out, const Palette& p) {
  out += rule(p);
  out += fmt::format("  {}  {}\n", p.dim("Dashboard:"), p.cyan(command("dashboard")));
  out += fmt::format("  {}  {}\n", p.dim("Repos:    "), p.cyan(command("repos list")));
  out += "\n";
}

// A live indexer gives Done from 100 percent and Indexing below that or without a percentage.
// Without a live one, 60 percent is Stalled, while 100 or no percentage is Idle.
RepoActivity repo_activity(const json& row) {
  // The key is checked first because operator[] on a const json must not be given a missing key.
  const bool alive = row.is_object() && row.contains("indexer_alive") &&
                     row["indexer_alive"].is_boolean() && row["indexer_alive"].get<bool>();
  const std::optional<double> percent = row_number(row, "percent_complete");
  const bool complete = percent && *percent >= 100;
  if (alive) {
    return complete ? RepoActivity::Done : RepoActivity::Indexing;
  }
  return percent && !complete ? RepoActivity::Stalled : RepoActivity::Idle;
}

// Ten cells, rounded to the nearest: 47 percent gives 4.7 and fills 5, and 97 already fills all
// 10. Values outside 0 to 100 are clamped.
std::string bar(double percent) {
  std::size_t filled = 0;
  // std::clamp would let NaN through, and casting NaN to an integer is undefined; it shows as an
  // empty bar.
  if (!std::isnan(percent)) {
    const double cells = std::round(std::clamp(percent, 0.0, 100.0) / 100.0 * 10.0);
    filled = std::min<std::size_t>(static_cast<std::size_t>(cells), 10);
  }
  return repeat("█", filled) + repeat("░", 10 - filled);
}

std::string fmt_n(std::uint64_t count) {
  const std::string digits = std::to_string(count);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where the digits left are a multiple of three: 1234567 has 7 digits, so commas
    // come before indexes 1 and 4, giving 1,234,567. The test on i keeps 123456 from starting with
    // one.
    if (i > 0 && (digits.size() - i) % 3 == 0) {
      grouped += ',';
    }
    grouped += digits[i];
  }
  return grouped;
}

// Anything that is not a number counts as 0; numbers go through the double overload and its
// limits.
std::uint64_t to_count(const json& value) {
  return value.is_number() ? to_count(value.get<double>()) : 0;
}

// Fractions are cut off, so 3.9 gives 3. Negative values and NaN give 0, and values from 2^64 up,
// infinity included, give the largest count.
std::uint64_t to_count(double number) {
  if (std::isnan(number) || number <= 0) {
    return 0;
  }
  // 2^64 is exactly representable; every double below it converts without overflow.
  if (number >= 18446744073709551616.0) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(number);
}

// Whole values print without a decimal point, 512.0 as "512"; others print in the shortest fixed
// form that reads back the same, such as "512.5". Infinity and NaN fail the first test and are
// left to to_chars.
std::string format_megabytes(double megabytes) {
  if (std::isfinite(megabytes) && megabytes == std::trunc(megabytes)) {
    constexpr double k_limit = 9223372036854775808.0; // 2^63
    // The bounds differ on purpose: 2^63 does not fit in int64_t and must be capped, while -2^63
    // fits exactly and may be cast.
    const std::int64_t whole = megabytes >= k_limit   ? std::numeric_limits<std::int64_t>::max()
                               : megabytes < -k_limit ? std::numeric_limits<std::int64_t>::min()
                                                      : static_cast<std::int64_t>(megabytes);
    return std::to_string(whole);
  }
  // Finite values that get here have a fraction, so the longest are tiny ones with over 300
  // decimals, still below 400 characters. The result's error code is not read, so the buffer must
  // stay large enough for them.
  char buffer[400];
  const auto written =
      std::to_chars(std::begin(buffer), std::end(buffer), megabytes, std::chars_format::fixed);
  return std::string(std::begin(buffer), written.ptr);
}

} // namespace lumetra::launcher::status_render
