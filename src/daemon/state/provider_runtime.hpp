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

struct ProviderRuntime {
  // `clock` drives the cooldowns and the cooldown wait alike.
  ProviderRuntime(const model_routing::ModelRoutingCatalog& catalog, const config::Config& config,
                  const core::ResolvedSelectionV1& selection, std::shared_ptr<rt::Clock> clock);

  model_routing::RouteSlot active_route;
  std::shared_ptr<provider_health::ProviderCooldowns> provider_cooldowns;
  provider_health::ActiveCooldownSlot active_cooldown =
      std::make_shared<rt::Locked<std::optional<provider_health::ActiveCooldown>>>();
  std::shared_ptr<rt::Locked<provider_health::FlexCircuitBreaker>> flex_breaker =
      std::make_shared<rt::Locked<provider_health::FlexCircuitBreaker>>();
  std::shared_ptr<rt::Locked<provider_health::ClassifierBreaker>> classifier_breaker =
      std::make_shared<rt::Locked<provider_health::ClassifierBreaker>>();
  provider_health::ServedModelSlot served_model =
      std::make_shared<rt::Locked<std::optional<provider_health::ServedModelObservation>>>();
  std::shared_ptr<rt::Locked<provider_health::ActiveBackoffProjection>> backoff_projection =
      std::make_shared<rt::Locked<provider_health::ActiveBackoffProjection>>();
  provider_health::LivenessSlot provider_stream_liveness = provider_health::new_provider_stream_liveness().first;
  provider_health::SessionActivitySlot session_activity =
      std::make_shared<rt::Locked<provider_health::SessionActivity>>();
  std::shared_ptr<rt::Locked<cache_tracking::CacheHitState>> cache_hit_state =
      std::make_shared<rt::Locked<cache_tracking::CacheHitState>>();
};

}  // namespace ow::daemon::state
