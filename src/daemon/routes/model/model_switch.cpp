// POST /model: switches the running session to another model or model group. The request
// validates everything and dry-runs the target model's next request while holding the turn
// slot; a task of its own then appends the switch's history entries, checks again what may
// have changed meanwhile (rolling the log back when a check fails), changes the live state and
// publishes. Being spawned, the commit runs to its end even when the caller goes away.
#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/timestamp.hpp"
#include "config/inference.hpp"
#include "config/model_groups.hpp"
#include "core/state/state_delta.hpp"
#include "core/wire/status_bodies.hpp"
#include "core/wire/switch_bodies.hpp"
#include "daemon/agent_loop/history/native_context_records.hpp"
#include "daemon/agent_loop/history/thread_identity.hpp"
#include "daemon/agent_loop/request/native_context.hpp"
#include "daemon/agent_loop/request/request_shaping.hpp"
#include "daemon/agent_loop/request/session_request_inputs.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/model_options/admission.hpp"
#include "daemon/model_options/model_request_options.hpp"
#include "daemon/model_routing/consumer_selection.hpp"
#include "daemon/provider_setup/provider_setup.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/model/model_common.hpp"
#include "daemon/session_switch/model_state.hpp"
#include "daemon/session_switch/model_switch_commit.hpp"
#include "daemon/routes/operation_parts.hpp"
#include "daemon/routes/read_json.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/session_switch/turn_slot.hpp"
#include "daemon/compaction/orchestrator/capacity_after_switch.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/tool_registry/edit_format_change/edit_format_change.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::routes {
namespace {

using tool_registry::ExposureDiscontinuityEntry;
using tool_registry::ExposureTraceSnapshot;

constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::string_view kFencepostFailure = "failed to persist model switch fencepost";

httpd::Response internal_error() { return option_error(500, "internal_error", std::string(kFencepostFailure)); }
httpd::Response invalid_reference(std::string message) {
  return option_error(400, "invalid_model_reference", std::move(message));
}

// The text before the first "[" ends with ")".
bool carries_inline_effort(std::string_view reference) {
  const std::string_view head = reference.substr(0, reference.find('['));
  return !head.empty() && head.back() == ')';
}

// What the request task hands to the commit.
struct PreparedModelSwitch {
  std::shared_ptr<state::AppState> app;
  std::optional<session_switch::TurnSlotGuard> turn_slot;
  std::vector<core::Message> entries;
  std::string from_model;
  std::optional<core::ReasoningEffort> from_reasoning_effort;
  std::string to_model;
  std::optional<core::ReasoningEffort> to_reasoning_effort;
  core::RequestOptionAssignmentMap to_assignments;
  core::ResolvedSelectionV1 from_selection;
  core::ResolvedSelectionV1 to_selection;
  std::optional<model_routing::RouteStateV1> route;
  std::optional<tool_registry::EditFormatChangePlan> edit_format_plan;
  // What the commit must still find in the exposure ledger, and what replaces it there.
  ExposureTraceSnapshot claimed_exposure;
  std::vector<ExposureDiscontinuityEntry> exposure_replacement;
  std::uint64_t expected_exposure_ordinal = 0;
  std::optional<std::uint64_t> preflight_tokens;
  std::filesystem::path session_dir;
};

// "model '{}' is not in the configured models list"; with a provider/model reference whose
// provider's catalog discovery failed, the failure is named after the list message.
std::string unknown_model_message(std::string_view model, const std::vector<core::ProviderNoticeInfo>& provider_notices) {
  std::string message = "model '" + std::string(model) + "' is not in the configured models list";
  const std::size_t slash = model.find('/');
  if (slash == std::string_view::npos) return message;
  const std::string_view provider = model.substr(0, slash);
  for (const core::ProviderNoticeInfo& notice : provider_notices) {
    if (notice.provider != provider) continue;
    std::string name(provider);
    if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return message + " " + name + " model discovery failed: " + notice.code + ": " + notice.message;
  }
  return message;
}

// Rewrites the durable log to the in-memory prefix; a failed rewrite latches the session.
rt::Task<void> rollback(std::shared_ptr<state::AppState> app, std::size_t prefix_length) {
  session_switch::rollback_model_switch_prefix(app, prefix_length);
  std::vector<core::Message> prefix = app->session.session_history.messages->with(
      [](const history::HistoryLog& log) { return log.messages(); });
  const history::HistoryTx tx = history::HistoryTx::for_state(app);
  auto rewritten = co_await tx.rewrite(std::move(prefix));
  if (!rewritten) {
    OW_LOG_ERROR(kModelRouteTarget, "failed to rewrite history after model switch rollback",
                 {"error", rewritten.error().display()});
    app->latch_durable_state_inconsistent();
  }
  session_switch::store_root_conversation_id_of(*app);
}

rt::Task<std::expected<core::ModelSwitchResponse, httpd::Response>> commit_model_switch(PreparedModelSwitch p) {
  using Result = std::expected<core::ModelSwitchResponse, httpd::Response>;
  std::shared_ptr<state::AppState> app = p.app;
  // Dropped before the publication (the task cancelled or unwinding), it latches the session.
  state::DurableStepGuard latch(app);

  history::HistoryWriteGuard gate = co_await app->session.session_history.write_lock.lock();
  const std::size_t prefix_length = app->session.session_history.messages->with(
      [](const history::HistoryLog& log) { return log.size(); });
  const std::size_t count = p.entries.size();

  history::HistoryTx tx = history::HistoryTx::for_state(app);
  tx.suppress_append_publication = true;
  auto appended = co_await tx.append_durable_held(std::move(p.entries));
  if (!appended) {
    OW_LOG_WARN(kModelRouteTarget, "failed to persist history after model switch; rolling back",
                {"err", appended.error().display()});
    latch.mark_complete();
    co_return Result(std::unexpect, internal_error());
  }
  session_switch::store_root_conversation_id_of(*app);

  const std::shared_ptr<const config::EffectiveConfig> config = app->models.config.load();
  const auto found = config->config.models.find(p.to_model);
  if (found == config->config.models.end()) {
    OW_LOG_ERROR(kModelRouteTarget, "model entry vanished between validation and commit; rolling back fencepost",
                 {"model", p.to_model});
    co_await rollback(app, prefix_length);
    latch.mark_complete();
    co_return Result(std::unexpect, internal_error());
  }
  config::ModelConfig target = found->second;
  (void)provider_setup::apply_capability_downgrade(target, config->config);
  if (auto admitted = model_options::admit_model_selection(target, config->config.providers); !admitted) {
    co_await rollback(app, prefix_length);
    latch.mark_complete();
    co_return Result(std::unexpect, option_error(400, "admission_rejected", admitted.error().display()));
  }
  if (!app->session.exposure_ledger.commit_preflight_exposure_prefix(p.claimed_exposure, p.exposure_replacement,
                                                                     p.expected_exposure_ordinal)) {
    OW_LOG_ERROR(kModelRouteTarget, "model switch preflight trace prefix changed before commit");
    co_await rollback(app, prefix_length);
    latch.mark_complete();
    co_return Result(std::unexpect, internal_error());
  }

  // The live change.
  session_switch::LiveModelChange change{p.to_selection, p.to_reasoning_effort, p.to_assignments, p.route, p.edit_format_plan,
                         p.session_dir, "failed to remove stale usage sibling after model switch"};
  session_switch::commit_live_model_change(app, change);
  if (p.preflight_tokens) {
    usage::UsageSnapshot seeded;
    seeded.input_tokens = static_cast<std::uint32_t>(std::min<std::uint64_t>(*p.preflight_tokens, kMaxU32));
    seeded.source = core::UsageSource::estimated;
    app->session.published_stable_usage.set(seeded);
  } else {
    app->session.published_stable_usage.set(std::nullopt);
  }

  // Named locals: a temporary argument inside co_await is destroyed twice by gcc 12.
  core::SyncRecordKindV1 appended_record{core::SyncRecordKindV1::HistoryAppended{prefix_length, count}};
  (void)co_await app->publish_sync_record_best_effort(std::move(appended_record));
  latch.mark_complete();
  { history::HistoryWriteGuard released = std::move(gate); }

  const dispatch::ScopedEventSender sender = app->event_sender();
  core::DaemonEvent switched(core::DaemonEvent::ModelSwitch{p.from_model, p.from_reasoning_effort, p.to_model,
                                                            p.to_reasoning_effort, std::nullopt, p.from_selection,
                                                            p.to_selection, false});
  (void)co_await sender.send(std::move(switched));

  core::ModelSwitchResponse answer;
  core::SyncRecordKindV1 changed_record{core::SyncRecordKindV1::ModelChanged{p.from_model, p.to_model}};
  auto changed = co_await app->publish_sync_record_logged(std::move(changed_record));
  if (changed) {
    answer.resulting_cursor = changed->revision;
    answer.target_revision = changed->revision;
  }
  std::optional<std::uint64_t> measured = p.preflight_tokens;
  co_await compaction::ensure_model_capacity_after_switch(app, std::move(target), std::move(measured));
  co_return answer;
}

rt::Task<httpd::Response> switch_model(std::shared_ptr<state::AppState> app, core::ModelRequest request) {
  if (!app->ensure_session_state_consistent()) co_return durable_state_inconsistent_answer();
  std::optional<session_switch::TurnSlotGuard> slot = session_switch::TurnSlotGuard::try_acquire(app);
  if (!slot) co_return option_error(409, "turn_in_flight", "a turn is already in flight");

  const std::shared_ptr<const config::EffectiveConfig> effective = app->models.config.load();
  const config::Config& config = effective->config;
  const auto catalog = model_routing::ModelRoutingCatalog::of(app->models.routing_catalog.load());
  auto selection = model_routing::resolve_consumer_selection(*catalog, config, request.model);
  if (!selection) {
    if (config::parse_group_reference(request.model)) co_return invalid_reference(selection.error());
    if (selection.error().find("not configured") != std::string::npos)
      co_return option_error(400, "unknown_model", unknown_model_message(request.model, app->session.load_warnings.get().provider_notices));
    co_return invalid_reference(selection.error());
  }
  const config::ResolvedModelSelection& selected = selection->model;

  std::optional<core::ReasoningEffort> target_effort = selected.reasoning_effort;
  if (request.reasoning_effort) {
    if (carries_inline_effort(request.model)) {
      if (selected.reasoning_effort != request.reasoning_effort)
        co_return invalid_reference("model request specifies conflicting reasoning efforts");
    } else {
      auto resolved = config::resolve_reasoning_effort_for_model(selected.model, request.reasoning_effort);
      if (!resolved) co_return invalid_reference(resolved.error());
      target_effort = *resolved;
    }
  }

  const auto entry = config.models.find(selected.name);
  if (entry == config.models.end()) co_return option_error(400, "unknown_model", unknown_model_message(request.model, app->session.load_warnings.get().provider_notices));

  const core::ResolvedSelectionV1 active = app->models.active_model.get();
  const config::ModelConfig active_entry = session_switch::active_model_config(config, active.model);
  const std::optional<core::ReasoningEffort> active_effort = app->models.reasoning_effort.get();
  const core::RequestOptionAssignmentMap current =
      app->models.model_request_options.with([](const state::ModelRequestOptionsState& s) { return s.assignments; });
  const core::RequestOptionAssignmentMap& to_assignments = selected.parsed.options;
  // Assignments by their written form: one replayed from the log reads back as an open value.
  if (active_entry.name == selected.name && active_effort == target_effort &&
      session_switch::assignments_text(current) == session_switch::assignments_text(to_assignments) && active_entry.copilot == entry->second.copilot)
    co_return option_error(409, "no_change", "model is already '" + request.model + "'");

  config::ModelConfig target = entry->second;

  // The edit format.
  const core::DurableSessionState session_state = app->session.session_state.get();
  std::optional<tool_registry::EditFormatChangePlan> plan;
  if (session_state.edit_format) {
    const std::string target_format = provider_setup::resolve_edit_format(target.edit_format);
    const std::vector<core::Message> tail = app->session.session_history.messages->with(
        [](const auto& log) { return session_switch::history_tail(log.messages()); });
    plan = tool_registry::compute_edit_format_change(tail, *session_state.edit_format, target_format);
  }

  const ExposureTraceSnapshot exposure = app->session.exposure_ledger.snapshot_exposure_discontinuities();
  const std::uint64_t ordinal = app->session.exposure_ledger.next_ordinal();

  const bool downgraded = provider_setup::apply_capability_downgrade(target, config);
  if (auto admitted = model_options::admit_model_selection(target, config.providers); !admitted)
    co_return option_error(400, "admission_rejected", admitted.error().display());

  // The switch's own traces: rendered by the dry run, kept pending for the next request.
  std::vector<ExposureDiscontinuityEntry> replacement = exposure.entries;
  core::ExposurePlanDiscontinuityTrace model_changed{
      core::ExposurePlanDiscontinuityTrace::ModelChanged{active.model, target.name, std::nullopt, std::nullopt}};
  replacement.push_back({model_changed, ordinal});
  if (downgraded)
    replacement.push_back({core::ExposurePlanDiscontinuityTrace{core::ExposurePlanDiscontinuityTrace::EagerFallbackActivated{}},
                           ordinal == std::numeric_limits<std::uint64_t>::max() ? ordinal : ordinal + 1});
  ExposureTraceSnapshot rendered{replacement};

  agent_loop::request::SwitchPreflightRequest dry_run{target, target_effort, to_assignments, rendered.traces(),
                                                      rendered.ordinals()};
  auto input = co_await agent_loop::request::switch_preflight_input(app, std::move(dry_run));
  if (!input) co_return option_error(503, "request_shaping_failed", input.error());
  const base::Timestamp now = base::now_utc();
  auto preflight = agent_loop::request::preflight_model_switch(*input, 0, 0, now);
  if (!preflight) co_return option_error(503, "request_shaping_failed", preflight.error().message);
  const std::uint64_t preflight_tokens = preflight->shape.accounting.estimated_input_tokens;

  // The selection snapshot.
  const std::filesystem::path session_dir = history::resolve_session_dir(app->identity.sessions_root, app->session_id());
  const auto from_options = model_options::resolve_model_request_options_from_config(config, active_entry, current);
  const auto to_options = model_options::resolve_model_request_options_from_config(config, target, to_assignments);
  const core::ResolvedSelectionV1 from_selection =
      config::resolve_selection_for_model(active_entry, active_effort, from_options.effective.map);
  const core::ResolvedSelectionV1 to_selection =
      config::resolve_selection_for_model(target, target_effort, to_options.effective.map);
  const std::uint64_t seq = app->models.selection_sequence->take();
  core::ResolvedSelectionSnapshotV1 snapshot = core::ResolvedSelectionSnapshotV1::from_selection(
      from_selection.model, to_selection, to_assignments, to_options.nondefault_explicit,
      !to_options.quarantined.empty(), seq);

  // The edit format after the switch, read off the plan's deltas applied to a copy.
  std::vector<core::StateDelta> deltas;
  if (plan) {
    const std::vector<std::string> retained(session_state.retained_edit_formats.begin(),
                                            session_state.retained_edit_formats.end());
    deltas = plan->deltas(retained);
  }
  core::DurableSessionState after = session_state;
  for (const core::StateDelta& delta : deltas) core::apply_delta(after, delta, now);
  core::ModelSwitchEditFormatSnapshotV1 edit_format{
      after.edit_format, std::vector<std::string>(after.retained_edit_formats.begin(), after.retained_edit_formats.end())};

  std::vector<core::Message> entries;
  // Native context the target cannot continue becomes portable first.
  auto transition = co_await session_switch::prepare_switch_portable_context(app, effective, target, snapshot, session_dir);
  if (!transition) co_return option_error(422, "portable_conversion_failed", transition.error());
  if (*transition) entries.push_back(std::move(**transition));
  entries.push_back(core::Message{core::Message::ModelSwitchV2{snapshot, edit_format, std::nullopt, std::nullopt, now}});
  if (selection->route)
    entries.push_back(core::Message{core::Message::ModelRoutingV1{selection->route->snapshot(), now}});
  for (core::StateDelta& delta : deltas) entries.push_back(core::Message{core::Message::StateUpdate{std::move(delta), now}});

  PreparedModelSwitch prepared{app,
                               std::move(slot),
                               std::move(entries),
                               active.model,
                               active_effort,
                               target.name,
                               target_effort,
                               to_assignments,
                               from_selection,
                               to_selection,
                               selection->route,
                               plan,
                               exposure,
                               std::move(replacement),
                               ordinal,
                               preflight_tokens,
                               session_dir};
  auto handle = rt::spawn(commit_model_switch(std::move(prepared)), "model-switch-commit");
  auto joined = co_await handle.join();
  if (!joined) {
    OW_LOG_ERROR(kModelRouteTarget, "model switch transaction failed", {"error", joined.error().message});
    co_return internal_error();
  }
  if (!*joined) co_return std::move(joined->error());
  co_return httpd::Response::json(200, rl::to_json(**joined));
}

}  // namespace

httpd::Task<httpd::Response> model(std::shared_ptr<state::AppState> app, httpd::Request& request) {
  OW_CO_TRY_OR(auto body, co_await read_json<core::ModelRequest>(request), std::move(error));
  co_return co_await switch_model(std::move(app), std::move(body));
}

void describe_model(OperationDescription& operation) {
  boost::json::object request_body = json_response(operation, "", rl::ops_of<core::ModelRequest>());
  request_body.erase("description");
  request_body["required"] = true;
  operation.members["requestBody"] = std::move(request_body);
  add_json_response(operation, "401", kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
  add_json_response(operation, "200", "Model switched.", rl::ops_of<core::ModelSwitchResponse>());
  add_json_response(operation, "400",
                    "Unknown model, or the request was rejected by model admission (`admission_rejected`).",
                    rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "409", "Turn in flight, no model change, or edit format locked.",
                    rl::ops_of<core::ModelConflictResponse>());
  add_json_response(operation, "500", "Internal error persisting fencepost.", rl::ops_of<core::ErrorBody>());
}

}  // namespace ow::daemon::routes
