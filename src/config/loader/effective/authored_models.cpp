// The authored `models` entries: suppression and `enabled: false`, overlays on existing
// models, and new (custom) models, including the placeholders of models that inherit.
#include <fmt/format.h>

#include "config/loader/effective/expansion_state.hpp"
#include "core/options/text_quote.hpp"

namespace ow::config::expansion {

namespace {

using core::debug_quote;

constexpr std::uint32_t kMaxWarmingSecs = 86400;

std::string provider_part(std::string_view key) { return std::string(key.substr(0, key.find('/'))); }

// The disabled provider that makes an entry (or a parent) unavailable, if any.
std::optional<std::string> disabled_provider(const State& s, const std::optional<std::string>& provider,
                                             const std::string& key, const std::string& name) {
  if (provider && s.disabled_providers.contains(*provider)) return *provider;
  if (key.find('/') != std::string::npos && s.disabled_providers.contains(provider_part(key))) return provider_part(key);
  if (!s.models.contains(key)) {
    auto alias = s.disabled_aliases.find(name);
    if (alias != s.disabled_aliases.end() && alias->second) {
      std::string owner = provider_part(*alias->second);
      if (s.disabled_providers.contains(owner)) return owner;
    }
  }
  return std::nullopt;
}

// Records the authored interval; false when it is out of range (an error was added).
bool record_cache_warming(State& s, const std::string& key, std::uint32_t secs) {
  if (secs > kMaxWarmingSecs) {
    s.error("models." + key + ".cache_warming_interval_secs",
            fmt::format("cache warming interval must be 0 (disabled) or between 1 and {} seconds; got {}", kMaxWarmingSecs, secs));
    return false;
  }
  s.cache_warming.insert_or_assign(key, secs == 0 ? CacheWarmingInterval::disabled() : CacheWarmingInterval::every(secs));
  return true;
}

void overlay_existing(State& s, const std::string& key, const AuthoredModelOverride& e) {
  ModelConfig copy = s.models.find(key)->second;
  if (e.provider_name) copy.provider_name = *e.provider_name;
  if (e.flaky_model_containment) copy.flaky_model_containment = *e.flaky_model_containment;
  if (e.variant) copy.variant = *e.variant;
  if (e.max_tokens) copy.max_tokens = e.max_tokens;
  if (e.max_output_tokens_per_turn) copy.max_output_tokens_per_turn = e.max_output_tokens_per_turn;
  if (!e.stop_sequences.empty()) copy.stop_sequences = e.stop_sequences;
  if (e.provider) copy.provider = *e.provider;
  if (e.reasoning) copy.reasoning = e.reasoning->merge_onto(copy.reasoning, key, s.diagnostics);
  if (e.edit_format) copy.edit_format = e.edit_format;
  if (e.context_window) copy.context_window = e.context_window;
  if (e.compaction_threshold) copy.compaction_threshold = e.compaction_threshold;
  if (e.compaction_strategy) {
    if (*e.compaction_strategy == CompactionStrategy::native && copy.compaction_strategy == CompactionStrategy::local)
      s.warn("models." + key + ".compaction_strategy",
             "native requires a live-verified built-in configuration; the daemon will use local compaction");
    copy.compaction_strategy = *e.compaction_strategy;
  }
  if (e.tool_loading) copy.tool_loading = *e.tool_loading;
  if (e.supports_vision) copy.supports_vision = *e.supports_vision;
  if (e.forced_tool_choice_supported) copy.forced_tool_choice_supported = *e.forced_tool_choice_supported;
  if (e.max_tool_batch_size) copy.max_tool_batch_size = *e.max_tool_batch_size;
  if (e.cache_warming_interval_secs) record_cache_warming(s, key, *e.cache_warming_interval_secs);
  copy.request_option_defaults.merge(e.request_option_defaults);
  if (e.inherits) copy.inherits = e.inherits->as_str();
  if (!s.provider(copy.provider)) {
    s.warn("models." + key + ".provider",
           "unknown provider " + debug_quote(copy.provider) +
               "; provider override ignored, model retains its original provider (this can happen when rolling back to "
               "an earlier version)");
    return;
  }
  s.models.find(key)->second = std::move(copy);
  if (e.class_)
    if (auto cls = s.classes.find(key); cls != s.classes.end()) cls->second.class_ = *e.class_;
}

ModelConfig new_model(const State& s, const std::string& key, const AuthoredModelOverride& e) {
  ModelConfig m;
  m.name = key;
  m.provider = e.provider.value_or("");
  m.provider_name = e.provider_name.value_or("");
  if (e.variant) {
    m.variant = *e.variant;
  } else {
    auto dialect = s.dialects.find(m.provider);
    m.variant = variant_for_dialect(dialect == s.dialects.end() ? std::nullopt : std::optional(dialect->second));
  }
  m.max_tokens = e.max_tokens;
  m.max_output_tokens_per_turn = e.max_output_tokens_per_turn;
  m.stop_sequences = e.stop_sequences;
  m.edit_format = e.edit_format;
  m.context_window = e.context_window;
  m.compaction_threshold = e.compaction_threshold;
  m.request_option_defaults = e.request_option_defaults;
  if (e.inherits) m.inherits = e.inherits->as_str();
  m.compaction_strategy = e.compaction_strategy.value_or(CompactionStrategy::local);
  m.supports_vision = e.supports_vision.value_or(false);
  m.forced_tool_choice_supported = e.forced_tool_choice_supported.value_or(true);
  m.flaky_model_containment = e.flaky_model_containment.value_or(false);
  m.tool_loading = e.tool_loading.value_or(core::ToolLoading::Eager);
  m.max_tool_batch_size = e.max_tool_batch_size.value_or(8);
  return m;
}

void record_new_model_warming(State& s, const std::string& key, const AuthoredModelOverride& e) {
  if (!e.cache_warming_interval_secs || !record_cache_warming(s, key, *e.cache_warming_interval_secs))
    s.cache_warming.insert_or_assign(key, CacheWarmingInterval::disabled());
}

void add_custom_model(State& s, const std::string& name, const std::string& key, const AuthoredModelOverride& e) {
  if (e.provider && s.dynamic_providers.contains(*e.provider)) {
    s.error("models." + name + ".provider", "provider " + debug_quote(*e.provider) +
                                                " is a dynamic provider; custom models cannot be authored for dynamically "
                                                "discovered providers");
    return;
  }
  if (std::size_t slash = key.find('/');
      slash != std::string::npos && slash + 1 < key.size() && s.dynamic_providers.contains(key.substr(0, slash))) {
    if (e.inherits) {
      s.error("models." + name + ".inherits", "dynamic models cannot participate in named model inheritance");
    } else {
      s.warn("models." + name, "overlay for dynamic model " + debug_quote(key) +
                                   " has no effect because the model has not been discovered by the provider; it will "
                                   "apply when the model becomes available");
    }
    return;
  }
  if (e.inherits) {
    s.models.insert_or_assign(key, new_model(s, key, e));
    record_new_model_warming(s, key, e);
    s.classes.insert_or_assign(key, EffectiveModelClass{e.class_.value_or(ModelClass::full), {}, false, false});
    return;
  }
  if (!e.provider) return s.error("models." + name + ".provider", "custom model overrides require a provider reference");
  if (!s.provider(*e.provider))
    return s.warn("models." + name + ".provider",
                  "unknown provider " + debug_quote(*e.provider) +
                      "; this model will be skipped (this can happen when rolling back to an earlier version)");
  if (!e.provider_name) return s.error("models." + name + ".provider_name", "custom model overrides require a provider wire id");
  if (!e.class_) return s.error("models." + name + ".class", "custom model overrides require a model class");
  if (!e.context_window || *e.context_window == 0)
    s.error("models." + name + ".context_window",
            "custom model has no usable context_window for compaction (context_window must be greater than 0)");
  ModelConfig m = new_model(s, key, e);
  if (e.reasoning) m.reasoning = e.reasoning->merge_onto(std::nullopt, name, s.diagnostics);
  s.models.insert_or_assign(key, std::move(m));
  record_new_model_warming(s, key, e);
  s.classes.insert_or_assign(key, EffectiveModelClass{*e.class_, {}, false, false});
}

}  // namespace

void apply_authored_models(State& s) {
  for (const auto& [name, entry] : s.authored.models) {
    const std::string key = s.effective_key(name);
    if (s.is_suppressed(name) || s.is_suppressed(key)) {
      if (s.remove_model(key)) s.removed_models.insert(key);
      continue;
    }
    if (auto off = disabled_provider(s, entry.provider, key, name)) {
      s.warn("models." + name, "overlay for model " + name + " has no effect because its provider " + *off +
                                   " is disabled; it will apply when the provider is re-enabled");
      continue;
    }
    if (entry.enabled == false) {
      if (s.remove_model(key)) s.removed_models.insert(key);
      continue;
    }
    if (entry.inherits) {
      const std::string& parent = entry.inherits->as_str();
      if (auto off = disabled_provider(s, entry.provider, s.effective_key(parent), parent)) {
        s.warn("models." + name, "overlay for model " + name + " has no effect because its provider " + *off +
                                     " is disabled; it will apply when the provider is re-enabled");
        continue;
      }
    }
    if (s.models.contains(key)) {
      overlay_existing(s, key, entry);
    } else {
      add_custom_model(s, name, key, entry);
    }
  }
}

}  // namespace ow::config::expansion
