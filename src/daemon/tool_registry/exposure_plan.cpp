#include "daemon/tool_registry/exposure_plan.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "core/catalog/plugin.hpp"
#include "core/options/text_quote.hpp"
#include "core/tool/tool_output.hpp"
#include "daemon/tool_registry/registry.hpp"

namespace ow::daemon::tool_registry {

namespace {

constexpr std::string_view kGoalTools[] = {"propose_goal", "read_goal", "complete_goal", "block_goal", "resume_goal"};

template <class Range>
bool contains(const Range& range, std::string_view name) {
  return std::ranges::find(range, name) != std::ranges::end(range);
}

bool is_goal_tool(std::string_view name) { return contains(kGoalTools, name); }

bool denied(const core::PermissionEvaluator* permissions, std::string_view name) {
  return permissions && permissions->name_is_denied(name);
}

core::ToolCatalogEntry catalog_entry(const core::ToolDefinition& d) { return {d.name, d.description}; }

std::string_view loading_sentence(core::ToolLoading mode) {
  switch (mode) {
    case core::ToolLoading::Eager: return "Tools are loaded eagerly.";
    case core::ToolLoading::NativeDeferred: return "Tools use native deferred loading.";
    case core::ToolLoading::NoTools: return "No tools are exposed.";
  }
  return "";
}

}  // namespace

EffectiveToolLists effective_tool_lists(const FacetToolSelection& facet, std::span<const std::string> extra_allowed,
                                        std::span<const std::string> extra_undeferred) {
  EffectiveToolLists out{facet.tools, facet.undeferred_tools};
  for (const std::string& name : extra_allowed)
    if (!contains(out.allowed, name)) out.allowed.push_back(name);
  for (const std::string& name : extra_undeferred)
    if (!contains(out.undeferred, name)) out.undeferred.push_back(name);
  return out;
}

std::vector<std::string> normalize_read_tools(std::span<const std::string> names, const ToolDefinitionMap& definitions) {
  std::vector<std::string> out;
  out.reserve(names.size());
  std::unordered_set<std::string_view> seen;
  for (const std::string& name : names) {
    std::string_view chosen = name;
    if (!definitions.contains(name)) {
      if (name == "file_read" && definitions.contains("file_read_hashline")) chosen = "file_read_hashline";
      else if (name == "file_read_hashline" && definitions.contains("file_read")) chosen = "file_read";
    }
    if (seen.insert(chosen).second) out.emplace_back(chosen);
  }
  return out;
}

core::ToolExposurePlan build_exposure_plan(const ExposurePlanInputs& in) {
  core::ToolExposurePlan plan;
  plan.provider_capability_mode = in.model_tool_loading;
  plan.discontinuity_trace = in.trace;
  const std::vector<std::string> always_present = core::always_present_tools(in.config);
  EffectiveToolLists lists = effective_tool_lists(in.facet, in.extra_allowed, in.extra_undeferred);
  const std::vector<std::string> allowed = normalize_read_tools(lists.allowed, in.definitions);
  std::vector<std::string> undeferred = normalize_read_tools(lists.undeferred, in.definitions);
  for (std::string_view goal : kGoalTools)
    if (contains(allowed, goal) && !contains(undeferred, goal)) undeferred.emplace_back(goal);

  for (const std::string& name : allowed) {
    if (!in.definitions.contains(name) && !facet_tool_resolves(name, in.definitions)) plan.unresolved_names.push_back(name);
  }
  if (in.model_tool_loading == core::ToolLoading::NoTools) {
    plan.hidden = allowed;
    return plan;
  }
  const bool deferred_mode = in.model_tool_loading == core::ToolLoading::NativeDeferred;
  // Each name comes from the allowed list, so its membership test is given: the rules see that
  // name alone as the allowed list, which keeps the plan linear in the number of tools.
  core::ExposureInputs exposure{{}, undeferred, always_present, &in.revealed, in.permissions, in.model_tool_loading};
  std::unordered_set<std::string_view> in_full_schema;
  auto to_full = [&](const core::ToolDefinition& d) {
    plan.full_schema.push_back(d);
    in_full_schema.insert(d.name);
  };
  auto to_revealed_or_catalog = [&](const core::ToolDefinition& d) {
    if (in.revealed.contains(d.name) && !in_full_schema.contains(d.name)) plan.revealed.push_back(d);
    else plan.deferred_catalog.push_back(catalog_entry(d));
  };
  for (const std::string& name : allowed) {
    const auto it = in.definitions.find(name);
    if (it == in.definitions.end()) continue;
    const core::ToolDefinition& d = it->second;
    exposure.effective = std::span<const std::string>(&name, 1);
    const bool is_plugin = core::parse_plugin_tool_name(name).has_value();
    const bool is_mcp = name.starts_with("mcp__");
    if ((is_plugin || is_mcp) && denied(in.permissions, name)) {
      plan.hidden.push_back(name);
      continue;
    }
    if ((is_plugin || is_mcp) && deferred_mode) {
      // Extension tools stay in the catalog under deferred loading, un-deferred or not.
      to_revealed_or_catalog(d);
      continue;
    }
    if (core::is_exposed(name, exposure)) {
      if (!deferred_mode || contains(undeferred, name) || contains(always_present, name)) to_full(d);
      else if (in.revealed.contains(name) && !in_full_schema.contains(name)) plan.revealed.push_back(d);
    } else if (core::is_in_catalog(name, exposure)) {
      plan.deferred_catalog.push_back(catalog_entry(d));
    } else {
      plan.hidden.push_back(name);
    }
  }
  return plan;
}

std::string reminder_text(const core::ExposurePlanDiscontinuityTrace& trace, core::ToolLoading mode,
                          std::string_view tool_name_prefix) {
  using T = core::ExposurePlanDiscontinuityTrace;
  return std::visit(
      [&](const auto& t) -> std::string {
        using V = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<V, T::ModelChanged>) {
          std::string facet_part;
          if (t.facet_from && t.facet_to)
            facet_part = fmt::format(" Active facet changed from `{}` to `{}`.", *t.facet_from, *t.facet_to);
          return fmt::format("Active model changed from `{}` to `{}`.{} Tool exposure recomputed. {}", t.from, t.to,
                             facet_part, loading_sentence(mode));
        } else if constexpr (std::is_same_v<V, T::FacetChanged>) {
          return fmt::format("Active facet changed from `{}` to `{}`. Tool exposure recomputed.", t.from, t.to);
        } else if constexpr (std::is_same_v<V, T::ReloadAffectedToolLoading>) {
          return "Configuration reloaded; tool-loading policy changed.";
        } else if constexpr (std::is_same_v<V, T::CompactionReset>) {
          return fmt::format(
              "Conversation was compacted. Previously revealed deferred tools must be re-discovered via `{}`.",
              core::tool_display_name(tool_name_prefix, "tool_search"));
        } else if constexpr (std::is_same_v<V, T::EagerFallbackActivated>) {
          return "Active provider does not support native deferred loading. All facet-allowed tools are exposed "
                 "eagerly; revealed-tool state is unchanged.";
        } else if constexpr (std::is_same_v<V, T::SessionEditFormatRelocked>) {
          return fmt::format("Tool-edit format changed from {} to {} after compaction. Tool exposure recomputed.",
                             core::debug_quote(t.from), core::debug_quote(t.to));
        } else {
          return fmt::format(
              "Configuration reloaded; active model `{}` was removed and `{}` is now active. Tool exposure recomputed.",
              t.from, t.fell_back_to);
        }
      },
      trace.v);
}

