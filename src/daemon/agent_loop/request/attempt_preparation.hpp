// Attempt preparation: turns the iteration's assembled request into the request the provider
// attempt sends, and commits to the durable history, before anything is sent, every reminder
// the request carries. A reminder the model sees has been persisted and announced before the
// request goes out; when persisting fails, nothing is sent.
//
// The request-overhead slot, the session state and the conversation are each locked alone,
// never two at once. The exposure claim is optimistic: a refused claim restarts the iteration.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "daemon/agent_loop/request/request_assembly.hpp"
#include "daemon/agent_loop/request/request_reminders.hpp"
#include "daemon/agent_loop/request/request_shaping.hpp"
#include "daemon/turn_runner/request_preparation.hpp"

namespace ow::daemon::agent_loop::request {

inline constexpr std::size_t kStreakCropLimit = 64;

// What preparation consults beyond the runner; the process's own by default.
struct AttemptPreparationServices {
  const GoalStateReminders* goals = nullptr;
  std::shared_ptr<const services::VirtualTree> virtual_tree;
};

// Continue with the request installed in runner->attempt; Restart when the exposure trace
// prefix changed under the shape; Return on a model error or a cancellation; an error when the
// exit-tool, progress-update or goal state reminder could not be persisted.
rt::Task<PhaseResult> shape_and_commit_request(std::shared_ptr<turn_runner::TurnRunner> runner, TurnLoopFrame* frame,
                                               turn_runner::RequestPreparationContext* preparation);
rt::Task<PhaseResult> shape_and_commit_request(std::shared_ptr<turn_runner::TurnRunner> runner, TurnLoopFrame* frame,
                                               turn_runner::RequestPreparationContext* preparation,
                                               AttemptPreparationServices services);

// The shaped request replaces the previous attempt's whole; the by-products are released.
void install_shaped_request(turn_runner::TurnRunner& runner, ShapedRequest shaped);

// The new checkpoint {a, b} when the checkpoint was observed unchanged, a ≥ x and exactly the
// c committed reminders were added to its history length; otherwise none.
using CapacityCheckpoint = std::pair<std::uint64_t, std::uint64_t>;
std::optional<CapacityCheckpoint> refreshed_capacity_recovery_watermark(std::optional<CapacityCheckpoint> checkpoint,
                                                                        std::optional<CapacityCheckpoint> observation,
                                                                        std::uint64_t progress, std::uint64_t history_length,
                                                                        std::uint64_t committed);

std::optional<std::string> scratch_space_path_for_template(const turn_runner::TurnRunner& runner);

// Before a request is sent: the attempt's expected cache prefix, and the generation it counts in.
void begin_provider_attempt_usage_scope(turn_runner::TurnRunner& runner, const providers::TurnRequest& request);
// After an attempt reported usage: a hit is recorded, and a miss on a prefix seen with a hit
// raises the runner's alert. Nothing once the session's cache state moved on.
void observe_provider_attempt(turn_runner::TurnRunner& runner, const usage::UsageSnapshot& usage);

// A forced_tool_call system reminder for "progress_update" in the request's history.
bool has_progress_reminder(const providers::TurnRequest& request);

// The forced reminders' bodies, `name` being the tool's display name.
std::string exit_tool_reminder_text(std::string_view name);
std::string progress_update_reminder_text(std::string_view name);
core::Message streak_crop_reminder(base::Timestamp now);

}  // namespace ow::daemon::agent_loop::request
