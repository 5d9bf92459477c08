// The shell behaviour of the shell tools from the configuration's `agent_behavior.shell` block:
// which bash runs the calls and which project script is sourced before the first one.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "config/effective_config.hpp"
#include "daemon/shell_process/screening.hpp"

namespace ow::daemon::tool_registry {

using shell_process::ShellBehavior;

struct ShellBehaviorError {
  struct UnsupportedCommand {
    friend bool operator==(const UnsupportedCommand&, const UnsupportedCommand&) = default;
  };
  struct InvalidInitScript {
    std::string path;
    std::string reason;
    friend bool operator==(const InvalidInitScript&, const InvalidInitScript&) = default;
  };
  std::variant<UnsupportedCommand, InvalidInitScript> v;
  std::string display() const;
  friend bool operator==(const ShellBehaviorError&, const ShellBehaviorError&) = default;
};

// The init script is copied as written; it is not checked here.
std::expected<ShellBehavior, ShellBehaviorError> from_config_with_bash_path(const config::Config& config,
                                                                            std::filesystem::path bash_path);
// The absolute path of the init script, which must name an existing file inside the project.
std::expected<std::optional<std::filesystem::path>, ShellBehaviorError> resolved_init_script(
    const ShellBehavior& behavior, const std::filesystem::path& project_path);
// For start-up, reload and exec: surfaces the exact error.
std::expected<void, ShellBehaviorError> validate_config_for_project(const config::Config& config,
                                                                    const std::filesystem::path& project_path);
// For the registry: never fails; a bad block logs a warning and gives the default behaviour.
ShellBehavior shell_behavior_from_config(const config::Config& config);

}  // namespace ow::daemon::tool_registry
