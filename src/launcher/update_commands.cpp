// `update`, `update --check` and `update status`.

#include "launcher/update_commands.hpp"

#include "common/display_text.hpp"
#include "common/product.hpp"
#include "runtime/classified.hpp"
#include "runtime/resolution.hpp"
#include "runtime/runtime_selection.hpp"
#include "runtime/self_upgrade.hpp"
#include "runtime/state_store.hpp"
#include "runtime/update_worker.hpp"

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace lumetra::launcher {

using platform::terminal::Reporter;
using runtime::CheckOutcome;
using runtime::RuntimeArtifact;
using runtime::state_store;
using runtime::UpdateState;
namespace self_upgrade = runtime::self_upgrade;

namespace {

// The engine result of `update`.
struct Staged {
  std::string version;
  // The release's last failure, when it failed before and is tried again.
  std::optional<runtime::FailedRelease> failed_before;
};
struct UpToDate {
  std::string version;
};
struct NothingStaged {};
// The service's own check or activation, which this command waited for, installed it.
struct InstalledByService {
  std::string version;
};
// Another process holds the update state, or its update did not end within the wait.
struct AnotherUpdateRunning {
  bool waited = false;
};
// The newest release failed before and the retry rule holds it back.
struct HeldBack {
  std::string version;
  runtime::FailedRelease failure;
};
struct Failed {
  Error error;
};
using EngineOutcome = std::variant<Staged, UpToDate, NothingStaged, InstalledByService,
                                   AnotherUpdateRunning, HeldBack, Failed>;

// How long `update` waits for the update check or activation of another process (the
// service's worker, right after a start): a download and a validation.
constexpr auto k_other_update_wait = std::chrono::seconds(180);
constexpr auto k_other_update_poll = std::chrono::milliseconds(100);

std::string download_page(const Reporter& output) {
  return output.palette.cyan(product::k_download_page_url);
}

// The outcome that `state` says after an update check ran (or the runtime was installed).
EngineOutcome outcome_of(const UpdateState& state) {
  if (!state.pending) {
    return NothingStaged{};
  }
  std::optional<runtime::FailedRelease> failed_before;
  if (state.last_failure && state.last_failure->version == state.pending->version &&
      state.last_failure->sequence == state.pending->sequence) {
    failed_before = state.last_failure;
  }
  return Staged{state.pending->version, std::move(failed_before)};
}

// The outcome read from the state after the update check ran (or the runtime was installed).
EngineOutcome outcome_from_state() {
  auto loaded = state_store().load();
  if (!loaded) {
    return Failed{std::move(loaded.error())};
  }
  return *loaded ? outcome_of(**loaded) : EngineOutcome{NothingStaged{}};
}

// Whether another process runs an update check (it holds the check lock) or activates a
// release (the state says restarting or validating, and its activation lock is held).
bool other_update_running() {
  if (const auto check = runtime::try_acquire_check_lock(); check && !*check) {
    return true;
  }
  const auto loaded = state_store().load();
  const bool activating = loaded && *loaded &&
                          ((*loaded)->phase == runtime::UpdatePhase::Restarting ||
                           (*loaded)->phase == runtime::UpdatePhase::Validating);
  if (!activating) {
    return false;
  }
  const auto activation = runtime::try_acquire_activation_lock();
  return activation && !*activation;
}

// The end of the update that another process was running when this command asked (the state
// as it was then is `before`), as `state` records it: a release rolled back or installed (the
// service's worker activates what it stages), or a failed check; none while it runs. The worker
// may start its next check at once, and what that one stages is not this command's outcome.
std::optional<EngineOutcome> recorded_end(const UpdateState& before, const UpdateState& state) {
  if (state.last_failure && state.last_failure != before.last_failure) {
    const runtime::FailedRelease& failure = *state.last_failure;
    if (failure.failure_class != runtime::FailureClass::Activation) {
      return Failed{Error(failure.message)};
    }
    return Failed{Error(fmt::format(
        "runtime {} failed its activation and was rolled back to {}: {}", failure.version,
        state.active ? state.active->version : "none", failure.message))};
  }
  if (state.active && state.active != before.active) {
    return InstalledByService{state.active->version};
  }
  if (state.last_error && state.last_error != before.last_error) {
    return state.pending ? outcome_of(state) : Failed{Error(*state.last_error)};
  }
  return std::nullopt;
}

// The outcome of the update that another process ran while this command waited, once it has
// ended or let go: its recorded end, else a release staged, one held back by its earlier
// failure, or nothing newer.
EngineOutcome outcome_of_other_update(const UpdateState& before) {
  auto loaded = state_store().load();
  if (!loaded || !*loaded) {
    return loaded ? EngineOutcome{NothingStaged{}} : Failed{std::move(loaded.error())};
  }
  const UpdateState& state = **loaded;
  if (auto end = recorded_end(before, state)) {
    return std::move(*end);
  }
  if (state.pending) {
    return outcome_of(state);
  }
  if (state.last_failure && state.latest_available == state.last_failure->version &&
      (!state.active || state.active->version != state.last_failure->version)) {
    return HeldBack{state.last_failure->version, *state.last_failure};
  }
  return UpToDate{state.active ? state.active->version : std::string()};
}

// Waits, within its bound, for the end of the update that another process was running when
// this command asked, saying so after a second: its outcome once its end is on record or that
// process lets go; none when it still runs at the bound.
std::optional<EngineOutcome> await_other_update(const UpdateState& before, const Reporter& output) {
  using Clock = std::chrono::steady_clock;
  const auto began = Clock::now();
  bool told = false;
  while (other_update_running()) {
    auto loaded = state_store().load();
    if (!loaded) {
      return Failed{std::move(loaded.error())};
    }
    if (auto end = *loaded ? recorded_end(before, **loaded) : std::nullopt) {
      return end;
    }
    const auto waited = Clock::now() - began;
    if (waited >= k_other_update_wait) {
      return std::nullopt;
    }
    if (!told && waited >= std::chrono::seconds(1)) {
      output.err(fmt::format("{} Waiting for the update the {} service is running (at most {} "
                             "seconds)…\n",
                             output.palette.cyan("…"), product::k_display_name,
                             k_other_update_wait.count()));
      told = true;
    }
    std::this_thread::sleep_for(k_other_update_poll);
  }
  return outcome_of_other_update(before);
}

// One update check of this command over the installed release, without restart; none when
// another process's check or activation kept it from running.
std::optional<EngineOutcome> check_once(const std::string& latest, const Reporter& output) {
  auto loaded = state_store().load();
  if (!loaded) {
    return Failed{std::move(loaded.error())};
  }
  const std::optional<UpdateState>& state = *loaded;
  const std::optional<runtime::RuntimeRecord> installed = !state          ? std::nullopt
                                                          : state->active ? state->active
                                                                          : state->last_known_good;
  if (!installed) {
    return Failed{Error("no installed runtime is available to update")};
  }
  runtime::SharedArtifact shared;
  shared.artifact = runtime::runtime_artifact_from_record(*installed);
  auto ran = runtime::check_for_runtime_update(runtime::UpdateCheck{
      .shared = shared, .request_restart = [] { return true; }, .report = output});
  if (!ran) {
    return Failed{std::move(ran.error())};
  }
  if (*ran == CheckOutcome::Skipped || *ran == CheckOutcome::ActivationInProgress) {
    return std::nullopt;
  }
  if (*ran == CheckOutcome::HeldBack) {
    auto after = state_store().load();
    if (after && *after && (*after)->last_failure) {
      return HeldBack{latest, *(*after)->last_failure};
    }
  }
  return outcome_from_state();
}

// Installs the runtime when nothing is installed, else runs the update check once. A check
// or activation of another process (the service's worker, right after a start) is waited for,
// and its outcome is this command's; whatever else holds the state's lock is said as it is.
EngineOutcome update_engine(const Reporter& output) {
  auto checked = check_engine_update();
  if (!checked) {
    return Failed{std::move(checked.error())};
  }
  if (!checked->update_available) {
    return UpToDate{checked->current.value_or("")};
  }
  auto loaded = state_store().load();
  if (!loaded) {
    return Failed{std::move(loaded.error())};
  }
  if (!*loaded) {
    auto installed = runtime::ensure_base(output);
    return installed ? outcome_from_state() : EngineOutcome{Failed{std::move(installed.error())}};
  }
  const UpdateState before = **loaded;
  if (auto own = check_once(checked->latest, output)) {
    return std::move(*own);
  }
  if (!other_update_running()) {
    return AnotherUpdateRunning{};
  }
  auto awaited = await_other_update(before, output);
  return awaited ? std::move(*awaited) : AnotherUpdateRunning{.waited = true};
}

// The way out of a failed update that fits its cause: a full disk, the network, or neither.
std::string way_out(const Error& error, const Reporter& output) {
  const std::error_code os = error.os_error();
  if (os == std::errc::no_space_on_device || os == std::errc::file_too_large ||
      os.value() == EDQUOT) {
    return "  Free some disk space and try again.\n";
  }
  if (runtime::failure_class_of(error) == runtime::FailureClass::Transient) {
    return "  Check your connection and try again.\n";
  }
  return fmt::format("  Try again in a moment. If it keeps failing, reinstall from {}\n",
                     download_page(output));
}

void print_engine_line(const Reporter& output, const EngineOutcome& outcome) {
  const auto& p = output.palette;
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, Staged>) {
          output.out(fmt::format("  {} Engine    {} staged — starts on next restart\n",
                                 p.green("✔"), p.bold(escaped_for_display(o.version))));
          if (o.failed_before) {
            output.out(fmt::format("  {} It failed before ({} failure, {} attempt(s)): {}\n",
                                   p.yellow("⚠"), o.failed_before->failure_class,
                                   o.failed_before->attempts,
                                   escaped_for_display(o.failed_before->message)));
          }
        } else if constexpr (std::is_same_v<T, InstalledByService>) {
          output.out(fmt::format("  {} Engine    {} installed by the service\n", p.green("✔"),
                                 p.bold(escaped_for_display(o.version))));
        } else if constexpr (std::is_same_v<T, UpToDate>) {
          output.out(fmt::format("  {} Engine    up to date ({})\n", p.green("✔"),
                                 escaped_for_display(o.version)));
        } else if constexpr (std::is_same_v<T, NothingStaged>) {
          output.out(fmt::format("  {} Engine    no update available\n", p.dim("–")));
        } else if constexpr (std::is_same_v<T, AnotherUpdateRunning>) {
          if (o.waited) {
            output.out(fmt::format("  {} Engine    another update is still in progress after {} "
                                   "seconds; run {} again later\n",
                                   p.yellow("⚠"), k_other_update_wait.count(),
                                   p.bold(fmt::format("{} update", product::k_program_name))));
          } else {
            output.out(fmt::format("  {} Engine    another update is in progress\n", p.dim("–")));
          }
        } else if constexpr (std::is_same_v<T, HeldBack>) {
          output.out(fmt::format(
              "  {} Engine    {} held back ({} failure, {} attempt(s)): {}\n\n  It is not retried "
              "automatically; the next newer release is offered as soon as it is published.\n",
              p.yellow("⚠"), p.bold(escaped_for_display(o.version)), o.failure.failure_class,
              o.failure.attempts, escaped_for_display(o.failure.message)));
        } else {
          output.out(fmt::format("  {} Engine    update failed: {}\n", p.red("✘"),
                                 escaped_for_display(o.error.display())));
        }
      },
      outcome);
}

