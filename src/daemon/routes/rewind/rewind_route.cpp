#include "daemon/routes/rewind/rewind_route.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/try.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/agent_loop/history/history_estimates.hpp"
#include "daemon/agent_loop/history/provider_history.hpp"
#include "daemon/agent_loop/safe_points/prompt_references.hpp"
#include "daemon/allowed_paths/allowed_paths.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/jobs/job_registry.hpp"
#include "daemon/process_files/session_metadata.hpp"
#include "daemon/prompt/file_references.hpp"
#include "daemon/rewind/driver.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/clear/clear.hpp"
#include "daemon/session_switch/facet_switch.hpp"
#include "daemon/routes/operation_parts.hpp"
#include "daemon/routes/read_json.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/session_switch/turn_slot.hpp"
#include "daemon/services/todo_storage.hpp"
#include "daemon/session_resume/replay.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state_services/app_state_services.hpp"
#include "daemon/system_reminders/events.hpp"
#include "daemon/system_reminders/plan_carriers.hpp"
#include "daemon/system_reminders/resume.hpp"
#include "daemon/todo_store/todo_store.hpp"
#include "daemon/tools/ask_user_question.hpp"
#include "daemon/turn_runner/main_session_runner.hpp"
#include "daemon/unused_session_cleanup/unused_session_cleanup.hpp"
#include "rt/blocking.hpp"
#include "rt/oneshot.hpp"

