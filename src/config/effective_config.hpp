// The configuration every process uses: the plain resolved record (Config) and the effective
// configuration around it (diagnostics, class facts, cache warming, tier defaults, published
// model-group routes). Blocks of the schema that are carried over unchanged join Config as
// they are built.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"
#include "config/authored_config.hpp"
#include "config/error.hpp"
#include "config/model.hpp"
#include "config/permission_matcher.hpp"
#include "config/provider.hpp"
#include "core/options/model_selection.hpp"
#include "core/options/request_option_assignments.hpp"

namespace ow::config {

struct Config {
  std::string default_model;   // empty when no full-tier model was chosen
  std::optional<std::string> default_small_model;
  std::optional<std::string> default_nano_model;
  std::optional<core::ReasoningEffort> default_reasoning_effort;
  std::optional<core::ReasoningEffort> default_small_reasoning_effort;
  std::optional<core::ReasoningEffort> default_nano_reasoning_effort;
  core::RequestOptionAssignmentMap default_request_option_assignments;
  core::RequestOptionAssignmentMap default_small_request_option_assignments;
  core::RequestOptionAssignmentMap default_nano_request_option_assignments;
  bool automatic_crash_reporting = true;
  ResolvedUpdatesConfig updates;
  std::optional<PluginTrustConfig> plugin_trust;
  rl::ordered_map<std::string, ModelConfig> models;
  std::vector<ProviderConfig> providers;
  std::optional<SessionConfig> active_session;
  std::optional<AgentBehavior> agent_behavior;
  std::optional<PermissionSettingsConfig> permissions;
  std::optional<NotificationsConfig> notifications;
  std::optional<PermissionMatcherKind> default_permission_matcher;
  std::optional<AutonomousPermissionMatcherConfig> autonomous_permission_matcher;
  std::map<std::string, boost::json::value> plugins;
  std::map<std::string, McpServerConfig> mcp_servers;
  std::optional<DaemonConfig> daemon;
  std::optional<IntegrationsConfig> integrations;
  std::map<std::string, PromptDefinitionConfig> facets;
  std::map<std::string, PromptDefinitionConfig> subagents;
  std::optional<TuiConfig> tui;
  std::optional<ExecConfig> exec;
  std::optional<DataConfig> data;   // carried, not written: its flag is automatic_crash_reporting

  // Defined in effective_config.cpp, so that a file copying or comparing configurations
  // does not instantiate these again.
  Config() = default;
  Config(const Config&);
  Config(Config&&) noexcept;
  Config& operator=(const Config&);
  Config& operator=(Config&&) noexcept;
  ~Config();

  const ProviderConfig* provider(std::string_view name) const;
  // `daemon.send_session_header`; on without a daemon block.
  bool send_session_header() const { return !daemon || daemon->send_session_header; }
  friend bool operator==(const Config&, const Config&);
};
OW_RL_DECLARE(Config);

// How a tier's model was chosen.
enum class TierSource : std::uint8_t { none, explicit_choice, inferred, unresolved };

struct TierDefault {
  std::optional<std::string> model;   // an effective model key
  std::optional<core::ReasoningEffort> effort;
  core::RequestOptionAssignmentMap options;
  TierSource source = TierSource::none;
  friend bool operator==(const TierDefault&, const TierDefault&) = default;
};

struct SkippedSelector {
  std::string selector;
  bool waits_for_dynamic_catalog = false;
  friend bool operator==(const SkippedSelector&, const SkippedSelector&) = default;
};

struct EffectiveConfig {
  Config config;
  std::vector<ConfigDiagnostic> diagnostics;
  rl::ordered_map<std::string, EffectiveModelClass> model_classes;
  std::map<std::string, CacheWarmingInterval> cache_warming;
  TierDefault full;
  TierDefault mini;
  TierDefault nano;
  rl::ordered_map<core::ModelGroupName, core::ResolvedRouteV1> model_group_routes;
  std::vector<std::pair<core::ModelGroupName, std::vector<SkippedSelector>>> skipped_selectors;
  bool authored_model_group_unavailable = false;   // an authored group has no available leaves
  std::optional<EffectiveTelemetryConfig> telemetry;   // absent: no trace export

  // Defined in effective_config.cpp, so that a file copying configurations does not instantiate
  // these again.
  EffectiveConfig() = default;
  EffectiveConfig(const EffectiveConfig&);
  EffectiveConfig(EffectiveConfig&&) noexcept;
  EffectiveConfig& operator=(const EffectiveConfig&);
  EffectiveConfig& operator=(EffectiveConfig&&) noexcept;
  ~EffectiveConfig();

  // The interval in seconds when the model's cache warming is enabled.
  std::optional<std::uint32_t> cache_warming_interval_for(std::string_view model) const;
  bool provider_is_dynamic(std::string_view name) const;
};

}  // namespace ow::config

namespace ow::config {

// The written form of one model in the resolved configuration (its key is the map key around
// it, so the name is not repeated; the tool-name prefix and the Copilot selection stay out).
struct ModelConfigOnDisk {
  std::string provider_name;
  ModelVariant variant = ModelVariant::other;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint32_t> max_output_tokens_per_turn;
  std::vector<std::string> stop_sequences;
  std::string provider;
  std::optional<ModelReasoningCapability> reasoning;
  std::optional<std::string> edit_format;
  std::optional<std::uint32_t> context_window;
  std::optional<float> compaction_threshold;
  CompactionStrategy compaction_strategy = CompactionStrategy::local;
  core::ToolLoading tool_loading = core::ToolLoading::Eager;
  bool supports_vision = false;
  bool forced_tool_choice_supported = true;
  std::uint32_t max_tool_batch_size = 8;
  core::RequestOptionAssignmentMap request_option_defaults;
  std::optional<std::string> inherits;
  bool flaky_model_containment = false;
  static ModelConfigOnDisk from_model(const ModelConfig& m);
  friend bool operator==(const ModelConfigOnDisk&, const ModelConfigOnDisk&) = default;
};
OW_RL_DECLARE(ModelConfigOnDisk);

}  // namespace ow::config
