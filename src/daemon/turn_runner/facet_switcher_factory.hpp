// The facet switchers a running turn hands out. The facet switch transaction sits above the
// turn's modules (it commits through the routes' model switch), so the daemon's wiring hands
// the factory in before the first turn. Without one no switcher is built.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/ids/uuid_ids.hpp"
#include "core/tool/tool_context.hpp"
#include "rt/watch.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::turn_runner {

// Who asks the switcher; reported with the commit's telemetry span.
enum class FacetSwitcherCaller : std::uint8_t { tool_call, compact_context };

struct FacetSwitcherRequest {
  std::shared_ptr<state::AppState> app;
  core::PromptId prompt_id;
  std::optional<rt::watch::Receiver<std::uint64_t>> turn_cancel;
  FacetSwitcherCaller caller = FacetSwitcherCaller::tool_call;
};

using FacetSwitcherFactory = std::shared_ptr<core::FacetSwitcher> (*)(FacetSwitcherRequest request);
void set_facet_switcher_factory(FacetSwitcherFactory factory);
// None before the wiring ran, or without a daemon state.
std::shared_ptr<core::FacetSwitcher> build_facet_switcher(FacetSwitcherRequest request);

}  // namespace ow::daemon::turn_runner
