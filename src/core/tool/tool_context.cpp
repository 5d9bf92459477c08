#include "core/tool/tool_context.hpp"

namespace ow::core {

ToolContext::ToolContext(std::filesystem::path session_root, SessionShellEnv environment,
                         std::shared_ptr<JobManager> job_manager, std::string session_id, std::string agent_id)
    : project_root(session_root),
      working_dir(session_root),
      session_root(std::move(session_root)),
      environment(std::move(environment)),
      job_manager(std::move(job_manager)),
      session_id(std::move(session_id)),
      agent_id(std::move(agent_id)) {}

}  // namespace ow::core
