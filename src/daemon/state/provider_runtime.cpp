#include "daemon/state/provider_runtime.hpp"

namespace ow::daemon::state {

ProviderRuntime::ProviderRuntime(const model_routing::ModelRoutingCatalog& catalog, const config::Config& config,
                                 const core::ResolvedSelectionV1& selection, std::shared_ptr<rt::Clock> clock)
    : active_route(model_routing::make_route_slot(catalog.route_for_active_model(config, selection.model))),
      provider_cooldowns(clock ? std::make_shared<provider_health::ProviderCooldowns>(std::move(clock))
                               : provider_health::ProviderCooldowns::production()),
      active_cooldown(std::make_shared<rt::Locked<std::optional<provider_health::ActiveCooldown>>>()),
      flex_breaker(std::make_shared<rt::Locked<provider_health::FlexCircuitBreaker>>()),
      classifier_breaker(std::make_shared<rt::Locked<provider_health::ClassifierBreaker>>()),
      served_model(std::make_shared<rt::Locked<std::optional<provider_health::ServedModelObservation>>>()),
      backoff_projection(std::make_shared<rt::Locked<provider_health::ActiveBackoffProjection>>()),
      provider_stream_liveness(provider_health::new_provider_stream_liveness().first),
      session_activity(std::make_shared<rt::Locked<provider_health::SessionActivity>>()),
      cache_hit_state(std::make_shared<rt::Locked<cache_tracking::CacheHitState>>()) {}

}  // namespace ow::daemon::state
