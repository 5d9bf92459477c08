// A sub-agent takes up a newly published model-group generation between two batches: its route
// is reconciled with the new catalog, persisted as a model_routing_v1 entry, and the route's
// candidate replaces the runner's model and provider. Nothing happens at the generation the
// route already holds.
#pragma once

#include <expected>
#include <functional>
#include <memory>

#include "config/effective_config.hpp"
#include "daemon/agent_loop/types.hpp"
#include "daemon/model_routing/route_state.hpp"
#include "daemon/model_routing/routing_catalog.hpp"
#include "providers/provider.hpp"
#include "rt/task.hpp"

namespace ow::daemon::turn_runner {
struct TurnRunner;
}

namespace ow::daemon::agent_loop::post_batch {

// What a sub-agent's parent context lends the adoption.
struct SubagentRouteContext {
  // The catalog snapshot published to the session's consumers, read once per adoption.
  std::function<std::shared_ptr<const model_routing::ModelRoutingCatalog>()> catalog;
  model_routing::RouteSlot route_state;
  // The route stays on its generation (a pinned selection).
  bool adoption_exempt = false;
  // The reconciled route keeps its position instead of starting from its first candidate.
  bool keep_position = false;
  // The application's current provider settings and providers by name.
  std::function<std::shared_ptr<const config::EffectiveConfig>()> config;
  std::function<std::shared_ptr<const std::map<std::string, std::shared_ptr<providers::Provider>>>()> providers;
};

inline constexpr std::string_view kPublishedGenerationReason = "published_generation";

// Ok without a context, without a route, at or past the published generation, or when exempt.
rt::Task<std::expected<void, TurnError>> adopt_subagent_model_group_generation(
    std::shared_ptr<turn_runner::TurnRunner> runner, std::shared_ptr<SubagentRouteContext> context);

}  // namespace ow::daemon::agent_loop::post_batch
