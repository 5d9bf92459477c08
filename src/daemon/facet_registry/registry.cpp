#include "daemon/facet_registry/registry.hpp"

#include <algorithm>

#include "base/log/log.hpp"
#include "config/effective_config.hpp"
#include "core/tool/tool_filters.hpp"
#include "daemon/prompt/skill_tag_expansion.hpp"
#include "daemon/services/plugin_resource_catalog.hpp"
#include "daemon/services/skill_registry.hpp"
#include "daemon/templating/local_resources.hpp"

namespace ow::daemon::facet_registry {

namespace fs = std::filesystem;
namespace cc = capability_catalog;

namespace {

constexpr std::string_view kFacetRegistryTarget = "ostrawind_daemon::facet_registry";

}  // namespace

std::span<const std::string> builtin_tool_names() {
  static const std::vector<std::string> kNames = [] {
    const std::span<const std::string_view> names = core::builtin_tool_names();
    return std::vector<std::string>(names.begin(), names.end());
  }();
  return kNames;
}

fs::path project_facets_dir(const fs::path& project_root) { return project_root / ".ostrawind" / "facets"; }
fs::path global_facets_dir(const fs::path& global_config_dir) { return global_config_dir / "facets"; }

FacetDefinition facet_definition_from_parsed(cc::ParsedFacet parsed, services::DefinitionOrigin origin) {
  FacetDefinition d;
  d.name = std::move(parsed.name);
  d.model = std::move(parsed.model);
  d.skills_allow = std::move(parsed.skills_allow);
  d.skills_deny = std::move(parsed.skills_deny);
  d.skills_access_closed = parsed.skills_access_closed;
  d.tools = std::move(parsed.tools);
  d.undeferred_tools = std::move(parsed.undeferred_tools);
  d.prompt = std::move(parsed.body);
  d.fallback_models = std::move(parsed.fallback_models);
  d.effective_tools = std::move(parsed.effective_tools);
  d.tools_deny = std::move(parsed.tools_deny);
  d.description = std::move(parsed.description);
  d.autonomous_hint = std::move(parsed.autonomous_hint);
  d.compaction_hint = std::move(parsed.compaction_hint);
  d.origin = std::move(origin);
  for (auto& [target, transition] : parsed.facet_transitions)
    d.facet_transitions.emplace(target, services::FacetTransition{transition.allowed, std::move(transition.condition)});
  d.color_light = parsed.color_light;
  d.color_dark = parsed.color_dark;
  return d;
}

cc::FacetView facet_view(const FacetDefinition& definition) {
  cc::FacetView view;
  view.name = definition.name;
  view.description = definition.description;
  view.model = definition.model;
  view.fallback_models = definition.fallback_models;
  view.effective_tools = definition.effective_tools;
  view.undeferred_tools = definition.undeferred_tools;
  view.tools_deny = definition.tools_deny;
  view.skills_allow = definition.skills_allow;
  view.skills_deny = definition.skills_deny;
  view.transitions.reserve(definition.facet_transitions.size());
  for (const auto& [target, transition] : definition.facet_transitions)
    view.transitions.push_back({target, transition.allowed, transition.condition});
  view.autonomous_hint = definition.autonomous_hint;
  view.compaction_hint = definition.compaction_hint;
  view.colors = definition.colors();
  return view;
}

void apply_synthetic_appends(FacetDefinition& definition, const cc::FacetCatalogMetadata& metadata,
                             const std::set<std::string>& plugin_tool_names, const std::set<std::string>& mcp_tool_names) {
  const cc::ToolPolicyContext context{metadata, builtin_tool_names(), mcp_tool_names, plugin_tool_names};
  auto resolved = cc::resolve_tool_policy(
      {definition.name, definition.tools, definition.tools_deny, definition.undeferred_tools}, context);
  if (!resolved) {
    OW_LOG_WARN(kFacetRegistryTarget, "runtime facet tool policy validation failed", {"facet", definition.name},
                {"error", FacetRegistryError::from_parse(resolved.error()).display()});
    return;
  }
  definition.effective_tools = std::move(resolved->effective_tools);
  definition.undeferred_tools = std::move(resolved->undeferred_tools);
}

std::optional<FacetDefinition> FacetRegistry::get(std::string_view name) const {
  const FacetDefinition* found = find(name);
  if (found == nullptr) return std::nullopt;
  return *found;
}

const FacetDefinition* FacetRegistry::find(std::string_view name) const {
  const auto it = facets_.find(std::string(name));
  return it == facets_.end() ? nullptr : &it->second;
}

std::vector<std::string_view> FacetRegistry::list() const {
  std::vector<std::string_view> out;
  out.reserve(facets_.size());
  for (const auto& entry : facets_) out.emplace_back(entry.first);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> FacetRegistry::facet_names() const {
  const std::vector<std::string_view> names = list();
  return std::vector<std::string>(names.begin(), names.end());
}

std::map<std::string, color::FacetColorPair> FacetRegistry::facet_theme_colors() const {
  std::map<std::string, color::FacetColorPair> out;
  for (const auto& [name, definition] : facets_) out.emplace(name, definition.colors());
  return out;
}

FacetRegistry FacetRegistry::with_facet(FacetDefinition definition) && {
  std::string name = definition.name;
  facets_.insert_or_assign(std::move(name), std::move(definition));
  return std::move(*this);
}

void FacetRegistry::set_mcp_tool_names(const std::vector<std::string>& names, const config::EffectiveConfig& config) {
  mcp_tool_names_ = std::set<std::string>(names.begin(), names.end());
  reresolve_all(config);
}

void FacetRegistry::set_plugin_tool_names(const std::vector<std::string>& names, const config::EffectiveConfig& config) {
  plugin_tool_names_ = std::set<std::string>(names.begin(), names.end());
  reresolve_all(config);
}

void FacetRegistry::reresolve_all(const config::EffectiveConfig& config) {
  const cc::FacetCatalogMetadata metadata = cc::FacetCatalogMetadata::from_config(config);
  for (auto& entry : facets_) apply_synthetic_appends(entry.second, metadata, plugin_tool_names_, mcp_tool_names_);
}

FacetRegistry FacetRegistry::without_plugin_facets() const {
  FacetRegistry out = *this;
  std::erase_if(out.facets_, [](const auto& entry) {
    return std::holds_alternative<services::DefinitionOrigin::Plugin>(entry.second.origin.v);
  });
  return out;
}

std::expected<std::optional<FacetDefinition>, FacetRegistryError> FacetRegistry::register_runtime_facet(
    FacetDefinition definition, const services::PluginResourceCatalog& plugin_resources,
    const services::SkillRegistry& skills) {
  const auto* plugin = std::get_if<services::DefinitionOrigin::Plugin>(&definition.origin.v);
  if (plugin == nullptr)
    return std::unexpected(
        FacetRegistryError::front_matter(definition.name, "plugin facet registration requires a plugin origin"));
  if (definition.prompt) {
    definition.prompt = templating::expand_plugin_local_resource_refs(
        *definition.prompt, services::PluginOrigin{plugin->plugin_name, plugin->package_digest, plugin->virtual_path},
        plugin_resources, true);
  }
  definition.skills_access_closed = prompt::expand_tag_references_in_place(definition.skills_allow, definition.skills_deny,
                                                                           skills, "facet:" + definition.name);
  if (facets_.contains(definition.name)) return std::optional<FacetDefinition>{};
  std::string name = definition.name;
  const auto [it, inserted] = facets_.emplace(std::move(name), std::move(definition));
  return std::optional<FacetDefinition>{it->second};
}

}  // namespace ow::daemon::facet_registry
