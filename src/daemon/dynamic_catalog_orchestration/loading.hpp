// Loading the effective configuration when some providers discover their models at run time:
// the authored load and expansion, the catalog resolution, the expansion with the discovered
// catalogs, and an offline-validated fallback for when that fails.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "config/effective_config.hpp"
#include "config/error.hpp"
#include "daemon/dynamic_catalog_orchestration/outcomes.hpp"
#include "rt/task.hpp"

namespace ow::providers {
class ProviderFactory;
}

namespace ow::daemon::dynamic_catalog_orchestration {

using LoadResult = std::expected<config::EffectiveConfig, config::Error>;

struct DynamicAwareLoad {
  LoadResult result;
  // Only when dynamic providers exist, the expansion with their catalogs failed and the
  // configuration validates without them.
  std::optional<config::EffectiveConfig> static_fallback;
  std::vector<ProviderDiscoveryOutcome> outcomes;
  bool dynamic_resolution_ran = false;
  bool any_stale_catalog = false;
};

// `use_layers`: the two paths are the user and project layers; else explicit files.
// `factory` must outlive the task.
rt::Task<DynamicAwareLoad> load_effective_dynamic_aware_async_with_outcomes(std::optional<std::filesystem::path> global,
                                                                            std::optional<std::filesystem::path> project,
                                                                            const providers::ProviderFactory& factory,
                                                                            bool use_layers);
// Blocking forms on a private runtime, for plain threads only; catalog warnings raised meanwhile
// are kept for take_deferred_catalog_warnings.
std::pair<LoadResult, std::vector<ProviderDiscoveryOutcome>> load_effective_dynamic_aware_with_outcomes(
    const std::optional<std::filesystem::path>& global, const std::optional<std::filesystem::path>& project,
    const providers::ProviderFactory& factory, bool use_layers);
LoadResult load_effective_dynamic_aware(const std::optional<std::filesystem::path>& global,
                                        const std::optional<std::filesystem::path>& project,
                                        const providers::ProviderFactory& factory, bool use_layers);

bool effective_has_dynamic_providers(const config::EffectiveConfig& config);
// A validation failure gets the discovery lines appended, one per line; anything else is unchanged.
LoadResult append_discovery_warnings_to_blocking_error(LoadResult result,
                                                       const std::vector<ProviderDiscoveryOutcome>& outcomes);

}  // namespace ow::daemon::dynamic_catalog_orchestration
