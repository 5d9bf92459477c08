// Four small blocks of the configuration document: `agent_behavior` (the shell of the model's
// shell tool calls), `exec` (limits of non-interactive runs), `active_session` (the facets new
// sessions start in) and `notifications` (delivery of incoming notifications).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/record/decl.hpp"
#include "config/error.hpp"

namespace ow::config {

enum class ShellCommand : std::uint8_t { bash, powershell };
OW_RL_DECLARE(ShellCommand);

struct ShellConfig {
  ShellCommand command = ShellCommand::bash;
  std::optional<std::string> init_script;   // project-relative
  // Set by the loader when the init script came from a project layer. Never written.
  bool project_defined = false;
  friend bool operator==(const ShellConfig&, const ShellConfig&) = default;
};
OW_RL_DECLARE(ShellConfig);

struct AgentBehavior {
  ShellConfig shell;
  friend bool operator==(const AgentBehavior&, const AgentBehavior&) = default;
};
OW_RL_DECLARE(AgentBehavior);

struct ExecConfig {
  std::optional<std::uint64_t> max_turn_wall_secs;
  std::optional<std::uint64_t> provider_stream_idle_timeout_secs;
  friend bool operator==(const ExecConfig&, const ExecConfig&) = default;
};
OW_RL_DECLARE(ExecConfig);

struct SessionConfig {
  std::optional<std::string> default_facet;
  std::optional<std::string> default_exec_facet;
  friend bool operator==(const SessionConfig&, const SessionConfig&) = default;
};
OW_RL_DECLARE(SessionConfig);

struct NotificationsConfig {
  bool trigger_turn = false;               // reserved: kept and written, no effect
  std::vector<std::string> trigger_types;  // reserved
  bool auto_drain_notifications = true;
  friend bool operator==(const NotificationsConfig&, const NotificationsConfig&) = default;
};
OW_RL_DECLARE(NotificationsConfig);

// The load-time check of the exec block.
void validate_exec_config(const ExecConfig& exec, std::vector<ConfigDiagnostic>& out);

}  // namespace ow::config
