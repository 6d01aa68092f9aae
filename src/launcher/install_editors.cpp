/*
 * Finds the editors and agents on this machine, shows how each stands towards the service's port
 * and, after asking, writes their connection settings. `run_editor_step` drives it: the discovered
 * harnesses are sorted into groups, shown as a table, and the wrongly connected and the
 * unconfigured groups each lead to a question. A harness that cannot be configured does not stop
 * the run; it is added to a shared `Failures` list, which is printed near the end and decides the
 * returned bool. An error while reading an answer does stop it, and the remaining parts are
 * skipped.
 */
#include "launcher/install_editors.hpp"

#include "common/display_text.hpp"
#include "common/strings.hpp"
#include "launcher/prompt.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace lumetra::launcher::install {
namespace {

namespace ide_config = editors::ide_config;
using ide_config::Harness;
using Palette = platform::terminal::Palette;

// The label and status columns of the table, in characters.
constexpr int k_label_width = 22;
// Wide enough for "not configured", the longest padded status at 14 characters. "manual setup
// required" is longer but ends its line, so it is printed without padding.
constexpr int k_status_width = 16;

// The harnesses of one discovery, each group in discovery order.
struct Groups {
  std::vector<Harness> configured;
  std::vector<Harness> wrong_port; // another address, or another form (HarnessGroup)
  std::vector<Harness> not_configured;
  std::vector<Harness> manual;
};

// What the editors asked for that could not be configured, each with why.
struct Failure {
  Harness harness;
  Error error;
};
using Failures = std::vector<Failure>;

// Takes the list by value and moves each harness into one group, so the groups own their entries
// and nothing refers back to the discovery.
Groups sort_into_groups(std::vector<Harness> harnesses, std::uint16_t port) {
  Groups groups;
  for (Harness& harness : harnesses) {
    // The group is worked out before any case moves the harness, so a moved-from entry is not
    // read.
    switch (group_of(harness, port)) {
    case HarnessGroup::Manual:
      groups.manual.push_back(std::move(harness));
      break;
    case HarnessGroup::NotConfigured:
      groups.not_configured.push_back(std::move(harness));
      break;
    case HarnessGroup::Configured:
      groups.configured.push_back(std::move(harness));
      break;
    case HarnessGroup::WrongPort:
    // Both kinds share a list because the same rewrite by `configure_one` is offered for them;
    // `other_form` still tells them apart in the table.
    case HarnessGroup::OtherForm:
      groups.wrong_port.push_back(std::move(harness));
      break;
    }
  }
  return groups;
}

// Paths and URLs come from the user's files and folders: shown escaped.
std::string path_text(const Harness& harness) {
  return escaped_for_display(harness.candidate.config_path.string());
}

// The URL an entry names, or how it differs from the form configure writes.
std::string url_text(const Harness& harness) {
  // `other_form` holds the rest of a sentence, so "it " is put in front. It goes first: a harness
  // with another form is described by that even when it has a URL.
  if (harness.other_form) {
    return escaped_for_display("it " + *harness.other_form);
  }
  return escaped_for_display(harness.configured_url.value_or("?"));
}

std::string padded_label(const Palette& p, const Harness& harness) {
  // Padding comes before the bold codes, which would otherwise count as characters and break the
  // column. A label longer than the width is not cut.
  return p.bold(fmt::format("{:<{}}", harness.candidate.label, k_label_width));
}

std::string padded_status(std::string_view status) {
  return fmt::format("{:<{}}", status, k_status_width);
}

// `field` turns one harness into its text, so the same helper lists labels and URLs: two harnesses
// labelled A and B give "A, B".
template <class Field> std::string joined(const std::vector<Harness>& harnesses, Field field) {
  std::vector<std::string> texts;
  texts.reserve(harnesses.size());
  for (const Harness& harness : harnesses) {
    texts.push_back(field(harness));
  }
  return fmt::format("{}", fmt::join(texts, ", "));
}

void print_table(const Groups& groups, std::string_view url, Terminal& t) {
  const Palette& p = t.palette;
  Console& out = t.console;
  out.out(fmt::format("  {}  {}\n\n", p.bold(fmt::format("{:<{}}", "Tool", k_label_width)),
                      p.bold("Status")));
  for (const Harness& h : groups.configured) {
    out.out(fmt::format("  {} {}  {}  {}\n", p.green("✔"), padded_label(p, h),
                        p.green(padded_status("configured")), p.dim(path_text(h))));
  }
  for (const Harness& h : groups.wrong_port) {
    // The row shows the present address or form first and the address it would be changed to after
    // the arrow.
    out.out(fmt::format("  {} {}  {}  {}  →  {}\n", p.yellow("⚠"), padded_label(p, h),
                        p.yellow(padded_status(h.other_form ? "another form" : "wrong port")),
                        p.dim(url_text(h)), p.cyan(url)));
  }
  for (const Harness& h : groups.not_configured) {
    // Warp keeps the servers added in its own settings apart from the file written here.
    const std::string note =
        h.candidate.id == "warp"
            ? p.dim("  ← UI-managed servers are separate; this adds file-based")
            : "";
    out.out(fmt::format("  {} {}  {}{}\n", p.cyan("○"), padded_label(p, h),
                        p.dim(padded_status("not configured")), note));
  }
  for (const Harness& h : groups.manual) {
    out.out(fmt::format("  {} {}  {}\n", p.dim("◌"), padded_label(p, h),
                        p.dim("manual setup required")));
  }
  out.out("\n");
}

// Configures one harness and says so; a failure is told on its line and kept for the end.
Status configure_one(const Harness& harness, const EditorScope& scope, Terminal& t,
                     Failures& failures, std::string_view done) {
  const Palette& p = t.palette;
  auto configured = ide_config::configure_harness(harness, scope.port);
  if (!configured) {
    t.console.out(fmt::format("    {} {}   {}\n", p.red("✘"), p.bold(harness.candidate.label),
                              p.dim("not configured (see below)")));
    // The harness is copied, since the caller's group is const, and the error is moved;
    // `print_failures` needs both once the questions are over.
    failures.push_back({harness, std::move(configured).error()});
    // Success is returned although this editor failed. An error here would leave the caller's loop
    // through `LUMETRA_TRY`, and the editors after it would not be tried.
    return {};
  }
  t.console.out(fmt::format("    {} {}{}   {}\n", p.green("✔"), p.bold(harness.candidate.label),
                            done, p.dim(path_text(harness))));
  return {};
}

Status fix_wrong_ports(const std::vector<Harness>& group, const EditorScope& scope,
                       std::string_view url, Terminal& t, Failures& failures) {
  const Palette& p = t.palette;
  const bool one = group.size() == 1;
  // One entry of another form changes the wording for the whole group: two wrong ports and one
  // other form are announced as "not connected as this program connects editors".
  const bool ports_only =
      std::ranges::none_of(group, [](const Harness& h) { return h.other_form.has_value(); });
  t.console.out(
      fmt::format("  {}  {} {} {}.\n", p.yellow("⚠"),
                  p.yellow(joined(group, [](const Harness& h) { return h.candidate.label; })),
                  one ? "is" : "are",
                  ports_only ? "pointing at the wrong port"
                             : "not connected as this program "
                               "connects editors"));
  t.console.out(fmt::format("     Current: {}\n", p.dim(joined(group, url_text))));
  t.console.out(fmt::format("     Target:  {}\n\n", p.cyan(url)));
  // One answer covers the whole group. Declining leaves the entries as they are and adds nothing
  // to `failures`, so the step can still count as complete.
  const bool update = LUMETRA_TRY(confirm_prompt_default_yes(
      fmt::format("  Update {} now? [Y/n] ", one ? "it" : "them"), t.console, t.in));
  if (update) {
    for (const Harness& h : group) {
      LUMETRA_TRY(configure_one(h, scope, t, failures, fmt::format("  →  {}", p.green(url))));
    }
  }
  t.console.out("\n");
  return {};
}

Status offer_to_configure(const std::vector<Harness>& group, const EditorScope& scope, Terminal& t,
                          Failures& failures) {
  const std::size_t n = group.size();
  t.console.out(fmt::format("  Found {} application{} without Lumetra: {}\n\n", n,
                            n >= 2 ? "s" : "",
                            joined(group, [](const Harness& h) { return h.candidate.label; })));
  t.console.out("  1. Configure all\n  2. Pick individually\n  3. Skip\n\n");
  // Asked once for the whole group. A 3 matches neither branch in the loop below, so skipping
  // passes over each harness without a word.
  const int choice = LUMETRA_TRY(ask_choice(t));
  for (const Harness& h : group) {
    if (choice == 1) {
      LUMETRA_TRY(configure_one(h, scope, t, failures, ""));
    } else if (choice == 2) {
      if (LUMETRA_TRY(confirm_prompt_default_yes(
              fmt::format("  Configure {}? [Y/n] ", h.candidate.label), t.console, t.in))) {
        LUMETRA_TRY(configure_one(h, scope, t, failures, ""));
      } else {
        // A skipped editor is not recorded as a failure: the user chose it, so the result of the
        // step stays true.
        t.console.out(fmt::format("    {} Skipped {}\n", t.palette.dim("–"), h.candidate.label));
      }
    }
  }
  t.console.out("\n");
  return {};
}

// Each editor that could not be configured, why, and what to add to its file by hand.
void print_failures(const Failures& failures, std::uint16_t port, Terminal& t) {
  t.console.out(fmt::format("  {}\n", t.palette.bold("Not configured:")));
  for (const Failure& failure : failures) {
    const Harness& h = failure.harness;
    t.console.out(fmt::format("    {}: {}\n", h.candidate.label,
                              escaped_for_display(failure.error.display())));
    t.console.out(fmt::format("    To connect it by hand, add this to {}:\n", path_text(h)));
    // The preview is made for the same port that configuring used, then split into lines so that
    // each can be indented under its editor.
    const std::string preview = ide_config::preview_harness(h, port);
    for (const std::string_view line : strings::split(preview, '\n')) {
      t.console.out(fmt::format("      {}\n", line));
    }
  }
  t.console.out("\n");
}

void print_manual_steps(const std::vector<Harness>& group, std::uint16_t port, Terminal& t) {
  t.console.out(fmt::format("  {}\n", t.palette.bold("Manual configuration required:")));
  for (const Harness& h : group) {
    t.console.out(fmt::format("\n  {} — manual configuration required:\n", h.candidate.label));
    // Without known steps the list is empty and just the heading is printed. `value_or` returns
    // the list by value, and the loop keeps that temporary alive until it ends.
    for (const std::string& line :
         ide_config::manual_steps(h.candidate, port).value_or(std::vector<std::string>{})) {
      t.console.out(fmt::format("{}\n", line));
    }
  }
  t.console.out("\n");
}

} // namespace

