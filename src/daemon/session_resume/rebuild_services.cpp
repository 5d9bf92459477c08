#include "daemon/session_resume/rebuild_services.hpp"

#include <algorithm>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "daemon/services/permission_evaluator.hpp"

namespace ow::daemon::session_resume {

namespace {
constexpr std::string_view kRebuildServicesTarget = "ostrawind_daemon::session_resume";
}

std::optional<CapabilityDowngradeReport> InMemoryCapabilityDowngrade::apply_capability_downgrade(
    const core::ResolvedSelectionV1& selection) {
  if (requested != core::ToolLoading::NativeDeferred || native_deferred_models.contains(selection.model))
    return std::nullopt;
  OW_LOG_WARN(kRebuildServicesTarget, "apply_capability_downgrade: model does not support native-deferred loading; downgrading to eager",
              {"model", selection.model});
  return CapabilityDowngradeReport{selection.model, requested, core::ToolLoading::Eager};
}

std::shared_ptr<McpServerHandle> InMemoryMcpPlaceholders::mcp_placeholder_for_session_with_enabled(
    const std::string& server, bool enabled, std::shared_ptr<const std::atomic<bool>> shutdown) {
  return std::make_shared<McpServerHandle>(
      McpServerHandle{server, enabled ? McpHandleState::disconnected : McpHandleState::disabled, std::move(shutdown)});
}

std::string InMemoryToolRegistryServices::effective_registry_model(const core::ResolvedSelectionV1& selection,
                                                                   const core::DurableSessionState&) const {
  return selection.model;
}

ToolRegistryBuild InMemoryToolRegistryServices::build_tool_registry_with_extensions_report(
    const std::string& model, const std::string&, const core::DurableSessionState&, const McpHandles& mcp) {
  calls.push_back("build");
  built_for = model;
  ToolRegistryBuild out;
  for (const std::string& name : builtin_tools) out.registry.emplace(name, nullptr);
  for (const auto& [server, handle] : mcp) {
    if (handle->state == McpHandleState::disabled) continue;
    out.registry.emplace(fmt::format("mcp__{}__call", server), nullptr);
    out.extensions.push_back(server);
  }
  return out;
}

void InMemoryToolRegistryServices::remove_disabled_tools(core::ToolMap& registry) const {
  core::remove_disabled_tools(registry, exposure);
}

void InMemoryToolRegistryServices::publish_plugin_registries_direction_aware(const core::ToolMap& registry) {
  calls.push_back("publish_plugin_registries");
  published_tools.clear();
  for (const auto& entry : registry) published_tools.push_back(entry.first);
}

void InMemoryToolRegistryServices::set_mcp_tool_names(std::vector<std::string> names) {
  calls.push_back("set_mcp_tool_names");
  mcp_tool_names = std::move(names);
}

void InMemoryToolRegistryServices::warn_unresolved_facet_tools(const core::ToolMap& registry) const {
  for (const auto& [facet, tools] : facet_tools) {
    for (const std::string& tool : tools) {
      if (registry.contains(tool)) continue;
      OW_LOG_WARN(kRebuildServicesTarget,
                  "facet declares a tool that is not present in the tool registry; calls to it will fail (possible "
                  "typo in ostrawind.tools, or an extension/MCP tool that is not loaded)",
                  {"facet", facet}, {"tool", tool});
    }
  }
}

std::optional<history_callers::ModelGroupDegradationTransition>
InMemoryModelGroupRouting::plan_model_group_degradation_transition(const std::vector<DegradedModelGroup>& groups,
                                                                   const std::optional<rl::Json>& previous) const {
  std::vector<std::string> now;
  for (const auto& g : groups) now.push_back(g.group);
  std::sort(now.begin(), now.end());
  now.erase(std::unique(now.begin(), now.end()), now.end());
  std::vector<std::string> before;
  if (previous && previous->is_array()) {
    for (const auto& v : previous->as_array()) {
      if (v.is_string()) before.emplace_back(v.as_string());
    }
  }
  std::sort(before.begin(), before.end());
  if (now == before) return std::nullopt;
  boost::json::array value;
  for (const auto& name : now) value.emplace_back(name);
  history_callers::ModelGroupDegradationTransition out;
  out.delta.v = core::StateDelta::ScratchWrite{core::ScratchPad::session, std::string(kModelGroupsDegradedKey),
                                               rl::Json(std::move(value))};
  std::vector<std::string> changed;
  std::set_symmetric_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(changed));
  out.reminder_text = fmt::format("Model group routes changed; degraded now: [{}]; changed: [{}].",
                                  fmt::join(now, ", "), fmt::join(changed, ", "));
  return out;
}

void warn_model_group_degradation(const std::vector<DegradedModelGroup>& groups) {
  for (const auto& g : groups)
    OW_LOG_WARN(kRebuildServicesTarget, "model group route is degraded", {"group", g.group},
                {"skipped", fmt::format("{}", fmt::join(g.skipped, ","))});
}

std::expected<PublishedPermissionState, std::string> InMemoryPermissionRebuild::published_state() const {
  if (store_error) return std::unexpected(*store_error);
  return PublishedPermissionState{std::make_shared<services::InMemoryPermissionEvaluator>(denied), std::nullopt};
}

void InMemoryPermissionRebuild::publish_permission_state(PublishedPermissionState state) {
  current = std::move(state.evaluator);
  ++publications;
}

}  // namespace ow::daemon::session_resume
