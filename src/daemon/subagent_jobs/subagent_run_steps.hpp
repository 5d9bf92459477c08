// Shared by the files of one sub-agent job's run: the steps run() takes from the other files.
// Not for use outside src/daemon/subagent_jobs.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids/uuid_ids.hpp"
#include "core/message/message.hpp"
#include "core/tool/tool_output.hpp"
#include "daemon/agent_loop/turn_result.hpp"
#include "daemon/subagent_jobs/subagent_run.hpp"
#include "daemon/turn_runner/subagent_runtime_context.hpp"
#include "rt/task.hpp"

namespace ow::providers {
class Provider;
}
namespace ow::daemon::state {
class AppState;
}
namespace ow::daemon::jobs {
class JobRegistry;
}
namespace ow::daemon::turn_runner {
struct TurnRunner;
}

namespace ow::daemon::subagent::run_detail {

inline constexpr std::string_view kTarget = "ostrawind_daemon::subagent_runner::run";

// subagent_run_steps.cpp: what the run does before and after its turn without waiting.
// The sub-agent's tools brought in line with what the session allows as it starts (steps 3
// and 4), then its own facet and runtime context over them, which a nested `subagent` tool
// gets as its caller.
void refresh_run_tools(SubagentRunArgs& args, const state::AppState& app);
std::shared_ptr<turn_runner::SubagentRuntimeContext> own_runtime_context(SubagentRunArgs& args);
std::vector<core::Message> seed_list(const SubagentRunArgs& args, core::Message task);
std::shared_ptr<turn_runner::TurnRunner> build_runner(const SubagentRunArgs& args,
                                                      std::shared_ptr<providers::Provider> provider,
                                                      const core::PromptId& prompt_id,
                                                      std::shared_ptr<turn_runner::SubagentRuntimeContext> context,
                                                      const std::filesystem::path& log_path);
// The tool result the job holds once the turn has ended, with the exit report the registry
// keeps for it.
core::ToolOutput run_outcome(const SubagentRunArgs& args, const std::string& session_text,
                             const std::shared_ptr<turn_runner::TurnRunner>& runner,
                             const agent_loop::TurnResult& result, const std::shared_ptr<jobs::JobRegistry>& registry);

// subagent_prompt_refresh.cpp, apart since it needs none of the session's state.
rt::Task<std::expected<std::string, std::string>> refresh_prompt(const SubagentRunArgs& args);

}  // namespace ow::daemon::subagent::run_detail
