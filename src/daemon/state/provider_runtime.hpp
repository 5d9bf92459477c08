// The application state's provider runtime: the active model's route and the small records of
// provider health and prompt-cache tracking that every turn of the session shares. Each is a
// shared handle with its own lock, so a turn runner holds the same objects.
#pragma once

#include <memory>
#include <optional>

#include "config/effective_config.hpp"
#include "core/options/resolved_selection.hpp"
#include "daemon/cache_tracking/cache_tracking.hpp"
#include "daemon/model_routing/routing_catalog.hpp"
#include "daemon/provider_health/backoff_projection.hpp"
#include "daemon/provider_health/classifier_breaker.hpp"
#include "daemon/provider_health/flex_breaker.hpp"
#include "daemon/provider_health/provider_cooldowns.hpp"
#include "daemon/provider_health/served_model.hpp"
#include "daemon/provider_health/stream_liveness.hpp"
#include "rt/clock.hpp"
#include "rt/locked.hpp"

namespace ow::daemon::state {

// Every record is made by the constructor (provider_runtime.cpp): as default member
// initialisers, their make_shared would be instantiated in every file that includes this.
struct ProviderRuntime {
  // `clock` drives the cooldowns and the cooldown wait alike.
  ProviderRuntime(const model_routing::ModelRoutingCatalog& catalog, const config::Config& config,
                  const core::ResolvedSelectionV1& selection, std::shared_ptr<rt::Clock> clock);

  model_routing::RouteSlot active_route;
  std::shared_ptr<provider_health::ProviderCooldowns> provider_cooldowns;
  provider_health::ActiveCooldownSlot active_cooldown;
  std::shared_ptr<rt::Locked<provider_health::FlexCircuitBreaker>> flex_breaker;
  std::shared_ptr<rt::Locked<provider_health::ClassifierBreaker>> classifier_breaker;
  provider_health::ServedModelSlot served_model;
  std::shared_ptr<rt::Locked<provider_health::ActiveBackoffProjection>> backoff_projection;
  provider_health::LivenessSlot provider_stream_liveness;
  provider_health::SessionActivitySlot session_activity;
  std::shared_ptr<rt::Locked<cache_tracking::CacheHitState>> cache_hit_state;
};

}  // namespace ow::daemon::state
