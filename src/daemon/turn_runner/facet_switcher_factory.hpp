// The facet switchers a running turn hands out, through the factory the daemon's wiring put in
// the session's services. Without one no switcher is built.
#pragma once

#include <memory>

#include "daemon/state/facet_switcher_factory.hpp"

namespace ow::daemon::turn_runner {

using FacetSwitcherCaller = state::FacetSwitcherCaller;
using FacetSwitcherRequest = state::FacetSwitcherRequest;

// None before the wiring ran, or without a daemon state.
std::shared_ptr<core::FacetSwitcher> build_facet_switcher(FacetSwitcherRequest request);

}  // namespace ow::daemon::turn_runner
