#pragma once
// The terminal status panel that `status` (without --json) and the bare invocation on a
// terminal print: banner, service and update lines, and, when the runtime's indexer answered,
// its memory line, repositories table, tool and repository usage tables. It never fails: a
// missing key or a value of another kind falls back to a default, and a missing app status
// or a failed indexer call is shown as a warning line.
//
// `render_rich` builds the whole panel from the facts it is given, so that it can be shown
// and tested without a running service; `print_rich` writes it to standard output.

#include "platform/palette.hpp"
#include "service/service_os.hpp"
#include "service/status_report.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace lumetra::launcher::status_render {

// No indexer call, its failure text, or its value (service/status_report.hpp).
using service::IndexerFailure;
using service::IndexerOutcome;

// Asked once, and only for a running service.
using AutostartQuery = std::function<service::service_os::AutostartStatus()>;

enum class RepoActivity { Indexing, Stalled, Done, Idle };

// The panel, coloured through a palette that is on when `color` is.
[[nodiscard]] std::string render_rich(const service::StatusReport& report,
                                      const IndexerOutcome& indexer,
                                      const AutostartQuery& autostart, bool color);
// Writes the panel to standard output, coloured as `terminal::color_enabled` decides.
void print_rich(const service::StatusReport& report, const IndexerOutcome& indexer,
                const AutostartQuery& autostart);

// The parts of the panel, each appended to `out`.
void print_update_block(std::string& out, const platform::terminal::Palette& palette,
                        const service::StatusReport& report);
void print_section_label(std::string& out, const platform::terminal::Palette& palette,
                         std::string_view label);
void print_footer(std::string& out, const platform::terminal::Palette& palette);

// Indexing: the indexer is alive and the row is not complete; Stalled: not alive with work
// outstanding; Done: alive and complete; Idle: not alive and complete or without a percentage.
[[nodiscard]] RepoActivity repo_activity(const nlohmann::json& row);
// 10 cells of "█" and "░" for a percentage (clamped to 0..100; not a number gives none filled).
[[nodiscard]] std::string bar(double percent);
// The count with "," between groups of three digits: 1234567 gives "1,234,567".
[[nodiscard]] std::string fmt_n(std::uint64_t count);
// A JSON number as a count: truncated toward zero; negative, not a number or no number gives
// 0, beyond the range the largest value.
[[nodiscard]] std::uint64_t to_count(const nlohmann::json& value);
[[nodiscard]] std::uint64_t to_count(double value);
// Megabytes as the memory line shows them: an integer when there is no fraction, else the
// shortest decimal form that reads back as the same value, never with an exponent.
[[nodiscard]] std::string format_megabytes(double megabytes);

} // namespace lumetra::launcher::status_render
