// The validation of a runtime start, and the commit or rollback of a staged release.

#include "service/activation.hpp"

#include "common/display_text.hpp"
#include "common/json_reader.hpp"
#include "common/number.hpp"
#include "common/product.hpp"
#include "common/utf8.hpp"
#include "net/http_client.hpp"
#include "platform/env_lookup.hpp"
#include "platform/ownership.hpp"
#include "platform/process.hpp"
#include "runtime/data_paths.hpp"
#include "runtime/retention.hpp"
#include "runtime/runtime_artifact.hpp"
#include "runtime/update_worker.hpp"
#include "service/probes.hpp"
#include "service/service_files.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include <fmt/format.h>

namespace lumetra::service {
namespace {

using supervisor::ActivationOutcome;
using supervisor::Control;
using supervisor::Received;
// The validation's deadlines leave out the time the service was stopped (Ctrl-Z): the
// runtime was stopped with it and used none of it.
using Clock = platform::RunningClock;

constexpr std::uint64_t k_default_health_timeout = 90;
// Far beyond any real use, and small enough that a deadline can always be represented.
constexpr std::uint64_t k_max_health_timeout = 100ULL * 365 * 24 * 3600;
constexpr auto k_http_wait = std::chrono::milliseconds(250);
constexpr auto k_alive_wait = std::chrono::milliseconds(100);
constexpr auto k_alive_time = std::chrono::seconds(2);

std::string_view reason_phrase(int status) {
  switch (status) {
  case 400:
    return "Bad Request";
  case 401:
    return "Unauthorized";
  case 403:
    return "Forbidden";
  case 404:
    return "Not Found";
  case 405:
    return "Method Not Allowed";
  case 408:
    return "Request Timeout";
  case 429:
    return "Too Many Requests";
  case 500:
    return "Internal Server Error";
  case 501:
    return "Not Implemented";
  case 502:
    return "Bad Gateway";
  case 503:
    return "Service Unavailable";
  case 504:
    return "Gateway Timeout";
  default:
    return "";
  }
}

// A control message as an outcome; none when nothing arrived.
std::optional<ActivationOutcome> answer_control(supervisor::ControlReceiver& control,
                                                std::chrono::milliseconds wait) {
  const Received got = control.receive_for(wait);
  switch (got.kind) {
  case Received::Kind::Empty:
    return std::nullopt;
  case Received::Kind::Closed:
    return ActivationOutcome::Shutdown;
  case Received::Kind::Message:
    break;
  }
  return got.message == Control::Shutdown ? ActivationOutcome::Shutdown
                                          : ActivationOutcome::Restart;
}

// One /healthz attempt: none when healthy, else the last-failure text.
std::optional<std::string> probe_health(const std::string& url,
                                        const runtime::RuntimeArtifact& artifact) {
  // The whole request has its time limit, as the probes have: a runtime that answers slowly
  // but steadily must not hold the validation, nor the control messages it waits for.
  net::HttpRequest request{.url = url, .max_body_bytes = 64 * 1024};
  request.connect_timeout = k_health_probe_timeout;
  request.deadline = k_health_probe_timeout;
  request.stall_time = std::chrono::seconds(0);
  auto response = net::http_get(request);
  if (!response) {
    return response.error().display();
  }
  if (response->status < 200 || response->status > 299) {
    return fmt::format("health endpoint returned {} {}", response->status,
                       reason_phrase(response->status));
  }
  auto health = read_health_response(response->body);
  if (!health) {
    return fmt::format("invalid health response: {}", health.error().display());
  }
  if (health->status == "ready" && health->product == product::k_program_name &&
      health->runtime_version == artifact.version &&
      health->database_schema == artifact.database_schema) {
    return std::nullopt;
  }
  return fmt::format(
      "health contract mismatch (status={}, product={}, version={}, database_schema={})",
      escaped_for_display(health->status), escaped_for_display(health->product),
      escaped_for_display(health->runtime_version), health->database_schema);
}

// The outcome of a probe loop: healthy (none), a control answer, or a validation error.
using ProbeResult = Result<std::optional<ActivationOutcome>>;

// None when the process that listens on `port` is `child` or runs below it, so that the
// health answer is the child's own; else why it is not. A listener of another account is
// never the child's, whatever its process shows.
std::optional<std::string> foreign_listener(const platform::Child& child, std::uint16_t port) {
  if (const auto owner = platform::foreign_listener_owner(port)) {
    return fmt::format("port {} is held by another user's process (uid {})", port, *owner);
  }
  const std::vector<platform::Pid> lineage = platform::listener_lineage(port);
  if (lineage.empty() || std::ranges::find(lineage, child.pid()) != lineage.end()) {
    return std::nullopt;
  }
  return fmt::format("port {} is served by another process (PID {})", port, lineage.front());
}

ProbeResult probe_http(platform::Child& child, supervisor::ControlReceiver& control,
                       const runtime::RuntimeArtifact& artifact, std::uint16_t port) {
  const std::uint64_t timeout = health_timeout();
  const auto deadline = Clock::now() + std::chrono::seconds(timeout);
  const std::string url = fmt::format("http://127.0.0.1:{}/healthz", port);
  std::string last_failure = "no health request was answered";
  while (true) {
    auto exited = child.poll_exit();
    if (!exited) {
      return fail(
          std::move(exited.error()).context("failed to inspect runtime during health validation"));
    }
    if (*exited) {
      return fail(fmt::format("runtime exited before becoming healthy: {}", (*exited)->describe()));
    }
    if (auto outcome = answer_control(control, k_http_wait)) {
      return outcome;
    }
    auto failure = probe_health(url, artifact);
    if (!failure) {
      // Only a runtime that still runs and holds the port can have given the answer: one that
      // ended (it could not listen, say), or has not listened yet, leaves the port to whoever
      // else serves it.
      auto ended = child.poll_exit();
      if (!ended) {
        return fail(
            std::move(ended.error()).context("failed to inspect runtime during health validation"));
      }
      if (*ended) {
        return fail(
            fmt::format("runtime exited before becoming healthy: {}", (*ended)->describe()));
      }
      failure = foreign_listener(child, port);
      if (!failure) {
        return std::optional<ActivationOutcome>{};
      }
    }
    last_failure = std::move(*failure);
    if (Clock::now() >= deadline) {
      return fail(fmt::format("runtime did not pass health validation within {} seconds: {}",
                              timeout, last_failure));
    }
  }
}

// Whether the child answers healthy on the port now, as the probe loop accepts an answer.
bool answers_healthy_now(platform::Child& child, const runtime::RuntimeArtifact& artifact,
                         std::uint16_t port) {
  if (probe_health(fmt::format("http://127.0.0.1:{}/healthz", port), artifact)) {
    return false;
  }
  const auto exited = child.poll_exit();
  return exited && !*exited && !foreign_listener(child, port);
}

ProbeResult probe_alive(platform::Child& child, supervisor::ControlReceiver& control) {
  const auto deadline = Clock::now() + k_alive_time;
  while (true) {
    auto exited = child.poll_exit();
    if (!exited) {
      return fail(
          std::move(exited.error()).context("failed to inspect stdio runtime during activation"));
    }
    if (*exited && (*exited)->success()) {
      // Over the standard streams the runtime ends when its client is done (an editor that
      // closed its input): an orderly end of the service, not a failed start.
      return std::optional<ActivationOutcome>{ActivationOutcome::Shutdown};
    }
    if (*exited) {
      return fail(fmt::format("runtime exited during activation: {}", (*exited)->describe()));
    }
    if (auto outcome = answer_control(control, k_alive_wait)) {
      return outcome;
    }
    if (Clock::now() >= deadline) {
      return std::optional<ActivationOutcome>{};
    }
  }
}

Result<runtime::UpdateState> load_state(const runtime::StateStore& store) {
  auto loaded = LUMETRA_TRY(store.load());
  return loaded ? std::move(*loaded) : runtime::UpdateState::make_default();
}

bool names(const std::optional<runtime::RuntimeRecord>& record,
           const runtime::RuntimeArtifact& artifact) {
  return record && record->version == artifact.version && record->sequence == artifact.sequence &&
         record->sha256 == artifact.sha256;
}

// Whether the state's pending release is exactly the artifact that runs: its version,
// sequence and digest. Only then is the artifact's validation that release's activation.
bool pending_is(const runtime::UpdateState& state, const runtime::RuntimeArtifact& artifact) {
  return names(state.pending, artifact);
}

// Whether the artifact is the active release on trial: committed, or run by an editor's
// session, and not yet the known good one. Its start in the service is watched as an
// activation is.
bool on_trial_is(const runtime::UpdateState& state, const runtime::RuntimeArtifact& artifact) {
  return state.on_trial() && names(state.active, artifact);
}

// Moves a pending release that is this artifact to `validating`; true when it is one. The
// state is read first without the lock: a start that is no activation (the restart of the
// active release) changes nothing and so never waits for a holder of the lock, such as an
// update check that is downloading.
Result<bool> begin_if_pending(const runtime::RuntimeArtifact& artifact,
                              const std::stop_token& stop) {
  const runtime::StateStore store = runtime::state_store();
  if (!pending_is(LUMETRA_TRY(load_state(store)), artifact)) {
    return false;
  }
  bool began = false;
  LUMETRA_TRY(store.transact(
      [&](runtime::UpdateState& state, bool) -> Result<bool> {
        began = pending_is(state, artifact);
        if (began) {
          state.begin_validation();
        }
        return began;
      },
      {.stop = stop}));
  return began;
}

void notice(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
}

// How long a commit still waits for the update-state lock once a shutdown was asked for:
// the release proved healthy, and a graceful stop lets its commit finish (a matter of
// milliseconds) instead of leaving an activation that the next start would roll back.
constexpr auto k_commit_grace = std::chrono::seconds(1);
constexpr auto k_commit_retry = std::chrono::milliseconds(50);

// The validated release proved healthy. It is committed while it is still the pending one;
// a release that took its place meanwhile stays pending for its own activation, and the
// validated one, which is what runs, becomes the active release. Either is on trial: the
// known good release stays the fallback through its probation.
Status commit(const runtime::RuntimeArtifact& artifact, const std::stop_token& shutdown) {
  const runtime::StateStore store = runtime::state_store();
  const runtime::StateChange change = [&](runtime::UpdateState& state, bool) -> Result<bool> {
    if (pending_is(state, artifact)) {
      (void)state.commit_pending();
    } else {
      state.adopt_on_trial(runtime::runtime_record(artifact));
    }
    return true;
  };
  std::optional<Clock::time_point> asked;
  std::optional<runtime::UpdateState> committed;
  while (!(committed = LUMETRA_TRY(store.transact(change, {.try_only = true})))) {
    if (shutdown.stop_requested()) {
      asked = asked.value_or(Clock::now());
      if (Clock::now() - *asked >= k_commit_grace) {
        return fail("failed to acquire runtime update lock: stopped waiting for it");
      }
    }
    std::this_thread::sleep_for(k_commit_retry);
  }
  notice(fmt::format("{} runtime {} passed health validation and is active.",
                     product::k_display_name, artifact.version));
  // The releases the state no longer names are of no more use.
  runtime::remove_unnamed_versions(*committed);
  return {};
}

void release_activation_lock(runtime::SharedArtifact& shared) {
  const std::lock_guard guard(shared.mutex);
  shared.activation_lock.reset();
}

// The validated release failed: its failure is recorded, and it is rolled back while it is
// still the pending one (a release that took its place stays pending). The last known good
// release runs next.
Result<ActivationOutcome> roll_back(const runtime::RuntimeArtifact& artifact, const Error& failure,
                                    ActivationContext& context, const std::stop_token& stop) {
  const std::string message = "activation failed: " + failure.display();
  std::optional<runtime::RuntimeRecord> known_good;
  LUMETRA_TRY(runtime::state_store().transact(
      [&](runtime::UpdateState& state, bool) -> Result<bool> {
        if (pending_is(state, artifact)) {
          state.rollback_pending(message);
        } else if (on_trial_is(state, artifact)) {
          (void)state.roll_back_active(*state.active, message);
        }
        state.record_failure(artifact.version, artifact.sequence, runtime::FailureClass::Activation,
                             message);
        state.last_failure->recorded_run = runtime::checking_run();
        known_good = state.last_known_good;
        return true;
      },
      {.stop = stop}));
  release_activation_lock(*context.artifact);
  if (!known_good) {
    return fail("no last-known-good runtime is available for rollback");
  }
  {
    const std::lock_guard guard(context.artifact->mutex);
    context.artifact->artifact = runtime::runtime_artifact_from_record(*known_good);
  }
  notice(fmt::format("{} runtime {} failed validation; rolling back to {}.",
                     product::k_display_name, artifact.version, known_good->version));
  return ActivationOutcome::Restart;
}

// A failure of this machine rather than of the release: a full disk or quota, a file limit, a
// permission or a read-only folder of ours.
bool is_local_failure(const Error& failure) {
  const std::error_code os = failure.os_error();
  return os == std::errc::no_space_on_device || os == std::errc::file_too_large ||
         os.value() == EDQUOT || os == std::errc::permission_denied ||
         os == std::errc::operation_not_permitted || os == std::errc::read_only_file_system;
}

// The pending release could not be placed or started for a fault of this machine: it is none
// of the release's, so nothing is counted against it. It stays staged with the fault and the
// way out on record, and the active release runs in its place.
Status keep_staged_after_local_failure(const runtime::RuntimeArtifact& artifact,
                                       const Error& failure, ActivationContext& context,
                                       const std::stop_token& stop) {
  const std::string message = fmt::format(
      "{} runtime {} could not be started on this machine: {}; free some disk space or fix the "
      "folder's permissions, then run `{} restart`",
      product::k_display_name, artifact.version, failure.display(), product::k_program_name);
  std::optional<runtime::RuntimeRecord> active;
  LUMETRA_TRY(runtime::state_store().transact(
      [&](runtime::UpdateState& state, bool) -> Result<bool> {
        active = state.active ? state.active : state.last_known_good;
        return pending_is(state, artifact) && state.keep_staged(message);
      },
      {.stop = stop}));
  release_activation_lock(*context.artifact);
  if (!active) {
    return fail(failure);
  }
  {
    const std::lock_guard guard(context.artifact->mutex);
    context.artifact->artifact = runtime::runtime_artifact_from_record(*active);
  }
  notice(message + ".");
  return {};
}

} // namespace

Result<HealthResponse> read_health_response(std::string_view body) {
  const json::Value value = LUMETRA_TRY(json::parse(body));
  const json::ObjectReader reader = LUMETRA_TRY(json::ObjectReader::open(value, "a health object"));
  return HealthResponse{
      .status = LUMETRA_TRY(reader.string("status")),
      .product = LUMETRA_TRY(reader.string("product")),
      .runtime_version = LUMETRA_TRY(reader.string("runtime_version")),
      .database_schema = LUMETRA_TRY(reader.u64("database_schema")),
  };
}

std::uint64_t health_timeout() {
  const auto text = platform::env_lookup(platform::setting::health_timeout_seconds);
  const auto value = text ? number::parse_decimal<std::uint64_t>(*text) : std::nullopt;
  if (!value) {
    return k_default_health_timeout;
  }
  return std::min(*value, k_max_health_timeout);
}

std::chrono::milliseconds validation_bound() {
  return std::chrono::seconds(health_timeout()) + k_http_wait + k_health_probe_timeout;
}

namespace {

// The session's runtime stayed alive: the staged release it tried out (an install without a
// service) becomes the active one, on trial; the known good release stays the service's
// fallback until the service has validated it.
Status adopt_tried_out(const runtime::RuntimeArtifact& artifact, const std::stop_token& stop) {
  bool adopted = false;
  LUMETRA_TRY(runtime::state_store().transact(
      [&](runtime::UpdateState& state, bool) -> Result<bool> {
        adopted = pending_is(state, artifact) && state.commit_pending();
        return adopted;
      },
      {.stop = stop}));
  if (adopted) {
    notice(fmt::format("{} runtime {} is active; the service validates it before it becomes the "
                       "known good release.",
                       product::k_display_name, artifact.version));
  }
  return {};
}

// Over the standard streams: the runtime has started when it stays alive for two seconds. A
// staged release that it runs is only tried out: a session that ends first leaves it staged.
Result<ActivationOutcome> validate_session(platform::Child& child,
                                           supervisor::ControlReceiver& control,
                                           ActivationContext& context,
                                           const runtime::RuntimeArtifact& artifact,
                                           const std::stop_token& stop) {
  ProbeResult probed = probe_alive(child, control);
  const bool trying = pending_is(LUMETRA_TRY(load_state(runtime::state_store())), artifact);
  if (!probed) {
    if (!trying) {
      return fail(std::move(probed.error()));
    }
    return roll_back(artifact, probed.error(), context, stop);
  }
  if (*probed) {
    return **probed;
  }
  if (trying) {
    LUMETRA_TRY(adopt_tried_out(artifact, stop));
  }
  context.ready.fire();
  return ActivationOutcome::Active;
}

// On a port: a start of the pending release is its activation, and a start of the release on
// trial is watched as one; either ends on probation once healthy, unless it became the known
// good release at once (there was none).
Result<ActivationOutcome> validate_on_port(platform::Child& child,
                                           supervisor::ControlReceiver& control,
                                           ActivationContext& context,
                                           const runtime::RuntimeArtifact& artifact,
                                           const std::stop_token& stop) {
  const bool activating = LUMETRA_TRY(begin_if_pending(artifact, stop));
  const bool on_trial =
      !activating && on_trial_is(LUMETRA_TRY(load_state(runtime::state_store())), artifact);
  ProbeResult probed = probe_http(child, control, artifact, context.port);
  if (!probed) {
    if (!activating && !on_trial) {
      return fail(std::move(probed.error()));
    }
    return roll_back(artifact, probed.error(), context, stop);
  }
  if (*probed) {
    // A graceful stop that came as the release proved healthy (a command that saw it healthy
    // first) lets the commit finish: only a process that ends while activating leaves an
    // activation for the next start to roll back.
    if (**probed == ActivationOutcome::Shutdown && activating &&
        answers_healthy_now(child, artifact, context.port)) {
      LUMETRA_TRY(commit(artifact, stop));
      release_activation_lock(*context.artifact);
    }
    return **probed;
  }
  if (activating) {
    LUMETRA_TRY(commit(artifact, stop));
    release_activation_lock(*context.artifact);
  }
  context.ready.fire();
  if ((activating || on_trial) &&
      on_trial_is(LUMETRA_TRY(load_state(runtime::state_store())), artifact)) {
    return ActivationOutcome::Probation;
  }
  return ActivationOutcome::Active;
}

} // namespace

Result<ActivationOutcome> validate_activation(platform::Child& child,
                                              supervisor::ControlReceiver& control,
                                              ActivationContext& context) {
  const runtime::RuntimeArtifact artifact = (runtime::locked_artifact(*context.artifact));
  const std::stop_token stop = control.shutdown_token();
  return context.http ? validate_on_port(child, control, context, artifact, stop)
                      : validate_session(child, control, context, artifact, stop);
}

Status confirm_probation(ActivationContext& context, const std::stop_token& stop) {
  const runtime::RuntimeArtifact artifact = (runtime::locked_artifact(*context.artifact));
  std::optional<runtime::UpdateState> confirmed;
  LUMETRA_TRY(runtime::state_store().transact(
      [&](runtime::UpdateState& state, bool) -> Result<bool> {
        if (!on_trial_is(state, artifact) || !state.confirm_active(*state.active)) {
          return false;
        }
        confirmed = state;
        return true;
      },
      {.stop = stop}));
  if (confirmed) {
    notice(fmt::format("{} runtime {} has run through its first restart window and is the known "
                       "good release.",
                       product::k_display_name, artifact.version));
    runtime::remove_unnamed_versions(*confirmed);
  }
  return {};
}

Status fail_probation(const std::string& cause, ActivationContext& context,
                      const std::stop_token& stop) {
  const runtime::RuntimeArtifact artifact = (runtime::locked_artifact(*context.artifact));
  if (!on_trial_is(LUMETRA_TRY(load_state(runtime::state_store())), artifact)) {
    return fail(cause);
  }
  (void)LUMETRA_TRY(roll_back(artifact, Error(cause), context, stop));
  return {};
}

Status handle_failed_start(const Error& failure, ActivationContext& context,
                           const std::stop_token& stop) {
  const runtime::RuntimeArtifact artifact = (runtime::locked_artifact(*context.artifact));
  const runtime::StateStore store = runtime::state_store();
  if (pending_is(LUMETRA_TRY(load_state(store)), artifact)) {
    if (is_local_failure(failure)) {
      return keep_staged_after_local_failure(artifact, failure, context, stop);
    }
    (void)LUMETRA_TRY(roll_back(artifact, failure, context, stop));
    return {};
  }
  if (context.ready.fired()) {
    // The service was running: the supervision tries again within its restart budget.
    notice(fmt::format("{} runtime {} could not be started: {}", product::k_display_name,
                       artifact.version, failure.display()));
  }
  return fail(failure);
}

} // namespace lumetra::service
