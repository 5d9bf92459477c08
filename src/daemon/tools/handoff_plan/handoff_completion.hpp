// What an approved hand-off does after its seal: the important-file flags of stale plans (and,
// when the hand-off activates a goal, of old goal files) are dropped, the approved plan becomes
// the session goal, and the session switches to the target facet. The first failure ends the
// completion; nothing done before it is undone.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error/tool_error.hpp"
#include "core/state/state_delta.hpp"
#include "rt/task.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::handoff_plan {

// "Read and implement fully the plan file {path}".
std::string handoff_goal_summary(const std::filesystem::path& plan);

// One unflag delta per included flag that names another plan file or, with `activate_goal`,
// a goal file; in flag order.
std::vector<core::StateDelta> stale_flag_deltas(const std::vector<std::pair<std::string, core::FlagMode>>& flags,
                                                std::string_view approved_plan_name, bool activate_goal);

rt::Task<std::expected<void, core::ToolError>> unflag_stale_plans_and_goals(std::shared_ptr<state::AppState> app,
                                                                            std::filesystem::path plan,
                                                                            std::string target_facet);

}  // namespace ow::daemon::handoff_plan
