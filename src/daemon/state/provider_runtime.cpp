#include "daemon/state/provider_runtime.hpp"

namespace ow::daemon::state {

ProviderRuntime::ProviderRuntime(const model_routing::ModelRoutingCatalog& catalog, const config::Config& config,
                                 const core::ResolvedSelectionV1& selection, std::shared_ptr<rt::Clock> clock)
    : active_route(model_routing::make_route_slot(catalog.route_for_active_model(config, selection.model))),
      provider_cooldowns(clock ? std::make_shared<provider_health::ProviderCooldowns>(std::move(clock))
                               : provider_health::ProviderCooldowns::production()) {}

}  // namespace ow::daemon::state
