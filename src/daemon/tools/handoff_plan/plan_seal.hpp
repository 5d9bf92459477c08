// Sealing an approved plan: the plan file is granted to the session (its allowed paths and a
// file_read grant, both kept whatever follows), then the seal record with the plan directory's
// snapshot is appended under the history write lock, and only then does the in-memory epoch
// become approved. A failed append is rolled back; when even that fails, memory is reconciled
// from what is durable, or the seal reports that it could not be.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/error/tool_error.hpp"
#include "core/message/message.hpp"
#include "daemon/tools/handoff_plan/plan_guard.hpp"
#include "rt/task.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::handoff_plan {

inline constexpr std::string_view kPlanHandoffTarget = "ostrawind_daemon::tools::handoff_plan";
inline constexpr std::string_view kPreflightRefusal =
    "plan epoch seal preflight could not verify durable seal state; refusing to append";

std::expected<void, core::ToolError> grant_plan_file_for_session(const state::AppState& app,
                                                                 const std::filesystem::path& plan);
std::expected<void, core::ToolError> grant_plan_file_read_permission(const state::AppState& app,
                                                                     const std::filesystem::path& plan);
std::expected<void, core::ToolError> grant_goal_file_for_session(const state::AppState& app,
                                                                 const std::filesystem::path& goal_file);

// What the durable history says the seal should do.
struct PreflightOutcome {
  struct Append {};
  struct AlreadySealed {};   // the durable epoch is approved for this very path
  struct Refuse {
    std::string error;   // "{kPreflightRefusal} ({cause})"
  };
  std::variant<Append, AlreadySealed, Refuse> v;
};
// `durable` is the loaded history or the text of why it could not be loaded.
PreflightOutcome seal_preflight(const std::expected<std::vector<core::Message>, std::string>& durable,
                                const std::filesystem::path& plan);

rt::Task<std::expected<void, core::ToolError>> seal_plan_epoch(std::shared_ptr<state::AppState> app,
                                                               std::filesystem::path plan, PlanSnapshot snapshot);

}  // namespace ow::daemon::handoff_plan