using Json = nlohmann::ordered_json;

Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json();
}

Json check_document(const Result<self_upgrade::UpgradeAvailability>& cli,
                    const Result<EngineUpdateCheck>& engine) {
  Json document;
  document["schema_version"] = 2;
  document["current_cli"] = product::k_version;
  document["latest_cli"] = cli ? Json(cli->latest) : Json();
  document["cli_update_available"] = cli ? Json(cli->available) : Json();
  if (!cli) {
    document["cli_error"] = cli.error().display();
  }
  document["current_runtime"] = engine ? text_or_null(engine->current) : Json();
  document["latest_runtime"] = engine ? Json(engine->latest) : Json();
  document["update_available"] = engine ? Json(engine->update_available) : Json();
  document["restart_safe"] = engine ? Json(engine->restart_safe) : Json();
  document["database_rollback_safe"] = engine ? Json(engine->database_rollback_safe) : Json();
  if (!engine) {
    document["engine_error"] = engine.error().display();
  }
  return document;
}

void print_check_lines(const Reporter& output, const Result<self_upgrade::UpgradeAvailability>& cli,
                       const Result<EngineUpdateCheck>& engine) {
  const auto& p = output.palette;
  if (!cli) {
    output.out(fmt::format("  {} CLI       could not check for updates\n", p.yellow("⚠")));
  } else if (cli->available) {
    output.out(fmt::format("  CLI       {} → {}\n", cli->current,
                           p.bold(escaped_for_display(cli->latest))));
  } else {
    output.out(fmt::format("  CLI       up to date ({})\n", cli->current));
  }
  if (!engine) {
    output.out(fmt::format("  {} Engine    could not check for updates\n", p.yellow("⚠")));
  } else {
    const std::string current = escaped_for_display(engine->current.value_or("not installed"));
    if (engine->update_available) {
      output.out(fmt::format("  Engine    {} → {}\n", current,
                             p.bold(escaped_for_display(engine->latest))));
    } else {
      output.out(fmt::format("  Engine    up to date ({})\n", current));
    }
  }
  if (!cli || !engine) {
    output.out("\n  Check your connection and try again.\n");
  }
}

} // namespace

