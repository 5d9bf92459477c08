// The tool-call execution's part of a turn runner: the tool-name prefix, the sink of the
// sub-agent's retry wait that its job snapshot reports, and the session's job registry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/tool/job_snapshot.hpp"
#include "daemon/provider_health/stream_liveness.hpp"
#include "rt/locked.hpp"

namespace ow::daemon::jobs {
class JobRegistry;
}

namespace ow::daemon::turn_runner {

struct JobSnapshotSink {
  std::optional<core::SnapshotRetryWait> retry_wait;
  provider_health::StreamPhase wait_phase = provider_health::StreamPhase::idle;
};

struct ToolBatchState {
  std::optional<std::string> tool_name_prefix;
  std::shared_ptr<rt::Locked<JobSnapshotSink>> job_snapshot_sink;   // sub-agents only
  // Where promoted tool calls become jobs; the session's registry.
  std::shared_ptr<jobs::JobRegistry> job_registry;
};

}  // namespace ow::daemon::turn_runner
