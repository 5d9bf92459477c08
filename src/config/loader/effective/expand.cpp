#include "config/loader/effective/expand.hpp"

#include <algorithm>
#include <cmath>

#include "config/loader/effective/expansion_state.hpp"
#include "config/loader/effective/validate.hpp"
#include "config/preset.hpp"
#include "core/options/text_quote.hpp"

namespace ow::config {

namespace expansion {

bool State::remove_model(const std::string& key) {
  const bool had = models.erase(key) > 0;
  classes.erase(key);
  cache_warming.erase(key);
  return had;
}

const ProviderConfig* State::provider(std::string_view name) const {
  for (const auto& p : providers)
    if (p.name == name) return &p;
  return nullptr;
}

std::string State::effective_key(std::string_view name) const {
  auto it = catalog_aliases.find(name);
  if (it != catalog_aliases.end() && it->second) return *it->second;
  return std::string(name);
}

ModelVariant variant_for_dialect(std::optional<ApiType> dialect) {
  if (!dialect) return ModelVariant::other;
  switch (*dialect) {
    case ApiType::Anthropic:
    case ApiType::ZaiMessages:
    case ApiType::MinimaxMessages:
    case ApiType::DeepseekMessages:
    case ApiType::FireworksMessages:
    case ApiType::KimiCodeMessages:
    case ApiType::UmansMessages: return ModelVariant::claude;
    case ApiType::GoogleAiChatCompletions: return ModelVariant::gemini;
    case ApiType::OpenRouterMessages:
    case ApiType::OllamaMessages:
    case ApiType::Copilot:
    case ApiType::Test: return ModelVariant::other;
    default: return ModelVariant::openai;
  }
}

}  // namespace expansion

namespace {

using core::debug_quote;
using expansion::State;

void register_alias(std::map<std::string, std::optional<std::string>, std::less<>>& aliases, std::string_view bare,
                    const std::string& key) {
  auto [it, inserted] = aliases.try_emplace(std::string(bare), key);
  if (!inserted && it->second != key) it->second = std::nullopt;
}

void presence_checks(State& s) {
  const auto& providers = s.authored.providers;
  bool none_enabled = false;
  if (providers.empty()) {
    s.error("providers", "at least one provider is required");
  } else if (std::ranges::none_of(providers, [](const auto& p) { return p.second.is_enabled(); })) {
    s.error("providers", "at least one enabled provider is required");
    none_enabled = true;
  }
  const bool catalog_enabled = std::ranges::any_of(providers, [](const auto& p) {
    return p.second.is_enabled() && p.second.kind.catalog();
  });
  if (!none_enabled && s.authored.models.empty() && !catalog_enabled)
    s.error("models", "at least one enabled model is required");
}

ApiType custom_dialect(const AuthoredProviderKind& kind) {
  if (std::holds_alternative<AuthoredProviderKind::CustomAnthropicCompatible>(kind.v)) return ApiType::Anthropic;
  if (std::holds_alternative<AuthoredProviderKind::CustomOpenAiResponses>(kind.v)) return ApiType::OpenAi;
  return ApiType::OpenAiChatCompletions;
}

ProviderConfig provider_record(const std::string& key, const AuthoredProviderInstance& a, std::string url,
                               std::optional<RuntimeProviderAuthConfig> auth, ApiType api_type) {
  ProviderConfig p;
  p.name = key;
  p.url = std::move(url);
  p.auth = std::move(auth);
  p.api_type = api_type;
  p.test = a.test;
  p.headers = a.headers;
  p.cache_control_strategy = a.cache_control_strategy;
  p.prompt_cache_key = a.prompt_cache_key.value_or(true);
  p.tool_name_prefix = a.tool_name_prefix;
  return p;
}

ModelConfig catalog_model_config(const std::string& key, const std::string& provider, const CatalogModel& m) {
  ModelConfig c;
  c.name = key;
  c.provider_name = std::string(m.name);
  c.variant = m.variant;
  c.max_tokens = m.max_tokens;
  c.provider = provider;
  c.reasoning = m.reasoning.to_model_capability();
  c.context_window = m.context_window;
  c.compaction_strategy = m.native_compaction ? CompactionStrategy::native : CompactionStrategy::local;
  c.supports_vision = m.supports_vision;
  c.forced_tool_choice_supported = m.forced_tool_choice_supported;
  c.max_tool_batch_size = m.max_tool_batch_size;
  c.flaky_model_containment = m.flaky_model_containment;
  return c;
}

std::string missing_catalog_auth_message(const CatalogProvider& entry) {
  switch (entry.auth_kind) {
    case CatalogAuthKind::codex_device:
      return "catalog providers require an auth block such as auth: { type: codex_device, profile: codex }";
    case CatalogAuthKind::kimi_code_device:
      return "catalog providers require an auth block such as auth: { type: kimi_code_device, profile: kimi-code }";
    default:
      return "catalog providers require an auth block such as auth: { type: static_key, key: ${" +
             std::string(entry.key_variable) + "} }";
  }
}

void add_catalog_provider(State& s, const std::string& key, const AuthoredProviderInstance& a) {
  const std::string& catalog_name = a.kind.catalog()->name;
  const CatalogProvider* entry = catalog_by_name(catalog_name);
  if (!entry) {
    s.warn("providers." + key + ".kind.name",
           "unknown catalog provider " + debug_quote(catalog_name) +
               "; this provider and its models will be skipped (this can happen when rolling back to an earlier version)");
    return;
  }
  const ApiType api_type = a.protocol ? to_api_type(*a.protocol) : entry->default_protocol;
  s.dialects.insert_or_assign(key, api_type);
  auto auth = resolve_provider_auth(a.auth, entry, api_type, key, s.diagnostics);
  if (!auth) s.error("providers." + key + ".auth", missing_catalog_auth_message(*entry));
  ProviderConfig p = provider_record(key, a, a.url ? *a.url : std::string(entry->default_base_url), std::move(auth), api_type);
  p.dynamic = entry->dynamic;
  p.catalog_name = std::string(entry->name);
  s.providers.push_back(std::move(p));
  for (const CatalogModel& m : entry->models) {
    const std::string name(m.effective_name());
    const std::string model_key = key + "/" + name;
    if (s.is_suppressed(model_key)) continue;
    register_alias(s.catalog_aliases, name, model_key);
    s.models.insert_or_assign(model_key, catalog_model_config(model_key, key, m));
    auto warm = catalog_cache_warming_interval_secs(key, name);
    s.cache_warming.insert_or_assign(model_key, warm && *warm >= 1 && *warm <= 86400 ? CacheWarmingInterval::every(*warm)
                                                                                      : CacheWarmingInterval::disabled());
    s.classes.insert_or_assign(model_key, EffectiveModelClass{m.class_, {m.also_eligible.begin(), m.also_eligible.end()}, true, false});
  }
}

void add_custom_provider(State& s, const std::string& key, const AuthoredProviderInstance& a) {
  const ApiType api_type = a.protocol ? to_api_type(*a.protocol) : custom_dialect(a.kind);
  s.dialects.insert_or_assign(key, api_type);
  if (!a.url) {
    s.error("providers." + key + ".url", "custom providers require a url");
    return;
  }
  std::optional<RuntimeProviderAuthConfig> auth;
  if (!a.auth) {
    if (api_type != ApiType::Test) {
      s.error("providers." + key + ".auth", "custom providers require an auth block");
      return;
    }
  } else {
    auth = resolve_provider_auth(a.auth, nullptr, api_type, key, s.diagnostics);
  }
  s.providers.push_back(provider_record(key, a, *a.url, std::move(auth), api_type));
}

void resolve_providers(State& s) {
  for (const auto& [key, a] : s.authored.providers) {
    if (!a.is_enabled()) {
      s.disabled_providers.insert(key);
      if (const auto* catalog = a.kind.catalog())
        if (const CatalogProvider* entry = catalog_by_name(catalog->name))
          for (const CatalogModel& m : entry->models)
            register_alias(s.disabled_aliases, m.effective_name(), key + "/" + std::string(m.effective_name()));
      continue;
    }
    if (a.kind.catalog()) {
      add_catalog_provider(s, key, a);
    } else {
      add_custom_provider(s, key, a);
    }
  }
  for (const auto& p : s.providers)
    if (p.dynamic) s.dynamic_providers.insert(p.name);
}

void admit_dynamic_catalogs(State& s) {
  struct Candidate {
    std::string key;
    const DiscoveredModel* model;
    std::string provider;
  };
  std::vector<Candidate> candidates;
  for (const auto& catalog : *s.catalogs) {
    if (!s.dynamic_providers.contains(catalog.provider)) {
      s.warn("providers." + catalog.provider, "dynamic catalog provided for provider " + debug_quote(catalog.provider) +
                                                  " which is not a dynamic provider; catalog ignored");
      continue;
    }
    for (const auto& m : catalog.models) {
      std::string key = catalog.provider + "/" + m.config.provider_name;
      if (!s.is_suppressed(key)) candidates.push_back({std::move(key), &m, catalog.provider});
    }
  }
  std::ranges::stable_sort(candidates, {}, &Candidate::key);
  for (const auto& c : candidates) {
    if (!c.model->config.context_window || *c.model->config.context_window == 0) {
      s.warn("models." + c.key + ".context_window", "dynamic model " + debug_quote(c.key) + " from provider " +
                                                        debug_quote(c.provider) + " has no usable context_window; skipped");
      continue;
    }
    ModelConfig config = c.model->config;
    config.name = c.key;
    config.provider = c.provider;
    s.models.insert_or_assign(c.key, std::move(config));
    const auto& classes = c.model->default_classes;
    s.classes.insert_or_assign(c.key, EffectiveModelClass{classes.empty() ? ModelClass::full : classes.front(), classes, false, true});
  }
}

void drop_unusable_dynamic_models(State& s) {
  std::vector<std::string> dropped;
  for (const auto& [key, cls] : s.classes) {
    if (!cls.dynamic) continue;
    auto m = s.models.find(key);
    if (m == s.models.end()) continue;
    auto dialect = s.dialects.find(m->second.provider);
    if (dialect == s.dialects.end()) continue;
    if (auto reason = model_unusable_reason(key, m->second, to_protocol(dialect->second))) {
      s.warn("models." + key, "dynamic model " + debug_quote(key) + " from provider " + debug_quote(m->second.provider) +
                                  " was dropped: " + *reason);
      dropped.push_back(key);
    }
  }
  for (const auto& key : dropped) s.remove_model(key);
}

void apply_tool_name_prefixes(State& s) {
  for (auto& [key, m] : s.models) {
    const ProviderConfig* p = s.provider(m.provider);
    m.tool_name_prefix = p ? p->tool_name_prefix : std::nullopt;
  }
}

void validate_models(State& s) {
  auto found = validate_expanded_models(s.providers, s.models);
  std::set<std::string> invalid;
  for (const auto& d : found) {
    if (!d.is_error()) continue;
    for (const auto& [key, m] : s.models)
      if (d.path == "models." + key || d.path.starts_with("models." + key + ".")) invalid.insert(key);
  }
  s.diagnostics.insert(s.diagnostics.end(), found.begin(), found.end());
  for (bool changed = true; changed;) {
    changed = false;
    std::vector<std::string> orphans;
    for (const auto& [key, m] : s.models)
      if (m.inherits && invalid.contains(*m.inherits) && !invalid.contains(key)) orphans.push_back(key);
    for (const auto& key : orphans) {
      s.error("models." + key + ".inherits", "model is unavailable because its inherited parent failed validation");
      invalid.insert(key);
      s.models.erase(key);
      s.classes.erase(key);
      changed = true;
    }
  }
}

std::uint32_t output_cap(std::uint32_t window) { return window <= 204800 ? 32768 : window <= 256000 ? 49152 : 65536; }
std::uint32_t compaction_reserve(std::uint32_t window) {
  return window <= 204800 ? 60000 : window <= 256000 ? 72000 : window <= 409600 ? 97000 : 120000;
}

void derive_output_limits(State& s) {
  std::vector<ConfigDiagnostic> warnings;
  for (auto& [key, m] : s.models) {
    const std::uint32_t window = m.context_window.value_or(0);
    if (!m.max_output_tokens_per_turn && window > 0) {
      std::uint32_t reserve = output_cap(window);
      if (m.max_tokens && *m.max_tokens < reserve) reserve = *m.max_tokens;
      const std::uint32_t half = window / 2;
      m.max_output_tokens_per_turn = std::min(reserve, half);
      if (reserve > half)
        warnings.push_back(ConfigDiagnostic::warning(
            "models." + key, "the automatic output reserve " + std::to_string(reserve) + " exceeds half the context window " +
                                 std::to_string(window) + "; clamped to " + std::to_string(half) +
                                 " (half the window) so the input share keeps room — set max_output_tokens_per_turn "
                                 "explicitly to control the split"));
    }
    if (!m.compaction_threshold) {
      if (window == 0) {
        m.compaction_threshold = 0.8f;
      } else {
        const std::uint32_t held = std::max(compaction_reserve(window), m.max_output_tokens_per_turn.value_or(0));
        const float t = static_cast<float>(window);
        float threshold = std::floor((t - static_cast<float>(held)) / t * 100.0f) / 100.0f;
        m.compaction_threshold = std::clamp(threshold, 0.01f, 1.0f);
      }
    }
  }
  s.diagnostics.insert(s.diagnostics.end(), warnings.begin(), warnings.end());
}

EffectiveConfig run(const AuthoredConfig& authored, const std::vector<DiscoveredProviderCatalog>* catalogs,
                    const std::set<std::string>* suppressed) {
  State s{authored, catalogs, suppressed};
  presence_checks(s);
  resolve_providers(s);
  if (catalogs) admit_dynamic_catalogs(s);
  drop_unusable_dynamic_models(s);
  expansion::apply_authored_models(s);
  expansion::resolve_inheritance(s);
  apply_tool_name_prefixes(s);
  validate_models(s);
  derive_output_limits(s);

  EffectiveConfig out;
  expansion::resolve_tiers_and_classifier(s, out);
  Config& c = out.config;
  if (authored.telemetry) {
    if (auto t = effective_telemetry_config(*authored.telemetry)) out.telemetry = std::move(*t);
    else s.diagnostics.push_back(ConfigDiagnostic::make("telemetry.endpoint", t.error().display()));
  }
  if (authored.plugin_trust) {
    for (auto& [path, message] : authored.plugin_trust->diagnostics())
      s.diagnostics.push_back(ConfigDiagnostic::make(std::move(path), std::move(message)));
    c.plugin_trust = authored.plugin_trust;
  }
  c.default_permission_matcher = authored.default_permission_matcher;
  c.automatic_crash_reporting = !authored.data || authored.data->automatic_crash_reporting.value_or(true);
  c.updates = ResolvedUpdatesConfig::resolve(authored.updates);
  c.active_session = authored.active_session;
  c.agent_behavior = authored.agent_behavior;
  c.permissions = authored.permissions;
  c.notifications = authored.notifications;
  c.plugins = authored.plugins;
  c.mcp_servers = authored.mcp_servers;
  if (authored.daemon) c.daemon = DaemonConfig::normalized(*authored.daemon);
  c.integrations = authored.integrations;
  c.facets = authored.facets;
  c.subagents = authored.subagents;
  c.tui = authored.tui;
  c.exec = authored.exec;
  c.data = authored.data;
  c.models = std::move(s.models);
  c.providers = std::move(s.providers);
  out.model_classes = std::move(s.classes);
  out.cache_warming = std::move(s.cache_warming);
  expansion::publish_model_groups(s, out);
  out.diagnostics = std::move(s.diagnostics);
  auto validation = validate_effective_config(out);
  out.diagnostics.insert(out.diagnostics.end(), validation.begin(), validation.end());
  return out;
}

}  // namespace

EffectiveConfig expand_authored_config(const AuthoredConfig& authored) { return run(authored, nullptr, nullptr); }

EffectiveConfig expand_authored_config_with_dynamic_catalogs(const AuthoredConfig& authored,
                                                            const std::vector<DiscoveredProviderCatalog>& catalogs) {
  return run(authored, &catalogs, nullptr);
}

EffectiveConfig expand_authored_config_with_suppressed_models(const AuthoredConfig& authored,
                                                             const std::set<std::string>& suppressed) {
  return run(authored, nullptr, &suppressed);
}

}  // namespace ow::config
