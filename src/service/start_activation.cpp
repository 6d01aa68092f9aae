// What a start reads of the activation that its service begins, from the update state.

#include "service/start_activation.hpp"

#include "common/display_text.hpp"
#include "common/product.hpp"
#include "runtime/runtime_selection.hpp"

#include <fmt/format.h>

namespace lumetra::service {
namespace {

constexpr std::string_view k_name = product::k_display_name;

bool same_release(const runtime::RuntimeRecord& a, const runtime::RuntimeRecord& b) {
  return a.version == b.version && a.sequence == b.sequence && a.sha256 == b.sha256;
}

std::optional<runtime::UpdateState> load_state() {
  auto loaded = runtime::state_store().load();
  if (!loaded || !*loaded) {
    return std::nullopt;
  }
  return std::move(**loaded);
}

bool is_release(const std::optional<runtime::RuntimeRecord>& record,
                const StagedActivation& staged) {
  return record && same_release(*record, staged.release);
}

// The staged release became the active one and is no longer pending: its validation
// committed it (the known good release stays the fallback through its probation).
bool committed(const StagedActivation& staged, const runtime::UpdateState& state) {
  return is_release(state.active, staged) && !is_release(state.pending, staged);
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
  return StagedActivation{.release = *state->pending, .failure_before = state->last_failure};
}

std::optional<ActivationOutcome> activation_outcome(const StagedActivation& staged) {
  const auto state = load_state();
  if (!state) {
    return std::nullopt;
  }
  ActivationOutcome outcome{.release = staged.release.version,
                            .active = state->active ? std::optional(state->active->version)
                                                    : std::nullopt};
  if (committed(staged, *state)) {
    outcome.kind = ActivationOutcome::Kind::Committed;
  } else if (rolled_back(staged, *state)) {
    outcome.kind = ActivationOutcome::Kind::RolledBack;
    outcome.cause = state->last_failure->message;
  } else if (state->last_error && (!is_release(state->pending, staged) ||
                                   state->phase == runtime::UpdatePhase::Staged)) {
    outcome.kind = ActivationOutcome::Kind::NotBegun;
    outcome.cause = *state->last_error;
  } else {
    return std::nullopt;
  }
  return outcome;
}

std::string activation_sentence(const ActivationOutcome& outcome) {
  switch (outcome.kind) {
  case ActivationOutcome::Kind::Committed:
    return fmt::format("{} runtime {} passed health validation and is active.", k_name,
                       outcome.release);
  case ActivationOutcome::Kind::RolledBack:
    return fmt::format("{} runtime {} failed validation and was rolled back to {}: {}", k_name,
                       outcome.release, outcome.active.value_or("none"), outcome.cause);
  case ActivationOutcome::Kind::NotBegun:
    break;
  }
  return outcome.cause;
}

void report_activation(const ActivationOutcome& outcome,
                       const platform::terminal::Reporter& output) {
  const platform::terminal::Palette& p = output.palette;
  const std::string sentence = escaped_for_display(activation_sentence(outcome));
  if (outcome.kind == ActivationOutcome::Kind::Committed) {
    output.out(fmt::format("{} {}\n", p.green("✔"), sentence));
  } else {
    output.err(fmt::format("{} {}\n", p.yellow("⚠"), sentence));
  }
}

} // namespace lumetra::service
