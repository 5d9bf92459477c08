// The `daemon` block of a configuration layer: the per-session daemon's settings and its
// nested blocks (logging, retry, language servers, web, TLS, discovery, system reminders, tool
// flow, file catalog, goal driver). Every key has a default, so a partial block reads as a
// complete value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"
#include "config/error.hpp"

namespace ow::config {

// How opinionated the daemon's guidance is; written and read as a bare integer.
enum class SpiceLevel : std::uint8_t { minimal = 0, standard = 1, full = 2 };
OW_RL_DECLARE(SpiceLevel);

enum class DaemonLogLevel : std::uint8_t { error, warn, info, debug, trace };
OW_RL_DECLARE(DaemonLogLevel);
std::string_view daemon_log_level_text(DaemonLogLevel level);

enum class CacheWarmingPolicy : std::uint8_t { always, when_waiting, never };
OW_RL_DECLARE(CacheWarmingPolicy);

inline constexpr std::uint64_t kMinLogRotationBytes = 1048576;

struct DaemonLoggingConfig {
  bool provider_autopsy = false;
  bool provider_request_diagnostics = false;
  bool persist_system_prompts = false;
  std::optional<std::uint64_t> rotation_max_bytes;   // 0, or at least kMinLogRotationBytes
  std::optional<std::uint32_t> rotation_keep;        // at least 1
  bool is_default() const { return *this == DaemonLoggingConfig{}; }
  friend bool operator==(const DaemonLoggingConfig&, const DaemonLoggingConfig&) = default;
};
OW_RL_DECLARE(DaemonLoggingConfig);

// Read in a raw form whose cap may be missing, then completed: every value is set.
struct RetryConfig {
  std::uint32_t max_retries = 20;
  std::uint64_t base_delay_ms = 5000;
  std::uint64_t max_computed_delay_ms = 300000;
  bool is_default() const { return *this == RetryConfig{}; }
  friend bool operator==(const RetryConfig&, const RetryConfig&) = default;
};
OW_RL_DECLARE(RetryConfig);

struct LspServerOverride {
  std::optional<std::string> command;
  std::optional<std::vector<std::string>> args;
  std::optional<std::map<std::string, boost::json::value>> settings;
  std::optional<bool> disabled;
  std::optional<std::string> language_id;
  std::optional<std::vector<std::string>> file_types;
  std::optional<std::vector<std::string>> root_markers;
  std::optional<boost::json::value> init_options;
  std::optional<bool> is_linter;
  // Set by the loader when the command or args came from a project layer. Never written.
  bool project_defined = false;
  friend bool operator==(const LspServerOverride&, const LspServerOverride&) = default;
};
OW_RL_DECLARE(LspServerOverride);

enum class LspProtocolTraceMode : std::uint8_t { off, messages, verbose };
OW_RL_DECLARE(LspProtocolTraceMode);

struct LspProtocolTraceConfig {
  LspProtocolTraceMode mode = LspProtocolTraceMode::off;
  std::vector<std::string> servers;
  bool is_default() const;
  friend bool operator==(const LspProtocolTraceConfig&, const LspProtocolTraceConfig&) = default;
};
OW_RL_DECLARE(LspProtocolTraceConfig);

struct LspConfig {
  bool enabled = true;
  std::map<std::string, LspServerOverride> servers;
  std::optional<std::uint64_t> idle_timeout_secs;
  LspProtocolTraceConfig protocol_trace;
  bool is_default() const;
  friend bool operator==(const LspConfig&, const LspConfig&) = default;
};
OW_RL_DECLARE(LspConfig);

struct WebConfig {
  std::optional<std::string> http_proxy;
  std::optional<std::string> https_proxy;
  bool web_fetch_disallow_http = false;
  friend bool operator==(const WebConfig&, const WebConfig&) = default;
};
OW_RL_DECLARE(WebConfig);

// Extra trusted certificate authorities for the daemon's outbound HTTPS. Only the path is
// carried here; reading the PEM file belongs to the transport.
struct TlsConfig {
  std::optional<std::filesystem::path> trust_store;
  friend bool operator==(const TlsConfig&, const TlsConfig&) = default;
};
OW_RL_DECLARE(TlsConfig);

struct DiscoveryConfig {
  std::vector<std::filesystem::path> extra_skills_dirs;
  std::vector<std::filesystem::path> extra_facets_dirs;
  std::vector<std::filesystem::path> extra_subagents_dirs;
  friend bool operator==(const DiscoveryConfig&, const DiscoveryConfig&) = default;
};
OW_RL_DECLARE(DiscoveryConfig);

struct SystemRemindersConfig {
  std::vector<std::string> disabled;
  bool is_enabled(std::string_view slug) const;
  friend bool operator==(const SystemRemindersConfig&, const SystemRemindersConfig&) = default;
};
OW_RL_DECLARE(SystemRemindersConfig);

struct SystemReminderDefinition {
  std::string_view slug;
  std::string_view display_name;
  std::string_view description;
  bool default_enabled = true;
};

bool is_valid_system_reminder_slug(std::string_view slug);
// The built-in reminder of that exact slug, if any.
const SystemReminderDefinition* system_reminder_definition(std::string_view slug);

struct ToolFlowConfig {
  std::vector<std::string> mcp_tools_deny;
  std::uint64_t max_timeout_seconds = 86400;
  std::uint64_t max_calls = 100;
  bool is_default() const;
  friend bool operator==(const ToolFlowConfig&, const ToolFlowConfig&) = default;
};
OW_RL_DECLARE(ToolFlowConfig);

struct FileCatalogConfig {
  std::uint64_t max_files = 250000;
  std::uint64_t max_duration_ms = 15000;
  bool exclude_generated = true;
  std::uint64_t cache_ttl_secs = 30;
  bool is_default() const { return *this == FileCatalogConfig{}; }
  friend bool operator==(const FileCatalogConfig&, const FileCatalogConfig&) = default;
};
OW_RL_DECLARE(FileCatalogConfig);

// The member defaults are those of a present block; an absent block is block_default(),
// which turns plan hand-off activation on.
struct GoalDriverConfig {
  bool plan_handoff_activate_goal = false;
  bool agent_goal_auto_accept = false;
  std::uint64_t max_continuations_per_goal = 50;
  std::uint64_t max_agent_resumes_per_goal = 3;
  static GoalDriverConfig block_default() { return {true, false, 50, 3}; }
  bool is_default() const { return *this == block_default(); }
  friend bool operator==(const GoalDriverConfig&, const GoalDriverConfig&) = default;
};
OW_RL_DECLARE(GoalDriverConfig);

inline constexpr std::uint64_t kMaxPluginHookQueueCapacity = 10000;
// The daemon's open HTTP connections at most, when `max_http_connections` is not set.
inline constexpr std::uint64_t kDefaultMaxHttpConnections = 512;

struct DaemonConfig {
  SpiceLevel spice_level = SpiceLevel::standard;
  DaemonLogLevel log_level = DaemonLogLevel::info;
  DaemonLoggingConfig logging;
  std::optional<WebConfig> web;
  std::optional<TlsConfig> tls;
  SystemRemindersConfig system_reminders;
  std::optional<std::uint32_t> max_tool_turns;
  std::optional<std::uint32_t> empty_stream_failover_threshold;
  std::optional<std::uint64_t> provider_stream_idle_timeout_secs;
  std::optional<std::uint64_t> provider_stream_entry_timeout_secs;
  std::optional<std::uint64_t> provider_stream_max_lifetime_secs;
  std::optional<std::uint64_t> subagent_stall_threshold_secs;
  std::optional<std::uint64_t> max_concurrent_subagents;
  std::optional<std::uint64_t> subagent_liveness_watchdog_interval_secs;
  std::optional<std::uint64_t> max_http_connections;   // absent: kDefaultMaxHttpConnections
  bool follow_symlinks_for_configs = true;
  bool send_session_header = true;
  RetryConfig retry;
  GoalDriverConfig goal_driver = GoalDriverConfig::block_default();
  LspConfig lsp;
  std::optional<std::uint32_t> compaction_max_retries;
  FileCatalogConfig file_catalog;
  bool disable_context_clear = false;
  bool scratch_space = true;
  std::vector<std::string> disabled_tools;
  ToolFlowConfig tool_flow;
  CacheWarmingPolicy cache_warming = CacheWarmingPolicy::when_waiting;
  bool cache_warming_refresh_limit_enabled = true;
  std::uint32_t cache_warming_max_refreshes = 3;
  std::uint32_t cache_warming_max_refreshes_subagent = 1;
  std::uint64_t plugin_hook_queue_capacity = 100;
  std::optional<DiscoveryConfig> discovery;

  // Clamps compaction retries and the tool-flow time-out; sorts and de-duplicates disabled tools.
  static DaemonConfig normalized(DaemonConfig block);
  friend bool operator==(const DaemonConfig&, const DaemonConfig&) = default;
};
OW_RL_DECLARE(DaemonConfig);

// The proxy URL rule: a set value must be an http or https URL with a host.
void validate_proxy_url(std::string_view path, const std::optional<std::string>& value,
                        std::vector<ConfigDiagnostic>& out);
// The effective checks of the daemon block, at "daemon." paths, in their order.
void validate_daemon_config(const DaemonConfig& daemon, std::vector<ConfigDiagnostic>& out);

}  // namespace ow::config
