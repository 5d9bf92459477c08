// Expansion: one authored configuration (already layered and merged) becomes the effective
// configuration: providers resolved against the built-in catalog, catalog and discovered
// models, authored model entries and inheritance, output reserves and compaction thresholds,
// tier defaults, the classifier model and the published model-group routes. Expansion never
// fails; every problem is a diagnostic, and whether errors end a load is the caller's call.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "config/authored_config.hpp"
#include "config/dynamic_catalog.hpp"
#include "config/effective_config.hpp"

namespace ow::config {

EffectiveConfig expand_authored_config(const AuthoredConfig& authored);
EffectiveConfig expand_authored_config_with_dynamic_catalogs(const AuthoredConfig& authored,
                                                            const std::vector<DiscoveredProviderCatalog>& catalogs);
// `suppressed` holds effective model keys that must not appear in the result.
EffectiveConfig expand_authored_config_with_suppressed_models(const AuthoredConfig& authored,
                                                             const std::set<std::string>& suppressed);

}  // namespace ow::config