std::optional<ToolExposureReminderMessage> build_reminder(const core::ToolExposurePlan& plan,
                                                          std::string_view tool_name_prefix, base::Timestamp now) {
  if (!plan.discontinuity_trace) return std::nullopt;
  const core::ExposurePlanDiscontinuityTrace& trace = *plan.discontinuity_trace;
  ToolExposureReminderMessage out{
      core::Message{core::Message::ToolExposureReminder{
          reminder_text(trace, plan.provider_capability_mode, tool_name_prefix), now}},
      core::tool_exposure_reason_from(trace),
      plan.provider_capability_mode,
      plan.revealed.size(),
      plan.full_schema.size() + plan.revealed.size(),
      plan.deferred_catalog.size()};
  return out;
}

std::string CatalogReachabilityViolation::error_message(std::string_view subject) const {
  static constexpr std::pair<std::string_view, std::string_view> kTexts[] = {
      {"the effective tool list excludes `tool_search` (facet `tools`/`tools_deny` configuration)",
       "add `tool_search` to the facet's `tools` list (or remove it from `tools_deny`), or switch the governing "
       "model to eager tool loading"},
      {"a permission rule denies the `tool_search` tool name",
       "remove the ToolName DENY rule for `tool_search`, or switch the governing model to eager tool loading"},
      {"`tool_search` is not present in the tool registry",
       "restore the built-in tool registry (the tool is registered when any model uses deferred loading or an MCP "
       "server is configured), or switch the governing model to eager tool loading"},
      {"`tool_search` is registered and allowed but not exposed in this composition",
       "expose `tool_search` (list it in the facet's `tools` and remove any disable), or switch the governing model "
       "to eager tool loading"},
  };
  const auto& [reason, remedy] = kTexts[static_cast<std::size_t>(kind)];
  return fmt::format(
      "deferred tool catalog is unreachable: {} has {} deferred catalog tool(s) but no usable `tool_search` ({}). "
      "Remedy: {}.",
      subject, deferred_count, reason, remedy);
}

std::optional<CatalogReachabilityViolation> catalog_reachable_violation(
    std::span<const std::string> allowed_in, std::span<const std::string> undeferred_in,
    core::ToolLoading model_tool_loading, const core::ToolExposureConfig& config, const core::RevealedNames& revealed,
    const core::PermissionEvaluator* permissions, const ToolDefinitionMap& definitions) {
  if (model_tool_loading != core::ToolLoading::NativeDeferred) return std::nullopt;
  const std::vector<std::string> allowed = normalize_read_tools(allowed_in, definitions);
  const std::vector<std::string> undeferred = normalize_read_tools(undeferred_in, definitions);
  const std::vector<std::string> always_present = core::always_present_tools(config);
  core::ExposureInputs exposure{{}, undeferred, always_present, &revealed, permissions, model_tool_loading};
  std::size_t deferred = 0;
  for (const std::string& name : allowed) {
    if (!definitions.contains(name) || is_goal_tool(name)) continue;
    exposure.effective = std::span<const std::string>(&name, 1);
    const bool in_catalog = name.starts_with("mcp__") ? !denied(permissions, name) && !revealed.contains(name)
                                                      : core::is_in_catalog(name, exposure);
    if (in_catalog) ++deferred;
  }
  if (deferred == 0) return std::nullopt;
  constexpr std::string_view kSearch = "tool_search";
  exposure.effective = allowed;
  if (definitions.contains(kSearch) && core::is_exposed(kSearch, exposure)) return std::nullopt;
  using K = CatalogReachabilityViolation::Kind;
  K kind = K::unexposed;
  if (denied(permissions, kSearch)) kind = K::denied;
  else if (!contains(allowed, kSearch)) kind = K::excluded_by_tool_list;
  else if (!definitions.contains(kSearch)) kind = K::missing;
  return CatalogReachabilityViolation{deferred, kind};
}

}  // namespace ow::daemon::tool_registry
