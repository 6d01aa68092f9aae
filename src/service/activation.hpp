#pragma once
// The validator of every runtime start in the `serve` process, and the end of an activation.
//
// In HTTP mode the runtime has started when its `/healthz` reports it ready with our
// product, the artifact's version and its database schema, within the health timeout; in
// the other modes when it stays alive for two seconds. The service (HTTP) owns an
// activation: its start of the release that the update state holds pending is that release's
// activation, and so is its start of the active release while that is on trial (not yet the
// known good one). Success commits it as the active release on probation, failure rolls back
// to the last known good release and asks the loop for an uncounted restart. The known good
// release stays the fallback until the committed one has run through its first restart
// window in the service (`confirm_probation`); spending the restart budget within it rolls it
// back as a failed activation (`fail_probation`). An editor's session over the standard
// streams only tries a staged release out, where the selection let it (no service runs or
// starts at logon): a session that stays alive makes it active, on trial, and one that ends
// first leaves it staged. A failure of any other start is returned and ends the service.
// Control messages are answered between the attempts; the update-state lock is never held
// while probing.

#include "common/error.hpp"
#include "platform/file_lock.hpp"
#include "platform/process.hpp"
#include "runtime/runtime_selection.hpp"
#include "service/supervisor.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace lumetra::service {

// The `/healthz` answer as the validator reads it: all four members required, others
// ignored.
struct HealthResponse {
  std::string status;
  std::string product;
  std::string runtime_version;
  std::uint64_t database_schema = 0;
};
[[nodiscard]] Result<HealthResponse> read_health_response(std::string_view body);

// LUMETRA_MCP_HEALTH_TIMEOUT_SECONDS when it is an unsigned 64-bit decimal ("0" included),
// else 90.
[[nodiscard]] std::uint64_t health_timeout();
// The longest that the validation of one start may take: the health timeout, and the wait and
// the request that began just before it ran out. A start that activates a release waits for
// its service this much longer.
[[nodiscard]] std::chrono::milliseconds validation_bound();

// What `exec_base` binds for every validation.
struct ActivationContext {
  std::shared_ptr<runtime::SharedArtifact> artifact;
  bool http = false;
  std::uint16_t port = 0;
  // Fired at every healthy start; only the first has an effect. The activation lock of a
  // staged release that this process began to activate sits in `artifact` and is released
  // when that activation commits or rolls back.
  supervisor::ReadySignal ready;
};

// A shutdown sent on `control` also ends the waits for the update-state lock.
[[nodiscard]] Result<supervisor::ActivationOutcome>
validate_activation(platform::Child& child, supervisor::ControlReceiver& control,
                    ActivationContext& context);

// The release on trial that runs has passed its probation: it becomes the known good release.
[[nodiscard]] Status confirm_probation(ActivationContext& context, const std::stop_token& stop);
// The release on trial that runs spent the restart budget within its first window (`cause`):
// recorded as a failed activation and rolled back to the known good release, which the loop
// starts next. Fails with `cause` when the release that runs is not on trial.
[[nodiscard]] Status fail_probation(const std::string& cause, ActivationContext& context,
                                    const std::stop_token& stop);

// A start of the shared artifact that failed before its runtime ran: its placement or its
// spawn (`failure`). The start of the release that the update state holds pending is that
// release's activation, and it failed: recorded and rolled back to the last known good
// release as a failed validation is, and success asks the loop to start that one. Any other
// start's failure stands and is returned (with a notice once the service has been running).
// A stop requested on `stop` ends the waits for the update-state lock.
[[nodiscard]] Status handle_failed_start(const Error& failure, ActivationContext& context,
                                         const std::stop_token& stop);

} // namespace lumetra::service
