// Resolving the catalogs of the dynamic providers: for each one, in configuration order, a
// cached catalog while it is fresh or inside the retry back-off, else a live fetch on a freshly
// constructed provider, falling back to the cached catalog when the fetch fails.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/dynamic_catalog.hpp"
#include "config/effective_config.hpp"
#include "config/provider.hpp"
#include "daemon/dynamic_catalog_orchestration/catalog_cache.hpp"
#include "daemon/dynamic_catalog_orchestration/outcomes.hpp"
#include "rt/task.hpp"

namespace ow::providers {
class ProviderFactory;
}

namespace ow::daemon::dynamic_catalog_orchestration {

struct ResolvedCatalogs {
  std::vector<config::DiscoveredProviderCatalog> catalogs;   // stale ones have `from_cache` set
  std::vector<ProviderDiscoveryOutcome> outcomes;            // one per dynamic provider
};

// A live fetch that outlasts this is a transport time-out: a service that accepts the connection
// and never answers would otherwise hold start-up and every reload. It is the providers' own
// total time-out for catalog requests (checked in resolution.cpp).
inline constexpr std::chrono::seconds kLiveFetchTimeout{60};
inline constexpr std::chrono::seconds kShutdownDeadline{10};

struct ResolutionLimits {
  std::chrono::milliseconds live_fetch_timeout = kLiveFetchTimeout;
  std::chrono::milliseconds shutdown_deadline = kShutdownDeadline;
};

// Never fails: each provider's failure is its outcome. `factory` must outlive the task.
rt::Task<ResolvedCatalogs> resolve_dynamic_catalogs(std::optional<std::filesystem::path> cache_root,
                                                    config::EffectiveConfig config,
                                                    const providers::ProviderFactory& factory,
                                                    bool allow_command_substitution, bool skip_cache_serving,
                                                    ResolutionLimits limits = {});

// The same on a private current-thread runtime; for plain threads only, never from inside a task.
using DiscoveryReply = std::function<void(ResolvedCatalogs)>;
void resolve_dynamic_catalogs_blocking_with(const config::EffectiveConfig& config,
                                            const providers::ProviderFactory& factory,
                                            bool allow_command_substitution,
                                            std::optional<std::filesystem::path> cache_root, bool skip_cache_serving,
                                            const DiscoveryReply& reply);

// The provider with its URL and static key substituted; nothing when a command substitution
// ran and failed. Blocking (it may run commands).
std::optional<config::ProviderConfig> substitute_provider_env(config::ProviderConfig provider,
                                                              bool allow_command_substitution);
std::string dynamic_provider_kind(config::ApiType kind);
// The account a cached Copilot record was listed for; nothing for other kinds, a record without
// one, or an empty login.
std::optional<std::string> cached_catalog_account(const CatalogCacheRecord& record);
// The catalog the record's raw listing rebuilds, by the record's kind; nothing when it cannot.
std::optional<config::DiscoveredProviderCatalog> reconstitute_catalog(std::string_view provider,
                                                                      const CatalogCacheRecord& record);

}  // namespace ow::daemon::dynamic_catalog_orchestration
