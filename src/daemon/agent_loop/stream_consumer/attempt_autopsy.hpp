// The failure autopsy of one provider attempt of a turn: what the request looked like, kept
// from before it was sent while `daemon.logging.provider_autopsy` is on, and the report written
// when the attempt fails before or during its stream. A failed write is only logged.
#pragma once

#include <memory>
#include <optional>

#include "core/error/provider_error.hpp"
#include "daemon/autopsy/provider_autopsy.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "providers/provider.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"

namespace ow::daemon::agent_loop {

struct StreamAccumulators;

struct AttemptAutopsy {
  autopsy::RequestMetadata request;
  std::optional<providers::ProviderRequestDiagnostics> request_size;
};

// Null unless the attempt's configuration turns autopsies on.
std::shared_ptr<const AttemptAutopsy> attempt_autopsy_for(const config::DaemonConfig* daemon,
                                                          const providers::TurnRequest& request,
                                                          std::optional<providers::ProviderRequestDiagnostics> request_size);

// Without accumulators the attempt failed before its stream: no partial response.
rt::Task<void> write_attempt_autopsy(std::shared_ptr<turn_runner::TurnRunner> runner,
                                     std::shared_ptr<const AttemptAutopsy> autopsy, core::ProviderError error,
                                     autopsy::AutopsyStage stage, const StreamAccumulators* accumulators,
                                     rt::Instant attempt_start);

// The same without a suspension, for the shutdown: the daemon aborts the turn at its next await
// soon after it asked it to stop, and the report must be on disk by then. A few milliseconds.
void write_attempt_autopsy_now(const turn_runner::TurnRunner& runner, const std::shared_ptr<const AttemptAutopsy>& autopsy,
                               core::ProviderError error, autopsy::AutopsyStage stage,
                               const StreamAccumulators* accumulators, rt::Instant attempt_start);

}  // namespace ow::daemon::agent_loop
