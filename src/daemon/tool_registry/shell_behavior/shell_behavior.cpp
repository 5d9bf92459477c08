#include "daemon/tool_registry/shell_behavior/shell_behavior.hpp"

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "daemon/project_fs/project_fs.hpp"

namespace ow::daemon::tool_registry {

namespace {
constexpr std::string_view kShellBehaviorTarget = "ostrawind_daemon::tool_registry";
}

std::string ShellBehaviorError::display() const {
  if (std::holds_alternative<UnsupportedCommand>(v))
    return "agent_behavior.shell.command = \"powershell\" is not supported by this daemon; supported runtime "
           "command is \"bash\"";
  const auto& e = std::get<InvalidInitScript>(v);
  std::string out = "agent_behavior.shell.init_script must be a project-relative existing file inside project_path: ";
  out.append(e.path).append(" (").append(e.reason).append(")");
  return out;
}

std::expected<ShellBehavior, ShellBehaviorError> from_config_with_bash_path(const config::Config& config,
                                                                            std::filesystem::path bash_path) {
  ShellBehavior behavior;
  behavior.bash_path = std::move(bash_path);
  if (!config.agent_behavior) return behavior;
  const config::ShellConfig& shell = config.agent_behavior->shell;
  if (shell.command == config::ShellCommand::powershell)
    return std::unexpected(ShellBehaviorError{ShellBehaviorError::UnsupportedCommand{}});
  behavior.init_script = shell.init_script;
  return behavior;
}

std::expected<std::optional<std::filesystem::path>, ShellBehaviorError> resolved_init_script(
    const ShellBehavior& behavior, const std::filesystem::path& project_path) {
  if (!behavior.init_script) return std::optional<std::filesystem::path>();
  auto resolved = project_fs::resolve_existing_relative_path(project_path, *behavior.init_script);
  if (!resolved)
    return std::unexpected(
        ShellBehaviorError{ShellBehaviorError::InvalidInitScript{*behavior.init_script, resolved.error().display()}});
  return std::optional<std::filesystem::path>(std::move(*resolved));
}

std::expected<void, ShellBehaviorError> validate_config_for_project(const config::Config& config,
                                                                    const std::filesystem::path& project_path) {
  auto behavior = OW_TRY(from_config_with_bash_path(config, shell_process::resolve_bash_path_from_process_env()));
  OW_TRY(resolved_init_script(behavior, project_path));
  return {};
}

ShellBehavior shell_behavior_from_config(const config::Config& config) {
  auto behavior = from_config_with_bash_path(config, shell_process::resolve_bash_path_from_process_env());
  if (behavior) return std::move(*behavior);
  OW_LOG_WARN(kShellBehaviorTarget, "build_core_tool_registry: falling back to default shell behavior after invalid shell config",
              {"error", behavior.error().display()});
  return ShellBehavior::from_process_env();
}

}  // namespace ow::daemon::tool_registry