Result<EngineUpdateCheck> check_engine_update() {
  auto loaded = LUMETRA_TRY(state_store().load());
  const UpdateState state = loaded ? std::move(*loaded) : UpdateState::make_default();
  const RuntimeArtifact release =
      LUMETRA_TRY(runtime::resolve_runtime_artifact_after(state.highest_trusted_sequence));
  EngineUpdateCheck checked{.latest = release.version,
                            .restart_safe = release.restart_safe,
                            .database_rollback_safe = release.database_rollback_safe};
  if (state.active) {
    checked.current = state.active->version;
  }
  checked.update_available = !checked.current || *checked.current != release.version;
  return checked;
}

int run_update_pass(const Reporter& output) {
  output.out(fmt::format("  {} CLI       download the latest from {}\n", output.palette.dim("–"),
                         download_page(output)));
  const EngineOutcome outcome = update_engine(output);
  print_engine_line(output, outcome);
  if (const auto* failed = std::get_if<Failed>(&outcome)) {
    output.out("\n" + way_out(failed->error, output));
    return 1;
  }
  return 0;
}

Status update_check(bool json, const Reporter& output) {
  const auto cli = self_upgrade::check();
  const auto engine = check_engine_update();
  if (!json) {
    print_check_lines(output, cli, engine);
    return {};
  }
  output.out(check_document(cli, engine).dump(2, ' ', false, Json::error_handler_t::replace) +
             "\n");
  return {};
}

Status print_update_status(bool json, const Reporter& output) {
  auto loaded = LUMETRA_TRY(state_store().load());
  const UpdateState state = loaded ? std::move(*loaded) : UpdateState::make_default();
  if (json) {
    output.out(LUMETRA_TRY(state.serialize()) + "\n");
    return {};
  }
  output.out(fmt::format("Update phase: {}\n", state.phase));
  output.out(fmt::format("Current runtime: {}\n", state.active
                                                      ? escaped_for_display(state.active->version)
                                                      : std::string("not installed")));
  output.out(fmt::format("Latest available: {}\n",
                         escaped_for_display(state.latest_available.value_or("unknown"))));
  if (state.last_error) {
    output.out(fmt::format("Last error: {}\n", *state.last_error));
  }
  return {};
}

} // namespace lumetra::launcher
