// The gates a prepared request passes before any byte of it is sent: the native occupancy gate
// (a history holding provider-native context must be measured, or converted once a request
// went out unmeasured), the instructions limit of the Codex dialect, and the doom guard that
// refuses a request its model cannot take. A gate that stops the request publishes its error
// as model_error and ends the turn with the model error result.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "config/provider.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/message/message.hpp"
#include "daemon/agent_loop/stream_consumer/stream_start.hpp"
#include "daemon/agent_loop/stream_retry_state.hpp"
#include "daemon/agent_loop/turn_loop/iteration_phases.hpp"
#include "daemon/turn_runner/runner_attempt.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "providers/provider.hpp"
#include "rt/task.hpp"

namespace ow::daemon::agent_loop {

inline constexpr std::uint64_t kInstructionsCharLimit = 1048576;

// Where the active native boundary's measurement stands.
struct NativeOccupancy {
  enum class Kind : std::uint8_t { unmeasured, needs_portable_conversion, measured };
  Kind kind = Kind::unmeasured;
  core::CompactionId boundary_id;
};
// Absent when no native boundary is the last barrier of the history.
std::optional<NativeOccupancy> native_occupancy(std::span<const core::Message> messages);

// SHA-256 (lowercase hex) of {"model", "system_prompt", "exposure_plan", "boundary_id"}.
std::expected<std::string, std::string> turn_request_fingerprint(const providers::TurnRequest& request,
                                                                  const core::CompactionId& boundary_id);

// The larger of window / 20 and 1024.
std::uint64_t input_safety_margin(std::uint64_t context_window);
// Window minus the output reservation (or the window without one) minus the safety margin;
// none when the window is unknown or 0, or the margin takes it all.
std::optional<std::uint64_t> effective_input_limit(std::optional<std::uint32_t> context_window,
                                                   std::optional<std::uint32_t> max_output_tokens);

// The request's history carries the forced progress_update reminder.
bool request_has_progress_reminder(const providers::TurnRequest& request);

// What the guards share with the attempt: the span records their failures.
struct GuardContext {
  turn_runner::TurnSpanRecord* span = nullptr;
  StreamRetryState* retry = nullptr;
  std::optional<config::ApiType> api_type;
  // The loop frame the doom guard's capacity recovery runs with; none: no recovery.
  TurnLoopFrame* frame = nullptr;
};

// Nothing: the request may go on.
rt::Task<std::optional<ProviderStreamStart>> run_native_occupancy_gate(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                                       const providers::TurnRequest* request,
                                                                       GuardContext context);
rt::Task<std::optional<ProviderStreamStart>> run_pre_send_doom_guard(
    std::shared_ptr<turn_runner::TurnRunner> runner, const providers::TurnRequest* request,
    const turn_runner::RequestCapacityEstimate* capacity, GuardContext context);

// The local context-too-large refusal of a request whose turn has spent its recovery
// compactions, naming how many ran.
core::ProviderError capacity_recovery_refusal(const turn_runner::TurnRunner& runner,
                                              const turn_runner::RequestCapacityEstimate& capacity,
                                              std::uint32_t attempts_used);

// The capacity recovery a stream-start or mid-stream context-too-large answer runs, through
// the session phases; a stream re-arm is judged on the calibrated estimate.
StreamCapacityRecovery stream_capacity_recovery(std::shared_ptr<turn_runner::TurnRunner> runner, TurnLoopFrame* frame,
                                                turn_runner::RequestCapacityEstimate capacity);

}  // namespace ow::daemon::agent_loop
