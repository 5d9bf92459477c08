// POST /facet: switches the session's active facet outside any turn. The route takes the turn
// slot itself, refuses an unknown or already active facet, runs the facet switch transaction,
// publishes the change and, when the facet brought another model, checks the history against
// that model's capacity before it answers.
#include <memory>
#include <string>
#include <utility>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "core/wire/prompt_bodies.hpp"
#include "core/wire/status_bodies.hpp"
#include "core/wire/switch_bodies.hpp"
#include "daemon/agent_loop/history/history_estimates.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/session_switch/facet_switch.hpp"
#include "daemon/routes/model/model_common.hpp"
#include "daemon/routes/operation_parts.hpp"
#include "daemon/routes/read_json.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/session_switch/turn_slot.hpp"
#include "daemon/compaction/orchestrator/capacity_after_switch.hpp"
#include "daemon/session_switch/model_state.hpp"
#include "daemon/session_switch/model_switch_commit.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::routes {
namespace {

using facet_switch::FacetSwitchError;

// The route's answer to a failed transaction.
httpd::Response facet_failure(FacetSwitchError error, const std::string& requested) {
  return std::visit(
      [&](auto&& e) -> httpd::Response {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, FacetSwitchError::DurableStateInconsistent>) {
          return durable_state_inconsistent_answer();
        } else if constexpr (std::is_same_v<E, FacetSwitchError::Tool>) {
          const auto& kind = e.error.v;
          if (std::holds_alternative<core::ToolError::PermissionDenied>(kind))
            return option_error(403, "transition_denied", "facet transition not allowed");
          if (std::holds_alternative<core::ToolError::EditFailed>(kind))
            return option_error(500, "internal_error", "failed to persist facet fencepost");
          if (std::holds_alternative<core::ToolError::InvalidInput>(kind))
            return option_error(400, "invalid_input",
                                "facet '" + requested + "' could not be activated: permission config is invalid");
          if (std::holds_alternative<core::ToolError::Unavailable>(kind))
            return option_error(503, "shutting_down", "daemon is shutting down");
          return option_error(500, "internal_error", e.error.display());
        } else if constexpr (std::is_same_v<E, FacetSwitchError::TemplateSkill>) {
          return option_error(422, "facet_template_skill_failed",
                              "facet '" + e.facet + "' template skill '" + e.skill + "' failed (" + e.reason + ")");
        } else if constexpr (std::is_same_v<E, FacetSwitchError::UnresolvedModelPin>) {
          return option_error(400, "unknown_facet_model", e.text);
        } else if constexpr (std::is_same_v<E, FacetSwitchError::PortableConversion>) {
          return option_error(500, "internal_error", "portable conversion failed: " + e.text);
        } else if constexpr (std::is_same_v<E, FacetSwitchError::ConfirmationCancelled>) {
          return option_error(500, "internal_error", "facet switch cancelled");
        } else if constexpr (std::is_same_v<E, FacetSwitchError::ToolExposure>) {
          return option_error(422, "deferred_catalog_without_tool_search", e.text);
        } else {
          return option_error(400, "admission_rejected", e.text);
        }
      },
      std::move(error.v));
}

rt::Task<httpd::Response> switch_facet(std::shared_ptr<state::AppState> app, core::FacetRequest request) {
  if (!app->ensure_session_state_consistent()) co_return durable_state_inconsistent_answer();
  std::optional<session_switch::TurnSlotGuard> taken = session_switch::TurnSlotGuard::try_acquire(app);
  if (!taken) co_return option_error(409, "turn_in_flight", "a turn is already in flight");
  // Shared with the commit, which keeps the slot until it ends; given back when both are done.
  auto slot = std::make_shared<session_switch::TurnSlotGuard>(std::move(*taken));

  const std::shared_ptr<const services::FacetRegistry> registry = app->services.facet_registry.load();
  if (!registry || !registry->get(request.facet))
    co_return option_error(422, "unknown_facet", "facet '" + request.facet + "' is not registered");
  const std::string from_facet = app->session.active_facet.get();
  if (from_facet == request.facet) co_return option_error(409, "no_change", "facet is already '" + request.facet + "'");
  const std::string model_before = app->models.active_model.get().model;

  facet_switch::FacetSwitchCall call;
  call.target = request.facet;
  call.trigger = facet_switch::FacetSwitchTrigger::manual_route;
  call.prompt_id = core::PromptId::new_v7();
  call.context = facet_switch::FacetModelSwapContext::from_app_state(app);
  call.held_slot = slot;
  auto switched = co_await facet_switch::perform_facet_switch(app, std::move(call));
  // Whatever the outcome: a rollback changes the history as well.
  session_switch::store_root_conversation_id_of(*app);
  if (!switched) co_return facet_failure(std::move(switched.error()), request.facet);

  core::FacetSwitchResponse answer;
  core::SyncRecordKindV1 changed_record{core::SyncRecordKindV1::FacetChanged{from_facet, request.facet}};
  auto changed = co_await app->publish_sync_record_logged(std::move(changed_record));
  if (changed) {
    answer.resulting_cursor = changed->revision;
    answer.target_revision = changed->revision;
  }

  const std::shared_ptr<const config::EffectiveConfig> config = app->models.config.load();
  const std::string model_after = app->models.active_model.get().model;
  config::ModelConfig entry = session_switch::active_model_config(config->config, model_after);
  // A model change clears the measured usage; the history's estimate stands in until a turn
  // reports one.
  if (!app->session.session_history.usage->get()) {
    const std::vector<core::Message> history = app->session.session_history.messages->with(
        [](const history::HistoryLog& log) { return log.messages(); });
    std::optional<usage::UsageSnapshot> seeded =
        agent_loop::provider_history::estimate_stable_usage_for_history(history, entry.variant);
    if (seeded) app->session.published_stable_usage.set(std::move(seeded));
  }
  if (model_after != model_before) {
    // The capacity check measures the next request itself: the seeded usage leaves out the tools.
    const std::optional<std::uint64_t> not_measured;
    co_await compaction::ensure_model_capacity_after_switch(app, std::move(entry), not_measured);
  }
  co_return httpd::Response::json(200, rl::to_json(answer));
}

}  // namespace

httpd::Task<httpd::Response> facet(std::shared_ptr<state::AppState> app, httpd::Request& request) {
  OW_CO_TRY_OR(auto body, co_await read_json<core::FacetRequest>(request), std::move(error));
  co_return co_await switch_facet(std::move(app), std::move(body));
}

void describe_facet(OperationDescription& operation) {
  boost::json::object request_body = json_response(operation, "", rl::ops_of<core::FacetRequest>());
  request_body.erase("description");
  request_body["required"] = true;
  operation.members["requestBody"] = std::move(request_body);
  add_json_response(operation, "200", "Facet switched.", rl::ops_of<core::FacetSwitchResponse>());
  add_json_response(operation, "400",
                    "Invalid request: the facet's model pin could not be resolved (`unknown_facet_model`), the facet's "
                    "permission configuration is invalid (`invalid_input`), or the facet's pinned model was rejected "
                    "by model admission (`admission_rejected`).",
                    rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "401", kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
  add_json_response(operation, "403", "Transition denied.", rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "409", "Turn in flight or no facet change.", rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "422", "Unknown facet.", rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "500", "Internal error persisting facet fencepost.", rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "503", "Daemon shutting down.", rl::ops_of<core::ErrorBody>());
}

}  // namespace ow::daemon::routes
