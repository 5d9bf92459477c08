#include "cli/configurator/model_entries.hpp"

#include <algorithm>
#include <unordered_map>

#include "cli/configurator/state.hpp"
#include "cli/configurator/text_helpers.hpp"

namespace ow::cli::configurator {
namespace {

constexpr std::string_view kTiers[] = {"full", "mini", "nano"};

std::string tier_group_name(std::string_view tier) { return "ostrawind:default_model_" + std::string(tier); }

// The named preset of a layer provider, if it has one.
const config::CatalogProvider* layer_preset(const config::AuthoredConfig& layer, std::string_view provider) {
  const auto it = layer.providers.find(provider);
  if (it == layer.providers.end() || !it->second.kind.catalog()) return nullptr;
  return config::catalog_by_name(it->second.kind.catalog()->name);
}

const config::CatalogModel* preset_model(const config::CatalogProvider* preset, std::string_view name) {
  if (!preset) return nullptr;
  for (const config::CatalogModel& model : preset->models)
    if (model.effective_name() == name) return &model;
  return nullptr;
}

// Where a disabled entry without its own `provider` comes from: the provider of its "{p}/"
// prefix, else the first provider whose preset lists it.
std::pair<std::string, const config::CatalogModel*> disabled_entry_origin(const config::AuthoredConfig& layer,
                                                                          std::string_view name,
                                                                          const config::AuthoredModelOverride& entry) {
  if (entry.provider) return {*entry.provider, catalog_base_for(layer, *entry.provider, name)};
  if (const auto slash = name.find('/'); slash != std::string_view::npos) {
    const std::string prefix(name.substr(0, slash));
    if (layer.providers.contains(prefix)) return {prefix, catalog_base_for(layer, prefix, name)};
  }
  for (const auto& [provider, instance] : layer.providers)
    if (const auto* model = catalog_base_for(layer, provider, name)) return {provider, model};
  return {{}, nullptr};
}

std::uint8_t class_index(config::ModelClass c) { return static_cast<std::uint8_t>(c); }

}  // namespace

std::optional<CatalogMatch> catalog_model_for_name(std::string_view name) {
  for (const config::CatalogProvider& provider : config::catalog_providers()) {
    std::string_view bare = name;
    if (bare.size() > provider.name.size() && bare.starts_with(provider.name) && bare[provider.name.size()] == '/')
      bare.remove_prefix(provider.name.size() + 1);
    if (const auto* model = preset_model(&provider, bare)) return CatalogMatch{&provider, model};
  }
  return std::nullopt;
}

const config::CatalogModel* catalog_base_for(const config::AuthoredConfig& layer, std::string_view provider,
                                             std::string_view name) {
  const auto* preset = layer_preset(layer, provider);
  if (!preset) return nullptr;
  std::string_view bare = name;
  if (bare.size() > provider.size() && bare.starts_with(provider) && bare[provider.size()] == '/')
    bare.remove_prefix(provider.size() + 1);
  return preset_model(preset, bare);
}

bool is_empty_override(const config::AuthoredModelOverride& entry) {
  config::AuthoredModelOverride bare = entry;
  bare.enabled.reset();
  return bare == config::AuthoredModelOverride{};
}

bool has_authored_override(const config::AuthoredConfig& layer, std::string_view name, bool catalog, bool dynamic) {
  if (dynamic) return false;
  if (!catalog) return true;
  const auto it = layer.models.find(name);
  if (it == layer.models.end()) return false;
  return it->second.enabled.has_value() || !is_empty_override(it->second);
}

std::optional<std::string> tier_default_selection(const config::AuthoredConfig& layer, std::string_view tier) {
  const auto group = core::ModelGroupName::make(tier_group_name(tier));
  if (!group) return std::nullopt;
  const auto it = layer.modelgroups.find(*group);
  if (it == layer.modelgroups.end()) return std::nullopt;
  const auto members = it->second.members();
  if (members.empty()) return std::nullopt;
  return std::string(members.front());
}

bool is_default_model(const config::AuthoredConfig& layer, const config::EffectiveConfig& effective,
                      std::string_view name) {
  for (std::string_view tier : kTiers)
    if (tier_default_selection(layer, tier) == name) return true;
  for (const config::TierDefault* tier : {&effective.full, &effective.mini, &effective.nano})
    if (tier->model == name) return true;
  return false;
}

std::vector<ModelEntry> model_list_entries(const config::AuthoredConfig& layer, const config::EffectiveConfig& effective) {
  // Both maps keep their order in a vector; index them once so 500 models stay cheap to list.
  std::unordered_map<std::string_view, const config::EffectiveModelClass*> classes;
  for (const auto& [name, meta] : effective.model_classes) classes.emplace(name, &meta);
  std::unordered_map<std::string_view, const config::AuthoredModelOverride*> authored;
  for (const auto& [name, entry] : layer.models) authored.emplace(name, &entry);
  std::vector<std::string> defaults;
  for (std::string_view tier : kTiers)
    if (auto selection = tier_default_selection(layer, tier)) defaults.push_back(std::move(*selection));
  for (const config::TierDefault* tier : {&effective.full, &effective.mini, &effective.nano})
    if (tier->model) defaults.push_back(*tier->model);
  const auto is_default = [&](std::string_view name) {
    return std::find(defaults.begin(), defaults.end(), name) != defaults.end();
  };

  std::vector<ModelEntry> out;
  out.reserve(effective.config.models.size());
  for (const auto& [name, model] : effective.config.models) {
    ModelEntry e;
    e.name = name;
    e.provider = model.provider;
    e.wire_model = model.provider_name;
    e.variant = std::string(config::as_str(model.variant));
    const auto meta = classes.find(name);
    const config::EffectiveModelClass* m = meta == classes.end() ? nullptr : meta->second;
    e.dynamic = m && m->dynamic;
    e.catalog = m && m->built_in && !e.dynamic;
    e.class_ = m ? std::string(config::as_str(m->class_)) : "unknown";
    e.class_index = m ? class_index(m->class_) : 0;
    const auto own = authored.find(name);
    const bool overridden = own != authored.end() && (own->second->enabled || !is_empty_override(*own->second));
    e.authored = !e.dynamic && (!e.catalog || overridden);
    e.source = e.dynamic ? "dynamic" : e.catalog ? (overridden ? "catalog + authored" : "catalog") : "authored";
    e.default_ = is_default(name);
    out.push_back(std::move(e));
  }
  for (const auto& [name, entry] : layer.models) {
    if (entry.enabled != false || effective.config.models.contains(name)) continue;
    const auto [provider, base] = disabled_entry_origin(layer, name, entry);
    ModelEntry e;
    e.name = name;
    e.provider = provider;
    e.wire_model = entry.provider_name ? *entry.provider_name : base ? std::string(base->name) : name;
    e.variant = entry.variant ? std::string(config::as_str(*entry.variant))
                : base        ? std::string(config::as_str(base->variant))
                              : "inherited";
    const config::ModelClass c = entry.class_ ? *entry.class_ : base ? base->class_ : config::ModelClass::full;
    e.class_ = std::string(config::as_str(c));
    e.class_index = class_index(c);
    e.catalog = base != nullptr;
    e.source = e.catalog ? "catalog + authored" : "authored";
    e.enabled = false;
    e.authored = true;
    e.default_ = is_default(name);
    out.push_back(std::move(e));
  }
  return out;
}

std::set<std::string> model_reference_names(const config::AuthoredConfig& layer,
                                            const config::EffectiveConfig& effective, std::string_view name) {
  std::set<std::string> out{std::string(name)};
  const auto entry = layer.models.find(name);
  const auto model = effective.config.models.find(name);
  std::optional<std::string> wire;
  if (entry != layer.models.end() && entry->second.provider_name) wire = entry->second.provider_name;
  else if (model != effective.config.models.end()) wire = model->second.provider_name;
  if (!wire) return out;
  if (*wire != name && effective.config.models.contains(*wire)) return out;
  out.insert(*wire);
  std::optional<std::string> provider;
  if (entry != layer.models.end() && entry->second.provider) provider = entry->second.provider;
  else if (model != effective.config.models.end()) provider = model->second.provider;
  if (provider && !provider->empty()) out.insert(*provider + "/" + *wire);
  return out;
}

void clear_model_references(config::AuthoredConfig& layer, const std::set<std::string>& names) {
  for (std::optional<std::string>* tier : {&layer.defaults.full, &layer.defaults.mini, &layer.defaults.nano})
    if (*tier && names.contains(**tier)) tier->reset();
  for (std::string_view tier : kTiers) {
    const auto group = core::ModelGroupName::make(tier_group_name(tier));
    if (!group) continue;
    const auto it = layer.modelgroups.find(*group);
    if (it == layer.modelgroups.end()) continue;
    const auto members = it->second.members();
    if (std::any_of(members.begin(), members.end(),
                    [&](std::string_view m) { return names.contains(member_model_name(m)); }))
      layer.modelgroups.erase(*group);
  }
}

std::vector<PruneEntry> prune_entries_for_model(const config::AuthoredConfig& layer,
                                                const config::EffectiveConfig& effective, std::string_view name) {
  return prune_entries(layer.modelgroups, model_reference_names(layer, effective, name));
}

void set_model_enabled(config::AuthoredConfig& layer, const config::EffectiveConfig& effective, std::string_view name,
                       bool enabled) {
  const auto it = layer.models.find(name);
  if (enabled) {
    if (it == layer.models.end()) return;
    if (it->second.enabled == false && is_empty_override(it->second))
      layer.models.erase(std::string(name));
    else
      it->second.enabled.reset();
    return;
  }
  if (it == layer.models.end() || it->second.enabled != false)
    clear_model_references(layer, model_reference_names(layer, effective, name));
  layer.models[std::string(name)].enabled = false;
}

bool delete_model(config::AuthoredConfig& layer, const config::EffectiveConfig& effective, std::string_view name) {
  if (!layer.models.contains(name)) return false;
  const std::set<std::string> names = model_reference_names(layer, effective, name);
  layer.models.erase(std::string(name));
  clear_model_references(layer, names);
  return true;
}

void store_model_override(config::AuthoredConfig& layer, const AuthoredModel& model, const config::CatalogModel* base,
                          std::optional<config::AuthoredReasoningFragment> kept_reasoning) {
  config::AuthoredModelOverride out;
  if (const auto it = layer.models.find(model.name); it != layer.models.end()) {
    out.enabled = it->second.enabled;
    out.forced_tool_choice_supported = it->second.forced_tool_choice_supported;
    out.flaky_model_containment = it->second.flaky_model_containment;
  }
  if (!base) {
    out.provider = model.provider;
    out.provider_name = model.wire_model;
    out.class_ = model.class_;
    out.variant = model.variant;
  } else {
    if (model.wire_model != base->name) out.provider_name = model.wire_model;
    if (model.class_ != base->class_) out.class_ = model.class_;
    if (model.variant != base->variant) out.variant = model.variant;
  }
  if (model.tool_loading != core::ToolLoading::Eager) out.tool_loading = model.tool_loading;
  out.edit_format = model.edit_format;
  if (model.supports_vision && (!base || *model.supports_vision != base->supports_vision))
    out.supports_vision = model.supports_vision;
  if (model.max_tokens && (!base || base->max_tokens != model.max_tokens)) out.max_tokens = model.max_tokens;
  if (model.context_window && (!base || base->context_window != model.context_window))
    out.context_window = model.context_window;
  out.max_output_tokens_per_turn = model.max_output_tokens_per_turn;
  if (model.max_tool_batch_size != (base ? base->max_tool_batch_size : 8u))
    out.max_tool_batch_size = model.max_tool_batch_size;
  if (kept_reasoning)
    out.reasoning = std::move(kept_reasoning);
  else if (!base || base->reasoning.to_model_capability() != model.reasoning)
    out.reasoning = config::AuthoredReasoningFragment::from_capability(model.reasoning);
  out.stop_sequences = model.stop_sequences;
  out.compaction_threshold = model.compaction_threshold;
  out.compaction_strategy = model.compaction_strategy;
  out.cache_warming_interval_secs = model.cache_warming_interval_secs;
  out.inherits = model.inherits;
  out.request_option_defaults = model.request_option_defaults;
  if (base && !out.enabled && is_empty_override(out)) {
    layer.models.erase(model.name);
    return;
  }
  layer.models.insert_or_assign(model.name, std::move(out));
}

}  // namespace ow::cli::configurator
