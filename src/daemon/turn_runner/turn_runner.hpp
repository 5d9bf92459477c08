// TurnRunner: the state of one running turn, built per main-session turn from the application
// state (main_session_runner.hpp) and per sub-agent run by the sub-agent runtime. Its fields
// are grouped into parts named by the subsystem that owns them (runner_parts.hpp and the
// runner_*.hpp headers); the operations here are the small ones every part shares.
#pragma once

#include <cstdint>
#include <optional>

#include "daemon/turn_runner/runner_attempt.hpp"
#include "daemon/turn_runner/runner_emitter.hpp"
#include "daemon/turn_runner/runner_entry.hpp"
#include "daemon/turn_runner/runner_loop.hpp"
#include "daemon/turn_runner/runner_parts.hpp"
#include "daemon/turn_runner/runner_permissions.hpp"
#include "daemon/turn_runner/runner_tools.hpp"

namespace ow::daemon::turn_runner {

struct TurnRunner {
  TurnIdentity identity;
  TurnModel model;
  SessionHandles session;
  ProviderHealthHandles health;
  TurnSignals signals;
  TurnEntryState entry;
  ProviderAttemptState attempt;
  TurnLoopState loop;
  ToolBatchState tools;
  PermissionTurnState permissions;
  TurnEmitterState emitter;

  bool is_main_session() const { return !identity.subagent_handle.has_value(); }

  // Served-model limits: the configured values unless the session observed this exact model
  // name and effort, whose reported values then replace them.
  std::optional<std::uint32_t> effective_context_window() const;
  std::optional<std::uint32_t> effective_max_output_tokens() const;
  config::ModelConfig model_with_served_limits() const;
  void record_served_model(core::ServedModelSnapshot snapshot) const;

  model_routing::RouteSlot model_route_state() const { return session.model_route; }
  // The stored last activity strictly increases: +1 ns when now is not later.
  void bump_last_activity() const;

  void note_provider_attempt_start(std::uint64_t attempt_number) const;
  void note_provider_chunk(bool first) const;
  void note_substantive_progress() const;
  void note_tool_phase() const;
  // Into the liveness record, and into the job snapshot sink when the runner has one.
  void publish_retry_wait_snapshot(core::SnapshotRetryWait wait) const;
  void clear_retry_wait() const;

  // The time an outcome is decided at: the runner's clock (replaceable in tests).
  base::Timestamp turn_outcome_decision_time() const { return utc_now(); }
  std::optional<std::string> subagent_handle() const { return identity.subagent_handle; }

 private:
  base::Timestamp utc_now() const;
};

// Holds a turn's liveness record; dropping it clears the turn's identity, first-attempt time
// and retry wait and sets the phase to idle. Never blocks beyond the record's short lock.
class ProviderStreamLivenessTurnGuard {
 public:
  explicit ProviderStreamLivenessTurnGuard(provider_health::LivenessSlot slot) : slot_(std::move(slot)) {}
  ProviderStreamLivenessTurnGuard(const ProviderStreamLivenessTurnGuard&) = delete;
  ProviderStreamLivenessTurnGuard& operator=(const ProviderStreamLivenessTurnGuard&) = delete;
  ~ProviderStreamLivenessTurnGuard();

 private:
  provider_health::LivenessSlot slot_;
};

}  // namespace ow::daemon::turn_runner
