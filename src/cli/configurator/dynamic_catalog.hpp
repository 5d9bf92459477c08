// Model discovery in the configurator: the worker thread that resolves the live catalogs of
// the draft's dynamic providers (and writes the catalog cache a daemon start reads), the
// generation that keeps a superseded worker's answer out, and the per-provider statuses.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cli/configurator/workers.hpp"
#include "config/effective_config.hpp"

namespace ow::cli::configurator {

// Resolves the cache root (logging a warning and going on without a cache when it cannot),
// then starts the thread. `force` refreshes live instead of serving a fresh cache.
DiscoveryWorkerHandle spawn_dynamic_catalog_worker(config::EffectiveConfig config, bool commands_allowed,
                                                   std::uint64_t generation, bool force);

// Statuses of providers no longer in the layer go; the layer's active dynamic providers become
// Discovering (disabled ones Not attempted) and a worker starts. Without one, nothing runs.
void start_model_discovery(ConfiguratorState& state, bool force);
void restart_model_discovery(ConfiguratorState& state);
// Generation + 1, running statuses marked stopped, the handle dropped.
void cancel_model_discovery(ConfiguratorState& state);
void mark_discoveries_stopped(ConfiguratorState& state);
// F5: with an active dynamic provider, the running worker stops and a forced one starts.
bool retry_model_discovery(ConfiguratorState& state);
// After a provider was added, changed or removed.
void restart_provider_discovery(ConfiguratorState& state);
bool poll_model_discovery_worker(ConfiguratorState& state);

// "{provider}: {status}" in provider-name order, each cut to 600 characters.
std::vector<std::string> discovery_status_lines(const std::map<std::string, ProviderDiscoveryStatus>& statuses);

}  // namespace ow::cli::configurator
