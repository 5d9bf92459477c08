#include "capability_catalog/projection.hpp"

#include <algorithm>

#include "config/provider.hpp"
#include "config/request_options.hpp"

namespace ow::capability_catalog {

namespace {

// The display name of the loading mode, lower-cased as a whole ("nativedeferred").
std::string tool_loading_label(core::ToolLoading loading) {
  switch (loading) {
    case core::ToolLoading::Eager: return "eager";
    case core::ToolLoading::NativeDeferred: return "nativedeferred";
    case core::ToolLoading::NoTools: return "notools";
  }
  return "eager";
}

std::optional<std::string> scrubbed(const std::optional<std::string_view>& text,
                                    const core::CredentialInventory& inventory) {
  if (!text) return std::nullopt;
  return core::scrub_text(*text, inventory);
}

}  // namespace

std::vector<std::string> sorted(std::span<const std::string> strings) {
  std::vector<std::string> out(strings.begin(), strings.end());
  std::ranges::sort(out);
  return out;
}

core::DaemonCatalogFacetV1 project_facet(const FacetView& facet, const core::CredentialInventory& inventory) {
  core::DaemonCatalogFacetV1 out;
  out.name = std::string(facet.name);
  out.description = scrubbed(facet.description, inventory);
  if (facet.model) out.model = std::string(*facet.model);
  out.colors = facet.colors.to_wire();
  out.fallback_models = sorted(facet.fallback_models);
  out.tools = sorted(facet.effective_tools);
  out.undeferred_tools = sorted(facet.undeferred_tools);
  out.tools_deny = sorted(facet.tools_deny);
  out.skills_allow = sorted(facet.skills_allow);
  out.skills_deny = sorted(facet.skills_deny);
  for (const FacetTransitionView& transition : facet.transitions)
    out.transitions.insert_or_assign(std::string(transition.target), transition.allowed);
  out.autonomous_hint = scrubbed(facet.autonomous_hint, inventory);
  out.compaction_hint = scrubbed(facet.compaction_hint, inventory);
  return out;
}

FacetsAndModels project_facets_and_models(const config::Config& config, std::span<const FacetView> facets,
                                          const core::CredentialInventory& inventory) {
  FacetsAndModels out;
  out.facets.reserve(facets.size());
  for (const FacetView& facet : facets) out.facets.push_back(project_facet(facet, inventory));
  std::ranges::stable_sort(out.facets, {}, &core::DaemonCatalogFacetV1::name);
  out.models = project_models(config);
  return out;
}

std::string capability(const config::Config& config, const config::ModelConfig& model) {
  const config::ProviderConfig* provider = config.provider(model.provider);
  if (provider == nullptr) return "unknown";
  return std::string(config::as_str(provider->api_type));
}

std::optional<std::string> reasoning_label(const std::optional<config::ModelReasoningCapability>& reasoning) {
  if (!reasoning) return std::nullopt;
  if (reasoning->effort()) return "effort";
  if (reasoning->thinking()) return "thinking";
  return std::nullopt;
}

core::ModelOptionsStateSnapshotV1 resolve_request_options_from_config(const config::Config& config,
                                                                      const config::ModelConfig& model) {
  core::ModelOptionsStateSnapshotV1 out;
  const config::RequestOptionCapabilitySet accepted = config::request_option_capabilities_for_model(config, model);
  for (const auto& [key, declaration] : accepted.declarations()) out.declarations.push_back(declaration);
  out.defaults = model.request_option_defaults;
  return out;
}

core::DaemonCatalogModelV1 project_model(const config::Config& config, std::string_view key,
                                         const config::ModelConfig& model) {
  core::DaemonCatalogModelV1 out;
  out.name = std::string(key);
  // The configuration knows no display name beside the key users select the model by.
  out.label = out.name;
  out.provider = model.provider;
  out.api_type = capability(config, model);
  if (auto label = reasoning_label(model.reasoning)) out.reasoning = core::CatalogCapabilityId(std::move(*label));
  if (model.reasoning) out.reasoning_capability = config::to_wire(*model.reasoning);
  if (model.context_window) out.context_window = *model.context_window;
  if (model.max_tokens) out.max_output_tokens = *model.max_tokens;
  out.supports_vision = model.supports_vision;
  out.edit_format = model.edit_format;
  out.tool_loading = tool_loading_label(model.tool_loading);
  out.request_options = resolve_request_options_from_config(config, model);
  return out;
}

std::vector<core::DaemonCatalogModelV1> project_models(const config::Config& config) {
  std::vector<core::DaemonCatalogModelV1> out;
  out.reserve(config.models.size());
  for (const auto& [name, model] : config.models) out.push_back(project_model(config, name, model));
  std::ranges::stable_sort(out, {}, &core::DaemonCatalogModelV1::name);
  return out;
}

}  // namespace ow::capability_catalog
