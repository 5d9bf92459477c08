#include "daemon/turn_runner/facet_switcher_factory.hpp"

#include <atomic>

namespace ow::daemon::turn_runner {

namespace {
std::atomic<FacetSwitcherFactory> g_factory{nullptr};
}

void set_facet_switcher_factory(FacetSwitcherFactory factory) { g_factory.store(factory); }

std::shared_ptr<core::FacetSwitcher> build_facet_switcher(FacetSwitcherRequest request) {
  const FacetSwitcherFactory factory = g_factory.load();
  if (!factory || !request.app) return nullptr;
  return factory(std::move(request));
}

}  // namespace ow::daemon::turn_runner
