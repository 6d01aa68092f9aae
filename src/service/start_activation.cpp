// What a start reads of the activation that its service begins, from the update state.

#include "service/start_activation.hpp"

#include "common/display_text.hpp"
#include "common/product.hpp"
#include "runtime/runtime_selection.hpp"

#include <fmt/format.h>

namespace lumetra::service {
namespace {

// Compares two readings of the update state, one taken before a service is launched and one after
// its validation, to tell how the activation in between ended. The first reading keeps the known
// good release and the last failure beside the staged one; the report loads the state afresh and
// looks for what changed against them. A commit or a rollback must differ from the first reading,
// so one left by an earlier activation is not announced again. The order is therefore fixed:
// capture, launch and wait, then report.
constexpr std::string_view k_name = product::k_display_name;

bool same_release(const runtime::RuntimeRecord& a, const runtime::RuntimeRecord& b) {
  return a.version == b.version && a.sequence == b.sequence && a.sha256 == b.sha256;
}

std::optional<runtime::UpdateState> load_state() {
  auto loaded = runtime::state_store().load();
  // Two cases give none here: the load itself failed, or it succeeded without a state.
  if (!loaded || !*loaded) {
    return std::nullopt;
  }
  return std::move(**loaded);
}

bool is_release(const std::optional<runtime::RuntimeRecord>& record,
                const StagedActivation& staged) {
  return record && same_release(*record, staged.release);
}

// The staged release became the known good one: its validation committed it.
bool committed(const StagedActivation& staged, const runtime::UpdateState& state) {
  // With 1.2 known good before and 1.3 staged, 1.3 known good now is a commit; when 1.3 was known
  // good already, nothing shows that this activation did it.
  return is_release(state.last_known_good, staged) && !is_release(staged.known_good_before, staged);
}

// A failure of the staged release's activation took the place of the one on record before:
// its validation rolled it back.
bool rolled_back(const StagedActivation& staged, const runtime::UpdateState& state) {
  const auto& failure = state.last_failure;
  return failure && failure != staged.failure_before &&
         failure->failure_class == runtime::FailureClass::Activation &&
         failure->version == staged.release.version && failure->sequence == staged.release.sequence;
}

} // namespace

std::optional<StagedActivation> staged_activation() {
  const auto state = load_state();
  if (!state || !state->pending || state->phase != runtime::UpdatePhase::Staged) {
    return std::nullopt;
  }
  return StagedActivation{.release = *state->pending,
                          .known_good_before = state->last_known_good,
                          .failure_before = state->last_failure};
}

void report_activation(const StagedActivation& staged, const platform::terminal::Reporter& output) {
  const platform::terminal::Palette& p = output.palette;
  const auto state = load_state();
  if (!state) {
    return;
  }
  const std::string version = escaped_for_display(staged.release.version);
  if (committed(staged, *state)) {
    output.out(fmt::format("{} {} runtime {} passed health validation and is active.\n",
                           p.green("✔"), k_name, version));
  } else if (rolled_back(staged, *state)) {
    output.err(fmt::format("{} {} runtime {} failed validation and was rolled back to {}: {}\n",
                           p.yellow("⚠"), k_name, version,
                           state->active ? escaped_for_display(state->active->version) : "none",
                           escaped_for_display(state->last_failure->message)));
  } else if (!is_release(state->pending, staged) && state->last_error) {
    // Reached when neither outcome was recorded; while the release is still pending, nothing is
    // said even if an error is on record.
    output.err(fmt::format("{} {}\n", p.yellow("⚠"), escaped_for_display(*state->last_error)));
  }
}

} // namespace lumetra::service