HarnessGroup group_of(const Harness& harness, std::uint16_t port) {
  // Checked before the standing, because a manual editor goes to the manual group whatever
  // `standing_of` would say about it.
  if (harness.candidate.config_type == ide_config::ConfigType::Manual) {
    return HarnessGroup::Manual;
  }
  switch (ide_config::standing_of(harness, port)) {
  case ide_config::Standing::Absent:
    return HarnessGroup::NotConfigured;
  case ide_config::Standing::Configured:
    return HarnessGroup::Configured;
  case ide_config::Standing::WrongPort:
    return HarnessGroup::WrongPort;
  // Leaves the switch for the return below it, so the function has a result on each path, even for
  // a value outside the listed enumerators.
  case ide_config::Standing::OtherForm:
    break;
  }
  return HarnessGroup::OtherForm;
}

// Repeats the question until the answer is exactly one of the three digits; an empty line, "4" or
// "12" asks again. Callers can rely on a result from 1 to 3, or an error from reading.
Result<int> ask_choice(Terminal& terminal) {
  while (true) {
    const std::optional<std::string> answer =
        LUMETRA_TRY(ask_line_or_end("  Choice [1/2/3]: ", terminal.console, terminal.in));
    if (!answer) {
      // Nobody is left to answer: asking again would never end.
      return 3;
    }
    if (*answer == "1" || *answer == "2" || *answer == "3") {
      // The digits are consecutive in the character set, so subtracting '0' gives the number: "2"
      // becomes 2.
      return (*answer)[0] - '0';
    }
  }
}