namespace ow::daemon::routes {

namespace rwd = ::ow::daemon::rewind;

namespace {

constexpr std::string_view kRewindTarget = "ostrawind_daemon::routes::rewind";

constexpr std::string_view kReaskTemplate =
    "The user rewound the session to your earlier ask_user_question call, which asked:\n\n{}\n\nRe-ask that exact "
    "question now: emit the ask_user_question tool call again as your very first action, with input exactly the JSON "
    "above. Do not answer it yourself, do not modify, add, or drop questions or options, and do not call any other "
    "tool first.";

RewindRouteError make(int status, std::string_view code, std::string message) {
  return RewindRouteError{status, std::string(code), std::move(message)};
}

std::filesystem::path session_dir(const state::AppState& app) {
  return history::resolve_session_dir(app.identity.sessions_root, app.session_id());
}

std::vector<core::Message> log_snapshot(const state::AppState& app) {
  return app.session.session_history.messages->with([](const history::HistoryLog& log) { return log.messages(); });
}

// The domains to apply, in registration order, each once.
std::vector<std::string> selected_domains(const std::vector<std::string>& requested) {
  std::vector<std::string> out;
  for (const std::string& name : rewind_domain_names())
    if (std::ranges::find(requested, name) != requested.end()) out.push_back(name);
  return out;
}

// The selection the configuration starts a session with, else the session's current one.
core::ResolvedSelectionV1 baseline_selection(const state::AppState& app,
                                             const state_services::AppStateFacetModelServices& facets) {
  const auto config = app.models.config.load();
  if (!config->config.default_model.empty()) {
    if (auto configured = facets.configured_model(config->config.default_model)) return *configured;
  }
  return app.models.active_model.get();
}

void offer(const state::AppState& app, core::DaemonEvent event) { (void)app.events.event_sender.try_send(std::move(event)); }

struct RuntimeSnapshot {
  std::string facet;
  core::ResolvedSelectionV1 selection;
  std::optional<core::ReasoningEffort> effort;
};

RuntimeSnapshot runtime_snapshot(const state::AppState& app) {
  return {app.session.active_facet.get(), app.models.active_model.get(), app.models.reasoning_effort.get()};
}

// Tells clients what the restoration changed: the facet, then the model or its effort.
void emit_hydration_events(const state::AppState& app, const RuntimeSnapshot& before, const RuntimeSnapshot& after) {
  if (before.facet != after.facet) {
    facet_switch::emit_facet_switch_span(app.session_id().as_str(), before.facet, after.facet,
                                         facet_switch::FacetSwitchTrigger::rewind_restore, std::nullopt);
    offer(app, core::DaemonEvent(core::DaemonEvent::FacetSwitch{before.facet, after.facet, {}}));
  }
  if (before.selection.model != after.selection.model || before.effort != after.effort) {
    core::DaemonEvent::ModelSwitch change;
    change.from_model = before.selection.model;
    change.to_model = after.selection.model;
    change.from_reasoning_effort = before.effort;
    change.to_reasoning_effort = after.effort;
    change.from_selection = before.selection;
    change.to_selection = after.selection;
    offer(app, core::DaemonEvent(rl::Box<core::DaemonEvent::ModelSwitch>(std::move(change))));
  }
}

// The kept history's facet, unless its template no longer resolves: then the next candidate.
std::function<std::expected<std::size_t, std::string>(const std::vector<std::string>&)> restored_facet_selector(
    const std::shared_ptr<state::AppState>& app) {
  return [weak = std::weak_ptr<state::AppState>(app)](
             const std::vector<std::string>& candidates) -> std::expected<std::size_t, std::string> {
    const std::shared_ptr<state::AppState> held = weak.lock();
    if (!held) return std::unexpected(std::string("daemon is shutting down"));
    auto chosen = facet_switch::select_facet_with_template_fallback_attributed(
        candidates, held->services.facet_registry.load(), facet_switch::FacetModelSwapContext::from_app_state(held),
        "rewind");
    if (!chosen) return std::unexpected(std::move(chosen.error()).to_tool_error().display());
    return *chosen;
  };
}

// The restored plan file stays writable for the session.
void grant_restored_plan(state::AppState& app) {
  const core::PlanEpoch epoch = app.session.plan_epoch.get();
  if (epoch.phase == core::PlanEpoch::Phase::none || epoch.path.empty()) return;
  std::filesystem::path plan = epoch.path;
  if (!std::filesystem::exists(plan)) {
    OW_LOG_DEBUG(kRewindTarget, "rewind restore: replayed plan file missing on disk; clearing active plan path",
                 {"path", plan.string()});
    app.session.plan_epoch.with([](core::PlanEpoch& e) { e.path.clear(); });
    return;
  }
  if (auto granted = allowed_paths::grant_file(app.safety.allowed_paths, plan); !granted)
    OW_LOG_WARN(kRewindTarget, "failed to grant restored rewind plan path", {"err", granted.error().display()},
                {"path", plan.string()});
}

// The usage of the old conversation is forgotten and the kept history's estimate seeds it.
rt::Task<void> reseed_usage_after_rewind(std::shared_ptr<state::AppState> app, std::vector<core::Message> kept) {
  const config::ModelVariant variant =
      turn_runner::resolve_main_session_selection(*app, *app->models.config.load()).model.variant;
  auto handle = rt::spawn_blocking(
      [kept = std::move(kept), variant] {
        return agent_loop::provider_history::estimate_stable_usage_for_history(kept, variant);
      },
      "rewind-stable-usage");
  auto estimated = co_await handle.join();
  app->session.session_history.usage->set(std::nullopt);
  app->session.published_stable_usage.set(estimated ? std::optional(std::move(*estimated)) : std::nullopt);
  app->invalidate_cache_hit_state();
  app->clear_usage_window();
  const std::filesystem::path side = history::usage_sibling_path(session_dir(*app));
  std::error_code ec;
  if (!std::filesystem::remove(side, ec) && ec && ec != std::errc::no_such_file_or_directory)
    OW_LOG_WARN(kRewindTarget, "failed to remove stale usage sibling after rewind", {"path", side.string()},
                {"err", ec.message()});
}

// What the daemon adds around the driver's commits.
rwd::RewindSessionSteps session_steps(const std::shared_ptr<state::AppState>& app,
                                      std::shared_ptr<state_services::AppStateFacetModelServices> facets,
                                      std::shared_ptr<state_services::AppStateStartupServices> startup,
                                      core::ResolvedSelectionV1 baseline) {
  rwd::RewindSessionSteps steps;
  steps.admit_kept_selection = [facets, startup, baseline](rwd::RewindSessionSteps::Kept kept) {
    const std::vector<core::Message> history(kept.begin(), kept.end());
    const core::ResolvedSelectionV1 replayed = session_resume::replay_active_model(
        history, baseline, [&facets](std::string_view name) { return facets->configured_model(name); });
    return startup->admit_replayed_selection(replayed);
  };
  steps.needs_usage_evidence = [app](rwd::RewindSessionSteps::Kept kept) {
    return unused_session_cleanup::rewind_needs_usage_evidence(kept, app->session.session_usage_evidence.load());
  };
  steps.persist_usage_marker = [app]() -> rt::Task<std::expected<void, std::string>> {
    auto persisted = co_await session_metadata::persist_usage_marker(app->identity.sessions_root, app->session_id(),
                                                                     app->session.session_metadata_lock);
    if (!persisted) co_return std::unexpected(persisted.error().display());
    app->session.session_usage_evidence.store(true);
    co_return std::expected<void, std::string>{};
  };
  steps.plan_carrier_needed = [](rwd::RewindSessionSteps::Kept kept, const std::filesystem::path& plan) {
    return system_reminders::active_plan_carrier_needed_after_rewind(kept, plan);
  };
  steps.todo_storage_reminder = [app] {
    const std::string prefix =
        turn_runner::resolve_main_session_selection(*app, *app->models.config.load()).model.tool_name_prefix.value_or("");
    return system_reminders::build_todo_storage_rewound_message(prefix);
  };
  steps.todo_reminder_delivered = [app](const core::Message& reminder) {
    std::optional<core::DaemonEvent> event = system_reminders::message_to_event(reminder);
    if (!event) return;
    if (!app->events.event_sender.try_send(std::move(*event)))
      OW_LOG_WARN(kRewindTarget, "dropped todo storage rewind reminder event", {"error", "event channel full or closed"});
  };
  steps.after_conversation_rewind = [app, startup](const std::vector<core::Message>& kept) -> rt::Task<void> {
    grant_restored_plan(*app);
    store_root_conversation_id(*app);
    startup->replay_and_publish_repaired_route_state(kept);
    co_await reseed_usage_after_rewind(app, kept);
    app->session.compaction_failures->with([](state::ConsecutiveCompactionFailureState& f) { f.reset(); });
  };
  return steps;
}

void prune_permissions(const state::AppState& app, std::uint64_t index) {
  std::optional<permissions::PublishedPermissionState> published;
  app.permission_state.permission_store->with([&](permissions::PermissionStoreSnapshot& store) {
    if (!store.prune_after_rewind(index)) return;
    auto state = store.published_state();
    if (!state) {
      OW_LOG_WARN(kRewindTarget, "failed to rebuild permission state after rewind pruning", {"err", state.error().display()});
      return;
    }
    published = std::move(*state);
  });
  if (published) app.publish_permission_state(std::move(*published));
}

// Queues the re-ask for the next holder of the turn slot; the call id when it was queued.
std::optional<std::string> dispatch_reask(state::AppState& app, const std::optional<ReaskPrepared>& reask,
                                          const RewindTarget& target) {
  if (!reask) {
    OW_LOG_INFO(kRewindTarget, "rewind re-ask dispatch outcome", {"queued", false}, {"intent", false});
    return std::nullopt;
  }
  pending_turn_input::ReaskDirective directive{target.index, target.prompt_id, reask->call_id};
  const bool queued = app.session.pending_turn_input.with([&](pending_turn_input::PendingTurnInputQueue& queue) {
    return queue.enqueue_with_reask(core::PromptId::new_v7(), reask->prompt_text, std::move(directive)).has_value();
  });
  if (!queued) {
    OW_LOG_INFO(kRewindTarget, "rewind re-ask dispatch outcome", {"queued", false}, {"intent", true},
                {"question_call_id", reask->call_id},
                {"detail", "pending-input queue filled between validation and enqueue; the re-ask was dropped but the "
                           "rewind stands"},
                {"error", "the pending-input queue is full"});
    return std::nullopt;
  }
  OW_LOG_INFO(kRewindTarget, "rewind re-ask dispatch outcome", {"queued", true}, {"intent", true},
              {"question_call_id", reask->call_id});
  return reask->call_id;
}

using Answer = std::expected<core::RewindAccepted, RewindRouteError>;

// The task of one rewind: it owns the turn slot, and the completion guard latches the durable
// state when the task goes before it finished.
rt::Task<void> rewind_task(std::shared_ptr<state::AppState> app, core::RewindRequest request, session_switch::TurnSlotGuard slot,
                           rt::oneshot::Sender<Answer> answer) {
  state::DurableStepGuard completion(app);
  Answer answered = co_await execute_rewind(app, std::move(request));
  completion.mark_complete();
  slot.release();   // queued input, a re-ask among it, may start now
  (void)answer.send(std::move(answered));
}

}  // namespace

RewindRouteError RewindRouteError::from(const rwd::RewindError& error) {
  switch (error.kind) {
    case rwd::RewindError::Kind::plan_carrier: return RewindRouteError::plan_carrier(error.text);
    case rwd::RewindError::Kind::usage_marker: return RewindRouteError::usage_marker(error.text);
    case rwd::RewindError::Kind::admission: return RewindRouteError::admission_rejected(error.text);
    case rwd::RewindError::Kind::io:
    case rwd::RewindError::Kind::other: break;
  }
  return RewindRouteError::observer(error.display());
}

RewindRouteError RewindRouteError::durable_state_inconsistent() {
  return make(503, history::DurableStateError::kCode, std::string(history::DurableStateError::kMessage));
}
RewindRouteError RewindRouteError::turn_in_flight() {
  return make(409, "turn_in_flight", "cannot rewind while a turn is in flight");
}
RewindRouteError RewindRouteError::missing_target() {
  return make(400, "missing_target", "rewind requires to_message_index or to_prompt_id");
}
RewindRouteError RewindRouteError::out_of_range() { return make(400, "out_of_range", "to_message_index is out of range"); }
RewindRouteError RewindRouteError::unsafe_boundary() {
  return make(400, "unsafe_boundary",
              "to_message_index splits a tool call batch: the truncated history would end with tool_use blocks that "
              "have no tool_result; choose an index at or before the batch's assistant message, or after its tool "
              "results");
}
RewindRouteError RewindRouteError::prompt_id_not_found(std::string_view prompt_id) {
  return make(400, "prompt_id_not_found", fmt::format("prompt id not found in session history: {}", prompt_id));
}
RewindRouteError RewindRouteError::unknown_domain(std::string_view domain) {
  return make(400, "unknown_domain", fmt::format("unknown rewind domain: {}", domain));
}
RewindRouteError RewindRouteError::observer(std::string text) { return make(500, "rewind_observer_error", std::move(text)); }
RewindRouteError RewindRouteError::plan_carrier(std::string text) {
  return make(500, "plan_carrier_recovery_failed", std::move(text));
}
RewindRouteError RewindRouteError::reask_target_not_found() {
  return make(400, "reask_target_not_found",
              "reask_question names a call that is not an ask_user_question tool call in the history this rewind "
              "would discard; rewind without re-asking, or pick the question's own row");
}
RewindRouteError RewindRouteError::reask_payload_invalid(std::string_view detail) {
  return make(400, "reask_payload_invalid", fmt::format("the recorded question payload is no longer valid: {}", detail));
}
RewindRouteError RewindRouteError::reask_requires_conversation_domain() {
  return make(400, "reask_requires_conversation_domain",
              "reask_question requires the conversation rewind domain to be selected");
}
RewindRouteError RewindRouteError::reask_directive_unsendable(std::string_view detail) {
  return make(400, "reask_directive_unsendable",
              fmt::format("the question cannot be re-asked because its re-ask prompt would fail reference resolution: "
                          "{}; rewind without re-asking, or remove the unresolved references from the question",
                          detail));
}
RewindRouteError RewindRouteError::usage_marker(std::string text) {
  return make(500, "usage_marker_persistence_failed", std::move(text));
}
RewindRouteError RewindRouteError::admission_rejected(std::string text) {
  return make(400, "admission_rejected", std::move(text));
}

httpd::Response RewindRouteError::response() const {
  return httpd::Response::json(status, rl::to_json(core::ErrorBody{code, message, std::nullopt}));
}

const std::vector<std::string>& rewind_domain_names() {
  static const std::vector<std::string> names = {"conversation", "notifications", "todos", "flags", "goals"};
  return names;
}

std::expected<RewindTarget, RewindRouteError> resolve_rewind_target(const core::RewindRequest& request,
                                                                    std::span<const core::Message> log) {
  if (request.to_message_index) {
    const std::uint64_t i = *request.to_message_index;
    if (i >= log.size()) return std::unexpected(RewindRouteError::out_of_range());
    if (agent_loop::provider_history::trailing_unanswered_tool_uses(log.first(static_cast<std::size_t>(i) + 1)))
      return std::unexpected(RewindRouteError::unsafe_boundary());
    return RewindTarget{i, std::nullopt};
  }
  if (request.to_prompt_id) {
    for (std::size_t i = 0; i < log.size(); ++i) {
      const auto* user = std::get_if<core::Message::User>(&log[i].value);
      if (user && user->prompt_id == *request.to_prompt_id) return RewindTarget{i, *request.to_prompt_id};
    }
    return std::unexpected(RewindRouteError::prompt_id_not_found(request.to_prompt_id->to_string()));
  }
  return std::unexpected(RewindRouteError::missing_target());
}

std::string_view classify_rewind_target_row(const core::Message* row) {
  if (!row) return "other";
  if (std::holds_alternative<core::Message::User>(row->value)) return "user";
  const auto* assistant = std::get_if<core::Message::Assistant>(&row->value);
  if (!assistant) return "other";
  bool tool = false;
  for (const core::ContentBlock& block : assistant->blocks) {
    const auto* use = std::get_if<core::ContentBlock::ToolUse>(&block.value);
    if (!use) continue;
    if (use->name == tools::kAskUserQuestionToolName) return "question";
    tool = true;
  }
  return tool ? "tool" : "other";
}

std::expected<ReaskPrepared, RewindRouteError> prepare_reask_text(std::span<const core::Message> log,
                                                                  std::uint64_t index, std::string_view call_id,
                                                                  bool conversation_selected, std::size_t queued) {
  if (!conversation_selected) return std::unexpected(RewindRouteError::reask_requires_conversation_domain());
  if (queued >= pending_turn_input::kQueueCapacity)
    return std::unexpected(RewindRouteError::reask_directive_unsendable("the pending-input queue is full"));
  const core::ContentBlock::ToolUse* found = nullptr;
  std::size_t matches = 0;
  for (std::size_t i = static_cast<std::size_t>(index) + 1; i < log.size(); ++i) {
    const auto* assistant = std::get_if<core::Message::Assistant>(&log[i].value);
    if (!assistant) continue;
    for (const core::ContentBlock& block : assistant->blocks) {
      const auto* use = std::get_if<core::ContentBlock::ToolUse>(&block.value);
      if (use && use->name == tools::kAskUserQuestionToolName && use->id == call_id) {
        found = use;
        ++matches;
      }
    }
  }
  if (matches != 1) return std::unexpected(RewindRouteError::reask_target_not_found());
  auto parsed = rl::try_from_value<tools::AskUserQuestionInputPayload>(found->input);
  if (!parsed) return std::unexpected(RewindRouteError::reask_payload_invalid(
      parsed.error().cls == rl::ReadError::Class::data ? "input does not match the ask_user_question tool schema"
                                                       : parsed.error().message));
  if (auto problems = tools::validate_ask_user_question_payload(tools::to_wire_payload(*parsed)))
    return std::unexpected(RewindRouteError::reask_payload_invalid(*problems));
  auto payload = rl::try_to_json(*parsed);
  if (!payload)
    return std::unexpected(RewindRouteError::reask_directive_unsendable(
        "failed to serialize the recorded question payload: " + std::string(payload.error().what())));
  return ReaskPrepared{std::string(call_id), fmt::format(fmt::runtime(kReaskTemplate), *payload)};
}

// The re-ask text goes through the reference resolution a submitted prompt goes through, with
// the session's working directory and current model: a question whose re-ask would fail there
// is refused now, before anything is rewound.
rt::Task<std::optional<RewindRouteError>> reask_resolution_refusal(std::shared_ptr<state::AppState> app,
                                                                   std::string text) {
  const core::PromptId prompt_id = core::PromptId::new_v7();
  auto handle = rt::spawn_blocking(
      [app, prompt_id, text = std::move(text)] {
        return agent_loop::safe_points::AppStatePromptReferences().resolve_prompt_references(*app, prompt_id, text);
      },
      "rewind-reask-references");
  auto joined = co_await handle.join();
  if (!joined) co_return RewindRouteError::reask_directive_unsendable("reference resolution failed: task failed");
  if (!*joined) co_return RewindRouteError::reask_directive_unsendable(joined->error().display());
  const std::shared_ptr<const config::EffectiveConfig> config = app->models.config.load();
  const turn_runner::MainSessionSelection selection = turn_runner::resolve_main_session_selection(*app, *config);
  const core::CwdStack cwd = app->session.session_state.with([](const core::DurableSessionState& s) { return s.cwd; });
  prompt::FileReferenceRequest files{app->identity.session_context.project_dir,
                                     cwd.depth() > 0 ? std::optional(cwd.current()) : std::nullopt,
                                     (*joined)->resolution.file_refs,
                                     selection.model.supports_vision,
                                     selection.model.name,
                                     prompt_id,
                                     base::now_utc()};
  prompt::FileReferenceResult outputs = co_await prompt::resolve_file_ref_system_reminders_async(std::move(files), {});
  if (!outputs.outputs) co_return RewindRouteError::reask_directive_unsendable(outputs.outputs.error().display());
  co_return std::nullopt;
}

rt::Task<Answer> execute_rewind(std::shared_ptr<state::AppState> app, core::RewindRequest request) {
  for (const std::string& domain : request.domains)
    if (std::ranges::find(rewind_domain_names(), domain) == rewind_domain_names().end())
      co_return std::unexpected(RewindRouteError::unknown_domain(domain));

  const std::vector<core::Message> log = log_snapshot(*app);
  OW_CO_TRY(RewindTarget target, resolve_rewind_target(request, log));
  const core::Message* row = target.index < log.size() ? &log[target.index] : nullptr;
  OW_LOG_INFO(kRewindTarget, "rewind target classified", {"rewound_row_kind", std::string(classify_rewind_target_row(row))},
              {"rewound_to_index", target.index});

  const std::vector<std::string> domains = selected_domains(request.domains);
  const bool conversation = std::ranges::find(domains, "conversation") != domains.end();
  std::optional<ReaskPrepared> reask;
  if (request.reask_question) {
    const std::size_t queued = app->session.pending_turn_input.with(
        [](const pending_turn_input::PendingTurnInputQueue& q) { return q.items().size(); });
    OW_CO_TRY(ReaskPrepared prepared,
              prepare_reask_text(log, target.index, request.reask_question->call_id, conversation, queued));
    if (auto refused = co_await reask_resolution_refusal(app, prepared.prompt_text))
      co_return std::unexpected(std::move(*refused));
    reask = std::move(prepared);
  }

  const std::filesystem::path dir = session_dir(*app);
  const std::filesystem::path todo_dir =
      app->services.todo_storage ? app->services.todo_storage->dir() : dir / "todos";
  auto observers = rwd::session_observers(app, todo_store::TodoStorage(todo_dir), domains);
  if (!observers) co_return std::unexpected(RewindRouteError::observer(observers.error().display()));

  auto facets = std::make_shared<state_services::AppStateFacetModelServices>(app);
  auto startup = std::make_shared<state_services::AppStateStartupServices>(app);
  const core::ResolvedSelectionV1 baseline = baseline_selection(*app, *facets);
  rwd::RewindDriver driver;
  driver.state = app;
  driver.observers = std::move(*observers);
  driver.reminders = std::make_shared<system_reminders::ResumeReminders>(
      [weak = std::weak_ptr<state::AppState>(app)]() -> std::shared_ptr<const config::EffectiveConfig> {
        const std::shared_ptr<state::AppState> held = weak.lock();
        return held ? held->models.config.load() : nullptr;
      });
  driver.project_root = app->identity.session_context.project_dir;
  driver.runtime = rwd::RuntimeContext{facets, startup, baseline, restored_facet_selector(app)};
  driver.steps = session_steps(app, facets, startup, baseline);

  const RuntimeSnapshot before = runtime_snapshot(*app);
  OW_CO_TRY_MAP(rwd::RewindReport report, co_await rwd::run_rewind(std::move(driver), target.index),
                RewindRouteError::from);

  prune_permissions(*app, target.index);
  app->rotate_session_lineage();
  core::SyncRecordKindV1 rewritten{core::SyncRecordKindV1::HistoryRewritten{core::HistoryRewriteReasonV1::rewind}};
  auto published = co_await app->publish_sync_record_logged(std::move(rewritten));
  const std::optional<std::string> queued_call = dispatch_reask(*app, reask, target);
  offer(*app, core::DaemonEvent(core::DaemonEvent::SessionRewound{target.index, target.prompt_id, {}, queued_call}));
  if (report.conversation_applied) emit_hydration_events(*app, before, runtime_snapshot(*app));

  core::RewindAccepted accepted;
  accepted.rewound_to = target.index;
  accepted.domains_applied = report.domains;
  if (published) {
    accepted.resulting_cursor = published->revision;
    accepted.target_revision = published->revision;
  }
  co_return accepted;
}

httpd::Task<httpd::Response> rewind(std::shared_ptr<state::AppState> app, httpd::Request& request) {
  OW_CO_TRY_OR(auto body, co_await read_json<core::RewindRequest>(request), std::move(error));
  OW_LOG_INFO(kRewindTarget, "rewind", {"session_id", app->session_id().as_str()});
  if (!app->ensure_session_state_consistent()) co_return RewindRouteError::durable_state_inconsistent().response();
  std::optional<session_switch::TurnSlotGuard> slot = session_switch::TurnSlotGuard::try_acquire(app);
  if (!slot) co_return RewindRouteError::turn_in_flight().response();
  if (app->services.job_registry && app->services.job_registry->has_running_subagents()) {
    slot->release();
    co_return RewindRouteError::turn_in_flight().response();
  }
  auto [sender, receiver] = rt::oneshot::channel<Answer>();
  rt::spawn(rewind_task(app, std::move(body), std::move(*slot), std::move(sender)), "rewind");
  auto answered = co_await receiver.recv();
  if (!answered)
    co_return RewindRouteError::observer("rewind task failed: the task ended before it answered").response();
  if (!*answered) co_return answered->error().response();
  co_return httpd::Response::json(202, rl::to_json(**answered));
}

void describe_rewind(OperationDescription& operation) {
  boost::json::object request_body = json_response(operation, "", rl::ops_of<core::RewindRequest>());
  request_body.erase("description");
  request_body["required"] = true;
  operation.members["requestBody"] = std::move(request_body);
  add_json_response(operation, "401", kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
  add_json_response(operation, "202", "Rewind applied.", rl::ops_of<core::RewindAccepted>());
  add_json_response(operation, "409", "Turn in flight.", rl::ops_of<core::ErrorBody>());
  add_json_response(
      operation, "400",
      "Missing target, message index out of range, message index splits a tool call batch, prompt id not found, or "
      "unknown domain. With `reask_question`: rejected unless the `conversation` domain is included "
      "(`reask_requires_conversation_domain`), invalid directive payload (`reask_payload_invalid`), re-ask target not "
      "found in the discarded history (`reask_target_not_found`), or the re-ask directive could not be queued for the "
      "active model (`reask_directive_unsendable`). The restored model may also be rejected by model admission "
      "(`admission_rejected`).",
      rl::ops_of<core::ErrorBody>());
}

}  // namespace ow::daemon::routes
