// The working state of one expansion run, shared by its steps. Internal to the loader.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/authored_config.hpp"
#include "config/dynamic_catalog.hpp"
#include "config/effective_config.hpp"

namespace ow::config::expansion {

struct State {
  const AuthoredConfig& authored;
  const std::vector<DiscoveredProviderCatalog>* catalogs = nullptr;   // null: none supplied
  const std::set<std::string>* suppressed = nullptr;

  std::vector<ProviderConfig> providers;
  rl::ordered_map<std::string, ModelConfig> models;
  rl::ordered_map<std::string, EffectiveModelClass> classes;
  std::map<std::string, CacheWarmingInterval> cache_warming;
  std::vector<ConfigDiagnostic> diagnostics;
  std::set<std::string> removed_models;
  std::set<std::string> disabled_providers;
  // Bare catalog model name to its effective key; nullopt once two providers offer the name.
  std::map<std::string, std::optional<std::string>, std::less<>> catalog_aliases;
  std::map<std::string, std::optional<std::string>, std::less<>> disabled_aliases;
  std::map<std::string, ApiType, std::less<>> dialects;
  std::set<std::string, std::less<>> dynamic_providers;
  // Shipped groups built from the tier selections, overlaid by the authored ones.
  AuthoredModelGroups combined_groups;

  // Removes a model from the models, class and cache-warming maps; true when it was there.
  bool remove_model(const std::string& key);
  const ProviderConfig* provider(std::string_view name) const;
  // The effective key of a name: its unambiguous catalog alias, else the name itself.
  std::string effective_key(std::string_view name) const;
  bool is_suppressed(const std::string& key) const { return suppressed && suppressed->contains(key); }
  void error(std::string path, std::string message) { diagnostics.push_back(ConfigDiagnostic::make(std::move(path), std::move(message))); }
  void warn(std::string path, std::string message) { diagnostics.push_back(ConfigDiagnostic::warning(std::move(path), std::move(message))); }
};

ModelVariant variant_for_dialect(std::optional<ApiType> dialect);

// The steps that live in files of their own, in pipeline order.
void apply_authored_models(State& s);           // authored `models` entries
void resolve_inheritance(State& s);             // `inherits`
void resolve_tiers_and_classifier(State& s, EffectiveConfig& out);
// Runs on the assembled configuration: `out` holds the models and providers by now.
void publish_model_groups(State& s, EffectiveConfig& out);

}  // namespace ow::config::expansion