Result<bool> run_editor_step(const EditorScope& scope, Terminal& terminal) {
  const std::string url = ide_config::lumetra_server_url(scope.port);
  std::vector<Harness> harnesses =
      ide_config::discover_harnesses(scope.project, scope.home, scope.app_data);
  if (harnesses.empty()) {
    // Finding no editors counts as success, so `install` does not end with 1 on a machine that has
    // none.
    return true;
  }
  const Groups groups = sort_into_groups(std::move(harnesses), scope.port);
  // The table comes before the questions, so the user sees where each editor stands before
  // deciding.
  print_table(groups, url, terminal);
  Failures failures;
  if (!groups.wrong_port.empty()) {
    LUMETRA_TRY(fix_wrong_ports(groups.wrong_port, scope, url, terminal, failures));
  }
  if (!groups.not_configured.empty()) {
    LUMETRA_TRY(offer_to_configure(groups.not_configured, scope, terminal, failures));
  }
  // Manual editors do not hold this message back, but they do not bring it about either: at least
  // one configured editor is needed. The groups keep their state from discovery, so editors fixed
  // just now do not lead here.
  if (groups.not_configured.empty() && groups.wrong_port.empty() && !groups.configured.empty()) {
    terminal.console.out(
        fmt::format("  {}  All detected IDEs are already configured correctly.\n\n",
                    terminal.palette.green("✔")));
  }
  if (!failures.empty()) {
    print_failures(failures, scope.port, terminal);
  }
  if (!groups.manual.empty()) {
    print_manual_steps(groups.manual, scope.port, terminal);
  }
  // False means that configuring was tried and failed for at least one editor; `dispatch_install`
  // turns that into exit code 1. Declined and manual editors leave it true.
  return failures.empty();
}

} // namespace lumetra::launcher::install
