// POST /model/options: changes one request option of the active model. The route owns the
// turn slot for the whole request; it validates first, appends one durable record, and only
// then replaces the live assignments and tells the clients.
#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json.hpp>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "config/request_options.hpp"
#include "core/options/model_options_state.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/model_options/model_request_options.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/model/model_common.hpp"
#include "daemon/session_switch/model_state.hpp"
#include "daemon/routes/operation_parts.hpp"
#include "daemon/routes/read_json.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/session_switch/turn_slot.hpp"
#include "daemon/state/app_state.hpp"
#include "rt/clock.hpp"

namespace ow::daemon::routes {
namespace {

using core::ModelOptionMutation;

std::string value_text(const core::RequestOptionValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, core::RequestOptionValue::Boolean>)
          return v.value ? "true" : "false";
        else
          return v.value.as_str();
      },
      value.v);
}

const core::RequestOptionKey& mutation_key(const ModelOptionMutation& mutation) {
  return std::visit([](const auto& m) -> const core::RequestOptionKey& { return m.key; }, mutation.v);
}

httpd::Response parse_error_answer(const config::RequestOptionParseError& error) {
  std::string code = "invalid_option_action";
  if (std::holds_alternative<core::UnknownOptionKey>(error.v)) code = "unknown_option_key";
  else if (std::holds_alternative<core::InvalidOptionValue>(error.v)) code = "invalid_option_value";
  else if (std::holds_alternative<core::QuarantinedOption>(error.v)) code = "quarantined_option";
  return option_error(400, std::move(code), error.display());
}

httpd::Response unknown_key(const core::RequestOptionKey& key) {
  return option_error(400, "unknown_option_key", "unknown request option key: " + key.as_str());
}

struct Applied {
  core::RequestOptionAssignmentMap next;
  ModelOptionMutation action;   // with the canonical key (and value)
};

std::expected<Applied, httpd::Response> apply_mutation(const config::RequestOptionCapabilitySet& capabilities,
                                                       const core::RequestOptionAssignmentMap& current,
                                                       const ModelOptionMutation& mutation) {
  Applied applied{current, mutation};
  const core::RequestOptionKey& key = mutation_key(mutation);
  const std::optional<core::RequestOptionKey> canonical = capabilities.canonical_key(key.as_str());
  if (!canonical) return std::unexpected(unknown_key(key));
  if (const auto* set = std::get_if<ModelOptionMutation::Set>(&mutation.v)) {
    auto assigned = capabilities.canonicalize_assignment(canonical->as_str(), set->value);
    if (!assigned) return std::unexpected(parse_error_answer(assigned.error()));
    applied.next.insert(assigned->first, assigned->second);
    applied.action = ModelOptionMutation{ModelOptionMutation::Set{assigned->first, assigned->second}};
    return applied;
  }
  applied.next.remove(*canonical);
  if (std::holds_alternative<ModelOptionMutation::Remove>(mutation.v))
    applied.action = ModelOptionMutation{ModelOptionMutation::Remove{*canonical}};
  else
    applied.action = ModelOptionMutation{ModelOptionMutation::Inherit{*canonical}};
  return applied;
}

std::string no_change_message(const config::ModelConfig& model, const ModelOptionMutation& action) {
  const core::RequestOptionKey& key = mutation_key(action);
  if (const auto* set = std::get_if<ModelOptionMutation::Set>(&action.v))
    return "`" + key.as_str() + " = " + value_text(set->value) + "` is already set";
  if (model.request_option_defaults.get(key)) return "`" + key.as_str() + "` already inherits its default";
  return "`" + key.as_str() + "` is already unset";
}

