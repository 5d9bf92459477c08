#include "daemon/turn_runner/facet_switcher_factory.hpp"

#include "daemon/state/app_state.hpp"

namespace ow::daemon::turn_runner {

std::shared_ptr<core::FacetSwitcher> build_facet_switcher(FacetSwitcherRequest request) {
  if (!request.app) return nullptr;
  const auto factory = request.app->services.facet_switcher_factory.for_turn;
  if (!factory) return nullptr;
  return factory(std::move(request));
}

}  // namespace ow::daemon::turn_runner
