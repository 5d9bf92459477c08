// What the resume rebuilds once the model is settled: the capability downgrade, the MCP
// placeholders, the tool registry, the model-group degradation record and the permission
// evaluator. One narrow interface per subsystem; each in-memory form records what it was asked
// and answers as configured until the owning subsystem supplies the production form.
#pragma once

#include <atomic>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"
#include "core/options/resolved_selection.hpp"
#include "core/state/durable_state.hpp"
#include "core/tool/tool_filters.hpp"
#include "core/tool/tool_loading.hpp"
#include "core/wire/permission_monitor.hpp"
#include "daemon/history_callers/history_callers.hpp"

namespace ow::daemon::session_resume {

// ---- Provider capabilities ----
struct CapabilityDowngradeReport {
  std::string model;
  core::ToolLoading requested = core::ToolLoading::NativeDeferred;
  core::ToolLoading applied = core::ToolLoading::Eager;
  friend bool operator==(const CapabilityDowngradeReport&, const CapabilityDowngradeReport&) = default;
};

class CapabilityDowngrade {
 public:
  virtual ~CapabilityDowngrade() = default;
  // Downgrades what the selected model cannot use; the report when something was downgraded.
  virtual std::optional<CapabilityDowngradeReport> apply_capability_downgrade(
      const core::ResolvedSelectionV1& selection) = 0;
  // Tells clients that the tool exposure changed discontinuously.
  virtual void arm_exposure_discontinuity(const CapabilityDowngradeReport& report) = 0;
};

// Native-deferred loading is requested; models outside `native_deferred_models` are downgraded.
class InMemoryCapabilityDowngrade final : public CapabilityDowngrade {
 public:
  core::ToolLoading requested = core::ToolLoading::NativeDeferred;
  std::set<std::string, std::less<>> native_deferred_models;
  std::vector<CapabilityDowngradeReport> armed;
  std::optional<CapabilityDowngradeReport> apply_capability_downgrade(
      const core::ResolvedSelectionV1& selection) override;
  void arm_exposure_discontinuity(const CapabilityDowngradeReport& report) override { armed.push_back(report); }
};

// ---- MCP placeholders ----
enum class McpHandleState { disconnected, disabled };

// A configured server's handle before the MCP supervisor connects it.
struct McpServerHandle {
  std::string server;
  McpHandleState state = McpHandleState::disconnected;
  std::shared_ptr<const std::atomic<bool>> shutdown;   // turns true when the daemon shuts down
};
using McpHandles = std::map<std::string, std::shared_ptr<McpServerHandle>>;

class McpPlaceholders {
 public:
  virtual ~McpPlaceholders() = default;
  // The configured MCP server names, in configuration order.
  virtual std::vector<std::string> configured_mcp_servers() const = 0;
  // Whether a server without a recorded enable or disable switch starts enabled.
  virtual bool enabled_by_default(const std::string& server) const {
    (void)server;
    return true;
  }
  // A flag that turns true when the daemon's shutdown begins.
  virtual std::shared_ptr<const std::atomic<bool>> spawn_shutdown_bool_bridge() = 0;
  // Disconnected when enabled, disabled when not.
  virtual std::shared_ptr<McpServerHandle> mcp_placeholder_for_session_with_enabled(
      const std::string& server, bool enabled, std::shared_ptr<const std::atomic<bool>> shutdown) = 0;
  virtual void publish_mcp_handles(McpHandles handles) = 0;
  // The recorded enable/disable choices: the next choice number is at least `floor`, and each
  // server's latest recorded number is `latest`.
  virtual void seed_mcp_choices(std::uint64_t floor, const std::map<std::string, std::uint64_t>& latest) {
    (void)floor;
    (void)latest;
  }
};

class InMemoryMcpPlaceholders final : public McpPlaceholders {
 public:
  std::vector<std::string> servers;
  std::shared_ptr<std::atomic<bool>> shutdown_flag = std::make_shared<std::atomic<bool>>(false);
  std::optional<McpHandles> published;
  std::vector<std::string> configured_mcp_servers() const override { return servers; }
  std::shared_ptr<const std::atomic<bool>> spawn_shutdown_bool_bridge() override { return shutdown_flag; }
  std::shared_ptr<McpServerHandle> mcp_placeholder_for_session_with_enabled(
      const std::string& server, bool enabled, std::shared_ptr<const std::atomic<bool>> shutdown) override;
  void publish_mcp_handles(McpHandles handles) override { published = std::move(handles); }
};

// ---- Tool registry ----
struct ToolRegistryBuild {
  core::ToolMap registry;
  std::vector<std::string> extensions;   // the extensions that contributed tools
};

class ToolRegistryServices {
 public:
  virtual ~ToolRegistryServices() = default;
  // The selection's model, or the session state's model override.
  virtual std::string effective_registry_model(const core::ResolvedSelectionV1& selection,
                                               const core::DurableSessionState& state) const = 0;
  // Built with the published plugin registrations, the configuration and the turn-independent
  // tool context the production form holds.
  virtual ToolRegistryBuild build_tool_registry_with_extensions_report(const std::string& model,
                                                                       const std::string& active_facet,
                                                                       const core::DurableSessionState& state,
                                                                       const McpHandles& mcp) = 0;
  // Removes the tools the configuration disables.
  virtual void remove_disabled_tools(core::ToolMap& registry) const = 0;
  virtual void publish_plugin_registries_direction_aware(const core::ToolMap& registry) = 0;
  // Records the registry's MCP tool names in the facet registry and publishes it.
  virtual void set_mcp_tool_names(std::vector<std::string> names) = 0;
  // Warns about every tool a facet declares that the registry lacks.
  virtual void warn_unresolved_facet_tools(const core::ToolMap& registry) const = 0;
};

class InMemoryToolRegistryServices final : public ToolRegistryServices {
 public:
  std::vector<std::string> builtin_tools;   // registered under these names, without implementations
  core::ToolExposureConfig exposure;        // its disabled_tools play the configuration
  std::map<std::string, std::vector<std::string>> facet_tools;   // facet -> declared tools
  // What was asked, in call order.
  std::vector<std::string> calls;
  std::optional<std::string> built_for;
  std::vector<std::string> published_tools;
  std::optional<std::vector<std::string>> mcp_tool_names;

