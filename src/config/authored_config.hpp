// One configuration layer as a person writes it: the root record with its keys in their fixed
// order, and the small blocks that live at the root. Blocks owned by other parts of the schema
// join the record at their place in the order as they are built (see the markers below).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"
#include "config/daemon.hpp"
#include "config/global_blocks.hpp"
#include "config/integrations.hpp"
#include "config/mcp_server.hpp"
#include "config/model.hpp"
#include "config/model_groups.hpp"
#include "config/permission_matcher.hpp"
#include "config/permissions_settings.hpp"
#include "config/provider.hpp"
#include "config/session_blocks.hpp"
#include "config/tui.hpp"

namespace ow::config {

// The legacy per-class default model names; read, never written.
struct ModelClassDefaults {
  std::optional<std::string> full;
  std::optional<std::string> mini;
  std::optional<std::string> nano;
  friend bool operator==(const ModelClassDefaults&, const ModelClassDefaults&) = default;
};
OW_RL_DECLARE(ModelClassDefaults);

struct AuthoredAutonomousPermissionMatcherConfig {
  std::optional<std::string> classifier_model;
  std::optional<std::string> classifier_rules;
  std::uint32_t max_consecutive_denials = 3;
  friend bool operator==(const AuthoredAutonomousPermissionMatcherConfig&,
                         const AuthoredAutonomousPermissionMatcherConfig&) = default;
};
OW_RL_DECLARE(AuthoredAutonomousPermissionMatcherConfig);

// The global-only `data` block.
struct DataConfig {
  std::optional<bool> automatic_crash_reporting;
  friend bool operator==(const DataConfig&, const DataConfig&) = default;
};
OW_RL_DECLARE(DataConfig);

// A `facets` or `subagents` entry: where its definition comes from.
struct PromptDefinitionConfig {
  std::string source;   // a project-relative path or a shipped ostrawind:// reference
  friend bool operator==(const PromptDefinitionConfig&, const PromptDefinitionConfig&) = default;
};
OW_RL_DECLARE(PromptDefinitionConfig);

struct AuthoredConfig {
  static constexpr std::uint8_t kCurrentVersion = 4;

  std::uint8_t version = kCurrentVersion;
  std::optional<bool> config_command_substitution;
  ModelClassDefaults defaults;
  std::vector<std::string> legacy_tier_roots;   // a set: sorted, no repeats
  AuthoredModelGroups modelgroups;
  rl::ordered_map<std::string, AuthoredProviderInstance> providers;
  rl::ordered_map<std::string, AuthoredModelOverride> models;
  std::optional<SessionConfig> active_session;
  std::optional<AgentBehavior> agent_behavior;
  std::optional<PermissionSettingsConfig> permissions;
  std::optional<NotificationsConfig> notifications;
  std::optional<PermissionMatcherKind> default_permission_matcher;
  std::optional<AuthoredAutonomousPermissionMatcherConfig> autonomous_permission_matcher;
  std::map<std::string, boost::json::value> plugins;
  std::map<std::string, McpServerConfig> mcp_servers;
  std::optional<DaemonConfig> daemon;
  std::optional<IntegrationsConfig> integrations;
  std::map<std::string, PromptDefinitionConfig> facets;
  std::map<std::string, PromptDefinitionConfig> subagents;
  std::optional<TuiConfig> tui;
  std::optional<ExecConfig> exec;
  std::optional<DataConfig> data;
  std::optional<UpdatesConfig> updates;
  std::optional<TelemetryConfig> telemetry;
  std::optional<PluginTrustConfig> plugin_trust;
  friend bool operator==(const AuthoredConfig&, const AuthoredConfig&) = default;
};
OW_RL_DECLARE(AuthoredConfig);

// Nothing for a valid MCP server or auth key name, else one message with `label` as subject.
std::optional<std::string> validate_config_entry_name(std::string_view name, std::string_view label);

}  // namespace ow::config
