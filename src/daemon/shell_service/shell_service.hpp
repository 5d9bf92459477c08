// The shell_service tool: the model's way to start, stop, restart and inspect the session's
// long-running shell services. It checks the input, builds what to launch (working
// directory, the cleaned session environment) and hands each action to the service manager.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/tool/tool.hpp"
#include "daemon/service_manager/service_manager.hpp"

namespace ow::daemon::shell_service {

inline constexpr std::string_view kToolName = "shell_service";
inline constexpr std::string_view kDefaultNotificationMatch = "agent-notification";

// Whether an environment entry may reach a service's bash: names that are empty or hold '=' or
// NUL, and values that hold NUL, never can; BASH_ENV, ENV and exported functions would run code
// before the command, so they are left out too.
bool is_dropped_env_name(std::string_view name);

// The status block of one service.
std::string status_block(const service_manager::ServiceStatus& status);

class ShellServiceTool final : public core::Tool {
 public:
  explicit ShellServiceTool(std::shared_ptr<service_manager::ShellServiceManager> manager)
      : manager_(std::move(manager)) {}

  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
  bool excluded_from_subagents() const override { return true; }
  bool is_self_managed_job_tool() const override { return true; }
  bool requires_exclusive_batch() const override { return true; }

 private:
  std::shared_ptr<service_manager::ShellServiceManager> manager_;
};

}  // namespace ow::daemon::shell_service
