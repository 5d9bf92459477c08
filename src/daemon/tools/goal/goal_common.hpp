// What the goal tools share: the snapshot of the current goal, the texts of failed commits,
// the checks of the texts the model supplies and of a complete/block request against the goal's
// lifecycle, and the model-facing reasons an agent resume is refused.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/goal/goal.hpp"
#include "core/tool/tool_output.hpp"
#include "daemon/goal_service/goal_service.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::tools::goal {

inline constexpr std::size_t kGoalSummaryMaxChars = 3000;
inline constexpr std::string_view kGoalStateUnavailable = "goal state is unavailable";

core::ToolOutput text_error(std::string message);

// A copy of the session's goal, taken under the session state lock.
std::expected<std::optional<core::CurrentGoal>, core::ToolOutput> current_goal_snapshot(const state::AppState& app);

core::ToolOutput persistence_output(const goal_service::GoalServiceError& error);

// The trimmed summary; the length and control checks look at the text as given.
std::expected<std::string, core::ToolOutput> validate_goal_summary(std::string_view prefix, std::string_view tool_name,
                                                                   std::string_view summary);
std::expected<core::TerminalReason, core::ToolOutput> validate_terminal_reason(std::string_view prefix,
                                                                               std::string_view tool_name,
                                                                               std::string_view text,
                                                                               core::TerminalReasonKind kind);

// The goal moved to `target` with `reason`, or the refusal for its current lifecycle.
std::expected<core::CurrentGoal, core::ToolOutput> apply_goal_transition(const std::optional<core::CurrentGoal>& goal,
                                                                         std::string_view prefix,
                                                                         std::string_view tool_name,
                                                                         core::GoalLifecycleKnown target,
                                                                         core::TerminalReason reason);

// Why the agent cannot resume a goal of this lifecycle.
std::string_view resume_rejection_text(const core::GoalLifecycle& lifecycle);

// "operation not available in this context: {message}" as a tool failure.
core::ToolOutput unavailable_error(std::string message);

}  // namespace ow::daemon::tools::goal