  std::string effective_registry_model(const core::ResolvedSelectionV1& selection,
                                       const core::DurableSessionState& state) const override;
  ToolRegistryBuild build_tool_registry_with_extensions_report(const std::string& model,
                                                               const std::string& active_facet,
                                                               const core::DurableSessionState& state,
                                                               const McpHandles& mcp) override;
  void remove_disabled_tools(core::ToolMap& registry) const override;
  void publish_plugin_registries_direction_aware(const core::ToolMap& registry) override;
  void set_mcp_tool_names(std::vector<std::string> names) override;
  void warn_unresolved_facet_tools(const core::ToolMap& registry) const override;
};

// ---- Model routing ----
struct DegradedModelGroup {
  std::string group;
  std::vector<std::string> skipped;   // members the route passes over
  friend bool operator==(const DegradedModelGroup&, const DegradedModelGroup&) = default;
};

inline constexpr std::string_view kModelGroupsDegradedKey = "builtin.model_groups.degraded";

class ModelGroupRouting {
 public:
  virtual ~ModelGroupRouting() = default;
  virtual std::vector<DegradedModelGroup> degraded_model_groups() const = 0;
  // None when `previous` (the scratch value) already records `groups`.
  virtual std::optional<history_callers::ModelGroupDegradationTransition> plan_model_group_degradation_transition(
      const std::vector<DegradedModelGroup>& groups, const std::optional<rl::Json>& previous) const = 0;
};

// Stores the sorted group names; a reminder names the groups that newly degraded or recovered.
class InMemoryModelGroupRouting final : public ModelGroupRouting {
 public:
  std::vector<DegradedModelGroup> degraded;
  std::vector<DegradedModelGroup> degraded_model_groups() const override { return degraded; }
  std::optional<history_callers::ModelGroupDegradationTransition> plan_model_group_degradation_transition(
      const std::vector<DegradedModelGroup>& groups, const std::optional<rl::Json>& previous) const override;
};

// Logs each degraded group: "model group route is degraded".
void warn_model_group_degradation(const std::vector<DegradedModelGroup>& groups);

// ---- Permissions ----
struct PublishedPermissionState {
  std::shared_ptr<const core::PermissionEvaluator> evaluator;
  std::optional<core::PermissionMonitor> monitor;
};

class PermissionRebuild {
 public:
  virtual ~PermissionRebuild() = default;
  // Compiles the permission store's current snapshot; the store error's text on failure.
  virtual std::expected<PublishedPermissionState, std::string> published_state() const = 0;
  // Installs the evaluator and monitor view in the shared state's permission handles.
  virtual void publish_permission_state(PublishedPermissionState state) = 0;
};

class InMemoryPermissionRebuild final : public PermissionRebuild {
 public:
  std::optional<std::string> store_error;
  std::set<std::string, std::less<>> denied;   // the compiled rules deny these tool names
  std::shared_ptr<const core::PermissionEvaluator> current;   // the published evaluator
  int publications = 0;
  std::expected<PublishedPermissionState, std::string> published_state() const override;
  void publish_permission_state(PublishedPermissionState state) override;
};

}  // namespace ow::daemon::session_resume
