#include "config/loader/effective/minimize.hpp"

#include "base/record/yaml_writer.hpp"
#include "base/utf8.hpp"
#include "config/loader/effective/expand.hpp"
#include "config/preset.hpp"

namespace ow::config {

namespace {

void drop_catalog_defaults(AuthoredProviderInstance& provider) {
  const auto* kind = provider.kind.catalog();
  const CatalogProvider* entry = kind ? catalog_by_name(kind->name) : nullptr;
  if (!entry) return;
  if (provider.url == entry->default_base_url) provider.url.reset();
  if (provider.auth && entry->auth_kind == CatalogAuthKind::static_key)
    if (auto* key = std::get_if<AuthoredProviderAuthConfig::StaticKey>(&provider.auth->v);
        key && key->format == entry->static_key_format)
      key->format.reset();
  if (provider.protocol == to_protocol(entry->default_protocol)) provider.protocol.reset();
}

template <class T>
void drop_if_equal(std::optional<T>& field, const T& reference) {
  if (field == reference) field.reset();
}
template <class T>
void drop_if_equal(std::optional<T>& field, const std::optional<T>& reference) {
  if (field && field == reference) field.reset();
}

// Removes what `m` already says; `warming` is the reference cache-warming interval.
void prune_against(AuthoredModelOverride& e, const ModelConfig& m, const CacheWarmingInterval& warming) {
  drop_if_equal(e.provider_name, m.provider_name);
  drop_if_equal(e.variant, m.variant);
  drop_if_equal(e.max_tokens, m.max_tokens);
  if (e.stop_sequences == m.stop_sequences) e.stop_sequences.clear();
  drop_if_equal(e.provider, m.provider);
  if (e.reasoning && m.reasoning && e.reasoning->is_complete_and_matches(*m.reasoning)) e.reasoning.reset();
  drop_if_equal(e.edit_format, m.edit_format);
  drop_if_equal(e.context_window, m.context_window);
  drop_if_equal(e.compaction_threshold, m.compaction_threshold);
  drop_if_equal(e.tool_loading, m.tool_loading);
  drop_if_equal(e.supports_vision, m.supports_vision);
  drop_if_equal(e.forced_tool_choice_supported, m.forced_tool_choice_supported);
  drop_if_equal(e.max_tool_batch_size, m.max_tool_batch_size);
  if (e.cache_warming_interval_secs) {
    const std::uint32_t secs = *e.cache_warming_interval_secs;
    if ((secs == 0 && !warming.is_enabled()) || (warming.is_enabled() && secs == *warming.interval_secs()))
      e.cache_warming_interval_secs.reset();
  }
  core::RequestOptionAssignmentMap kept;
  for (const auto& [key, value] : e.request_option_defaults.iter())
    if (const auto* same = m.request_option_defaults.get(key); !same || !(*same == value)) kept.insert(key, value);
  e.request_option_defaults = std::move(kept);
}

bool says_nothing(const AuthoredModelOverride& e) { return e == AuthoredModelOverride{}; }

CacheWarmingInterval warming_of(const EffectiveConfig& c, const std::string& model) {
  auto it = c.cache_warming.find(model);
  return it == c.cache_warming.end() ? CacheWarmingInterval::disabled() : it->second;
}

const ModelConfig* model_of(const EffectiveConfig& c, const std::string& name) {
  auto it = c.config.models.find(name);
  return it == c.config.models.end() ? nullptr : &it->second;
}

}  // namespace

AuthoredConfig minimize_authored_config(const AuthoredConfig& config) {
  AuthoredConfig out = config;
  for (auto& [name, provider] : out.providers) drop_catalog_defaults(provider);

  AuthoredConfig baseline_input;
  baseline_input.providers = config.providers;
  const EffectiveConfig baseline = expand_authored_config(baseline_input);
  const EffectiveConfig full = expand_authored_config(config);

  rl::ordered_map<std::string, AuthoredModelOverride> models;
  for (auto& [name, entry] : out.models) {
    if (entry.enabled == false) {
      models.insert_or_assign(name, entry);
      continue;
    }
    const ModelConfig* reference = nullptr;
    CacheWarmingInterval warming;
    if (entry.inherits) {
      const std::string& parent = entry.inherits->as_str();
      reference = model_of(full, parent);
      if (!reference) reference = model_of(baseline, name);
      warming = warming_of(full, parent);
    } else {
      reference = model_of(baseline, name);
      warming = warming_of(baseline, name);
    }
    if (reference) prune_against(entry, *reference, warming);
    if (!says_nothing(entry)) models.insert_or_assign(name, entry);
  }
  out.models = std::move(models);
  if (out.plugin_trust && *out.plugin_trust == PluginTrustConfig{}) out.plugin_trust.reset();
  return out;
}

std::expected<std::string, Error> authored_config_to_minimal_yaml(const AuthoredConfig& config) {
  try {
    std::string text = rl::to_yaml(minimize_authored_config(config));
    if (base::trim_unicode_whitespace(text).empty()) return "{}\n";
    return text;
  } catch (const rl::WriteError& e) {
    return std::unexpected(Error{error::Parse{std::nullopt, e.what()}});
  }
}

}  // namespace ow::config