rt::Task<httpd::Response> change_option(std::shared_ptr<state::AppState> app, ModelOptionMutation mutation) {
  if (!app->ensure_session_state_consistent()) co_return durable_state_inconsistent_answer();
  std::optional<session_switch::TurnSlotGuard> slot = session_switch::TurnSlotGuard::try_acquire(app);
  if (!slot) co_return option_error(409, "turn_in_flight", "a turn is already in flight");

  const std::shared_ptr<const config::EffectiveConfig> config = app->models.config.load();
  const std::string active_name = app->models.active_model.with([](const core::ResolvedSelectionV1& s) { return s.model; });
  const config::ModelConfig model = session_switch::active_model_config(config->config, active_name);
  const std::optional<core::ReasoningEffort> effort = app->models.reasoning_effort.get();
  const core::RequestOptionAssignmentMap current =
      app->models.model_request_options.with([](const state::ModelRequestOptionsState& s) { return s.assignments; });

  const std::optional<model_options::ProviderIdentity> identity =
      model_options::provider_identity_for_model(config->config, model);
  if (!identity)
    co_return option_error(400, "option_capabilities_unavailable",
                           "provider '" + model.provider + "' for model '" + model.name +
                               "' is not configured; request options are unavailable");
  const config::RequestOptionCapabilitySet capabilities =
      config::request_option_capabilities_for(identity->api_type, identity->catalog_name, model.provider_name);

  auto applied = apply_mutation(capabilities, current, mutation);
  if (!applied) co_return std::move(applied.error());
  // By their written form: a value read back from the history is an open string, the same
  // value just canonicalised is an enum one, and both mean the same assignment.
  if (rl::to_json(applied->next) == rl::to_json(current)) co_return option_error(409, "no_change", no_change_message(model, applied->action));

  const auto resolve = [&](const core::RequestOptionAssignmentMap& map) {
    return model_options::resolve_model_request_options(model, identity->api_type, identity->catalog_name, map);
  };
  const model_options::ResolvedModelRequestOptions before = resolve(current);
  const model_options::ResolvedModelRequestOptions after = resolve(applied->next);

  if (const auto* set = std::get_if<ModelOptionMutation::Set>(&applied->action.v)) {
    const std::string& key = set->key.as_str();
    if (std::ranges::find(after.quarantined, key) != after.quarantined.end()) {
      std::string message = "request option " + key + " cannot be applied";
      for (const std::string& diagnostic : after.diagnostics) {
        if (diagnostic.find(key) != std::string::npos) {
          message = diagnostic;
          break;
        }
      }
      co_return option_error(400, "incompatible_options", std::move(message));
    }
  }

  const core::ResolvedSelectionV1 from = config::resolve_selection_for_model(model, effort, before.effective.map);
  const core::ResolvedSelectionV1 to = config::resolve_selection_for_model(model, effort, after.effective.map);
  const std::uint64_t seq = app->models.selection_sequence->take();
  core::ResolvedSelectionSnapshotV1 selection = core::ResolvedSelectionSnapshotV1::from_selection(
      from.model, to, applied->next, after.nondefault_explicit, !after.quarantined.empty(), seq);

  const rl::Timestamp now = rl::Timestamp::from_system(rt::current_clock().utc_now());
  std::vector<core::Message> records;
  records.push_back(core::Message{core::Message::ModelOptionsChangedV1{applied->action, selection, now}});
  const history::HistoryTx tx = history::HistoryTx::for_state(app);
  auto appended = co_await tx.append(std::move(records));
  if (!appended) {
    OW_LOG_WARN(kModelRouteTarget, "failed to persist model option change", {"err", appended.error().display()});
    co_return option_error(503, "history_persistence_failed", "failed to persist model option change");
  }

  app->models.model_request_options.with(
      [&](state::ModelRequestOptionsState& s) { s.commit_assignments(applied->next); });
  app->invalidate_cache_hit_state();
  app->session.session_history.usage->set(std::nullopt);

  const dispatch::ScopedEventSender sender = app->event_sender();
  core::DaemonEvent changed(core::DaemonEvent::ModelOptionsChanged{applied->action, std::move(selection), std::nullopt});
  (void)co_await sender.send(std::move(changed));
  slot->release();
  co_return httpd::Response::empty(200);
}

}  // namespace

httpd::Task<httpd::Response> model_options(std::shared_ptr<state::AppState> app, httpd::Request& request) {
  OW_CO_TRY_OR(auto body, co_await read_json<core::ModelOptionMutation>(request), std::move(error));
  co_return co_await change_option(std::move(app), std::move(body));
}

void describe_model_options(OperationDescription& operation) {
  operation.members["summary"] = "Mutate one request option for the active model.";
  operation.members["description"] =
      "This top-level HTTP mutator acquires and releases `turn_slot` itself. It is\n"
      "not an in-turn helper: startup/resume and subagent completion paths already\n"
      "run under the parent-owned slot and must not call this route or reacquire it.\n"
      "\n"
      "The action is typed in core (`set`, `remove`, or `inherit`). `Set` actions\n"
      "are validated and canonicalized against the active model's capability set\n"
      "before any history mutation: unknown keys, invalid values,\n"
      "declaration-quarantined options, and incompatible resulting selections\n"
      "return a typed `400`. `Remove` and `Inherit` are idempotent removals of\n"
      "explicit state; an unknown or absent key leaves the map unchanged and\n"
      "returns `409 no_change`. The history append is completed before the live\n"
      "assignment owner changes, and `last_observed` is preserved.\n"
      "\n"
      "Status taxonomy is endpoint-specific and mutually exclusive: `200` means\n"
      "the option changed; `400` covers malformed/unsupported/incapable request\n"
      "data; `409` covers an occupied slot or a no-op; and `503` covers durable\n"
      "history persistence failure.\n"
      "\n"
      "Usage/cache predicate: an options-only change clears transient\n"
      "`last_usage` and invalidates cache-hit fingerprints because the provider\n"
      "request prefix changed, but it preserves the durable `log.jsonl.usage`\n"
      "sibling and stable context gauge. A model transition clears both transient\n"
      "usage and the durable sibling (and reseeds the stable gauge) because the\n"
      "model/context accounting family changed. These are intentionally distinct\n"
      "lifecycle operations.";
  boost::json::object request_body = json_response(operation, "", rl::ops_of<core::ModelOptionMutation>());
  request_body.erase("description");
  request_body["required"] = true;
  operation.members["requestBody"] = std::move(request_body);
  // The bearer layer guards this route too, but its description lists no 401.
  boost::json::value& responses = operation.members["responses"];
  if (!responses.is_object()) responses = boost::json::object{};
  responses.as_object()["200"] = boost::json::object{{"description", "Model request option changed."}};
  add_json_response(operation, "400",
                    "Unknown option key, invalid option value, quarantined option, incompatible resulting selection, "
                    "or unavailable option capabilities.",
                    rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "409", "Turn in flight or no change.", rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "503", "Option history could not be persisted.", rl::ops_of<core::ErrorBody>());
}

}  // namespace ow::daemon::routes
