#include "daemon/agent_loop/post_batch/route_adoption.hpp"

#include <optional>
#include <string>
#include <vector>

#include "base/log/log.hpp"
#include "base/timestamp.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/turn_runner/turn_runner.hpp"

namespace ow::daemon::agent_loop::post_batch {
namespace {

constexpr std::string_view kRouteAdoptionTarget = "ostrawind_daemon::agent_loop::post_batch";

using model_routing::RouteStateV1;

std::vector<std::string> selectors_of(const core::ResolvedRouteV1& route) {
  std::vector<std::string> selectors;
  selectors.reserve(route.candidates.size());
  for (const auto& candidate : route.candidates) selectors.push_back(candidate.selector);
  return selectors;
}

struct Reconciled {
  std::optional<RouteStateV1> rollback;   // absent: nothing to adopt
  std::optional<RouteStateV1> adopted;
  std::optional<std::string> error;
};

Reconciled reconcile_locked(std::optional<RouteStateV1>& current, const model_routing::ModelRoutingCatalog& catalog,
                            const SubagentRouteContext& context) {
  Reconciled out;
  const std::uint64_t published = catalog.generation();
  if (!current || current->snapshot_ref().generation >= published || context.adoption_exempt) return out;
  out.rollback = current;
  const core::SelectionRoutingSnapshotV1& snapshot = current->snapshot_ref();
  core::SelectionTargetV1 target = snapshot.route.target;
  std::vector<std::string> selectors;
  if (auto route = catalog.route_for_target(target)) {
    target = route->target;
    selectors = selectors_of(*route);
  } else {
    selectors.push_back(snapshot.current());
  }
  auto reconciled =
      current->reconcile_with_reason(std::move(target), std::move(selectors), published, std::string(kPublishedGenerationReason));
  if (!reconciled) {
    out.error = reconciled.error().display();
    return out;
  }
  if (!context.keep_position) current->reset_to_first();
  out.adopted = current;
  return out;
}

}  // namespace

rt::Task<std::expected<void, TurnError>> adopt_subagent_model_group_generation(
    std::shared_ptr<turn_runner::TurnRunner> runner, std::shared_ptr<SubagentRouteContext> context) {
  using Result = std::expected<void, TurnError>;
  if (!context || !context->route_state || !context->catalog) co_return Result{};
  const std::shared_ptr<const model_routing::ModelRoutingCatalog> catalog = context->catalog();
  if (!catalog) co_return Result{};
  const model_routing::RouteSlot slot = context->route_state;
  Reconciled reconciled = slot->with(
      [&](std::optional<RouteStateV1>& current) { return reconcile_locked(current, *catalog, *context); });
  if (reconciled.error) {
    OW_LOG_ERROR(kRouteAdoptionTarget, "failed to reconcile subagent model-group generation", {"error", *reconciled.error});
    co_return Result(std::unexpect, TurnError::event_dispatch_failed());
  }
  if (!reconciled.adopted) co_return Result{};
  const RouteStateV1 adopted = *reconciled.adopted;

  std::vector<core::Message> record;
  record.push_back(core::Message{core::Message::ModelRoutingV1{adopted.snapshot(), base::now_utc()}});
  auto persisted = co_await turn_runner_impl::append_messages(runner, std::move(record));
  if (!persisted) {
    slot->with([&](std::optional<RouteStateV1>& current) { current = reconciled.rollback; });
    co_return Result(std::unexpect, turn_runner_impl::reminder_persist_error("subagent model route adoption", persisted.error()));
  }

  const std::shared_ptr<const config::EffectiveConfig> config = context->config ? context->config() : nullptr;
  auto prepared = config ? catalog->prepare_candidate(adopted, config->config)
                         : catalog->prepare_candidate(adopted, config::Config{});
  if (!prepared) {
    OW_LOG_ERROR(kRouteAdoptionTarget, "failed to prepare adopted subagent route candidate", {"error", prepared.error().display()});
    co_return Result(std::unexpect, TurnError::event_dispatch_failed());
  }
  const auto provider_map = context->providers ? context->providers() : nullptr;
  std::shared_ptr<ow::providers::Provider> provider;
  if (provider_map) {
    if (auto found = provider_map->find(prepared->model.model.provider); found != provider_map->end())
      provider = found->second;
  }
  if (!provider) co_return Result(std::unexpect, TurnError::event_dispatch_failed());

  runner->model.provider = std::move(provider);
  runner->model.model = prepared->model.model;
  runner->model.reasoning_effort = prepared->model.reasoning_effort;
  runner->model.route_state = adopted;
  OW_LOG_INFO(kRouteAdoptionTarget, "adopted published model-group generation at phase boundary",
              {"event", "subagent.model_route_adopted"},
              {"subagent_handle", runner->identity.subagent_handle.value_or("")}, {"generation", catalog->generation()},
              {"model", runner->model.model.name});
  co_return Result{};
}

}  // namespace ow::daemon::agent_loop::post_batch
