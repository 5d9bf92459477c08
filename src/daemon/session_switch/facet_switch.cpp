#include "daemon/session_switch/facet_switch.hpp"

#include <filesystem>
#include <set>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/timestamp.hpp"
#include "base/try.hpp"
#include "config/inference.hpp"
#include "core/state/state_delta.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/interrogatives/pending_interrogatives.hpp"
#include "core/tool/ref_scanner.hpp"
#include "daemon/agent_loop/request/session_request_inputs.hpp"
#include "daemon/tool_registry/exposure_plan.hpp"
#include "daemon/tool_registry/registry.hpp"
#include "daemon/model_options/admission.hpp"
#include "daemon/prompt/skill_resolver.hpp"
#include "daemon/skill_registry/skill_access.hpp"
#include "daemon/templating/template_context.hpp"
#include "daemon/model_options/model_request_options.hpp"
#include "daemon/provider_setup/provider_setup.hpp"
#include "daemon/session_switch/model_state.hpp"
#include "daemon/session_switch/model_switch_commit.hpp"
#include "daemon/session_switch/turn_slot_arbiter.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/tool_registry/edit_format_change/edit_format_change.hpp"
#include "daemon/write_authorization/coordinator.hpp"
#include "rt/clock.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "telemetry/provider.hpp"

namespace ow::daemon::facet_switch {

namespace {

core::ToolError unavailable(std::string text) { return core::ToolError{core::ToolError::Unavailable{std::move(text)}}; }
FacetSwitchError as_switch_error(core::ToolError error) { return FacetSwitchError::tool(std::move(error)); }
FacetSwitchError invalid_input() { return as_switch_error(core::ToolError{core::ToolError::InvalidInput{}}); }
FacetSwitchError permission_denied() { return as_switch_error(core::ToolError{core::ToolError::PermissionDenied{}}); }
FacetSwitchError edit_failed() { return as_switch_error(core::ToolError{core::ToolError::EditFailed{}}); }

// The skill a reminder of the log activated, if it is a skill reference.
std::optional<std::string> referenced_skill(const core::Message& message) {
  const auto* reminder = std::get_if<core::Message::SystemReminder>(&message.value);
  if (!reminder) return std::nullopt;
  const auto* known = reminder->reminder.reason.known();
  const auto* skill = known ? std::get_if<core::KnownSystemReminderReason::SkillReference>(&known->value) : nullptr;
  if (!skill) return std::nullopt;
  return skill->name;
}

std::string_view skill_failure_reason(prompt::SkillResolutionError::Kind kind) {
  switch (kind) {
    case prompt::SkillResolutionError::Kind::NotRegistered: return "unknown";
    case prompt::SkillResolutionError::Kind::NotAllowed: return "denied";
    case prompt::SkillResolutionError::Kind::NotInvocable: return "disable_model_invocation";
    case prompt::SkillResolutionError::Kind::RenderFailed: return "render-failed";
  }
  return "unknown";
}

hooks::DispatchEnv hook_env(const state::AppState& app, const std::string& facet, std::optional<std::string> model,
                            bool with_context) {
  hooks::DispatchEnv env;
  env.session_id = std::string(app.session_id().as_str());
  env.facet_name = facet;
  env.model_name = std::move(model);
  if (with_context)
    env.goal_active = app.session.session_state.with([](const core::DurableSessionState& s) { return s.is_goal_active(); });
  return env;
}

// What the request side hands to the commit task.
struct PreparedFacetSwitch {
  std::shared_ptr<state::AppState> app;
  std::vector<core::Message> records;
  std::string from_facet;
  std::string to_facet;
  core::PromptId prompt_id;
  FacetSwitchTrigger trigger;
  std::optional<telemetry::SpanParent> parent_span;
  bool with_context = false;
  FacetModelSwapResolution swap;
  std::optional<CommitTargetAdmission::Admitted> admitted;
  std::optional<tool_registry::EditFormatChangePlan> edit_format_plan;
  permissions::PublishedPermissionState permissions;
  std::filesystem::path session_dir;
  std::shared_ptr<session_switch::TurnSlotGuard> held_slot;
  std::optional<session_switch::FacetCommitReservation> reservation;
  // The template's deltas (the previous facet's, then the target's), applied at commit.
  std::vector<core::StateDelta> template_deltas;
  // When the records were stamped; the commit applies the deltas at the same time, as a replay
  // of the log does.
  base::Timestamp recorded_at;
};

// Puts the log back to the snapshot's length, rewrites the durable log and the facet; the
// caller holds the history write lock.
rt::Task<void> rollback_committed_switch_fenceposts(std::shared_ptr<state::AppState> app, std::size_t prefix_length,
                                                    std::string old_facet) {
  session_switch::rollback_model_switch_prefix(app, prefix_length);
  std::vector<core::Message> snapshot = app->session.session_history.messages->with(
      [](const history::HistoryLog& log) { return log.messages(); });
  const history::HistoryTx tx = history::HistoryTx::for_state(app);
  auto rewritten = co_await tx.rewrite(std::move(snapshot));
  if (!rewritten) {
    OW_LOG_ERROR(kFacetSwitchTarget, "failed to rewrite durable history after facet switch late-commit rollback",
                 {"rewrite_err", rewritten.error().display()});
    app->latch_durable_state_inconsistent();
  }
  app->session.active_facet.set(std::move(old_facet));
}

// The pinned model's live change, checked again against the configuration the commit finds: an
// entry removed or refused since the request rolls the switch back. The caller holds the
// history write lock.
rt::Task<std::expected<void, FacetSwitchError>> commit_pinned_model(std::shared_ptr<state::AppState> app,
                                                                    PreparedFacetSwitch* p, std::size_t prefix_length) {
  using Result = std::expected<void, FacetSwitchError>;
  const FacetModelSwapPlan& swap = *p->swap;
  const std::shared_ptr<const config::EffectiveConfig> config = app->models.config.load();
  if (!config->config.models.contains(swap.to_model_key)) {
    OW_LOG_ERROR(kFacetSwitchTarget, "model entry vanished between validation and commit; rolling back fencepost",
                 {"model", swap.to_model_key});
    co_await rollback_committed_switch_fenceposts(app, prefix_length, p->from_facet);
    co_return Result(std::unexpect, edit_failed());
  }
  if (!p->admitted) {
    CommitTargetAdmission late = resolve_and_admit_commit_target(config->config, swap.to_model_key);
    if (auto* refused = std::get_if<CommitTargetAdmission::Refused>(&late.v)) {
      OW_LOG_ERROR(kFacetSwitchTarget,
                   "facet-switch target reappeared before commit but refused admission; rolling back fencepost",
                   {"model", swap.to_model_key}, {"admission", refused->reason});
      co_await rollback_committed_switch_fenceposts(app, prefix_length, p->from_facet);
      co_return Result(std::unexpect, edit_failed());
    }
    if (auto* admitted = std::get_if<CommitTargetAdmission::Admitted>(&late.v)) p->admitted = std::move(*admitted);
  }
  const config::ModelConfig& entry = p->admitted->target;
  const auto options = model_options::resolve_model_request_options_from_config(config->config, entry, swap.to_assignments);
  const core::ResolvedSelectionV1 to_selection =
      config::resolve_selection_for_model(entry, swap.to_reasoning_effort, options.effective.map);
  session_switch::LiveModelChange change{to_selection,
                                         swap.to_reasoning_effort,
                                         swap.to_assignments,
                                         swap.selection.route,
                                         p->edit_format_plan,
                                         p->session_dir,
                                         "failed to remove stale usage sibling after facet-driven model switch"};
  session_switch::commit_live_model_change(app, change);
  co_return Result();
}

// After the locks: the exposure traces the next request renders, the model switch event when
// the model changed, the span and the facet switch event.
rt::Task<void> announce_facet_switch(std::shared_ptr<state::AppState> app, PreparedFacetSwitch p) {
  // Two facets whose pins route to the same model (and effort) change the route only: nothing
  // to announce to the developer or to the model.
  const bool model_changed = p.swap && (p.swap->from_model_key != p.swap->to_model_key ||
                                        p.swap->from_reasoning_effort != p.swap->to_reasoning_effort);
  if (!model_changed) {
    app->session.exposure_ledger.arm_exposure_discontinuity(
        core::ExposurePlanDiscontinuityTrace{core::ExposurePlanDiscontinuityTrace::FacetChanged{p.from_facet, p.to_facet}});
  } else {
    app->session.exposure_ledger.arm_exposure_discontinuity(core::ExposurePlanDiscontinuityTrace{
        core::ExposurePlanDiscontinuityTrace::ModelChanged{p.swap->from_model_key, p.swap->to_model_key, p.from_facet,
                                                           p.to_facet}});
    if (p.admitted && p.admitted->eager_fallback)
      app->session.exposure_ledger.arm_exposure_discontinuity(
          core::ExposurePlanDiscontinuityTrace{core::ExposurePlanDiscontinuityTrace::EagerFallbackActivated{}});
  }

  const dispatch::ScopedEventSender sender = app->event_sender();
  if (model_changed && p.admitted) {
    const std::shared_ptr<const config::EffectiveConfig> config = app->models.config.load();
    const config::ModelConfig from_entry = session_switch::active_model_config(config->config, p.swap->from_model_key);
    const core::ResolvedSelectionV1 from_selection =
        config::resolve_selection_for_model(from_entry, p.swap->from_reasoning_effort, {});
    core::DaemonEvent switched(core::DaemonEvent::ModelSwitch{
        p.swap->from_model_key, p.swap->from_reasoning_effort, p.swap->to_model_key, p.swap->to_reasoning_effort,
        std::nullopt, from_selection, app->models.active_model.get(), false});
    (void)co_await sender.send(std::move(switched));
  }
  emit_facet_switch_span(app->session_id().as_str(), p.from_facet, p.to_facet, p.trigger, p.prompt_id, p.parent_span);
  core::DaemonEvent facet_event(core::DaemonEvent::FacetSwitch{p.from_facet, p.to_facet, std::nullopt});
  (void)co_await sender.send(std::move(facet_event));
}

// Under the publication lock, then the history write lock: the append (rolled back from memory
// and the log when it fails), the facet, the pinned model, the template's deltas and the
// permissions, then the sync record; the announcements after both locks.
rt::Task<std::expected<void, FacetSwitchError>> commit_facet_switch(PreparedFacetSwitch p) {
  using Result = std::expected<void, FacetSwitchError>;
  std::shared_ptr<state::AppState> app = p.app;
  rt::MutexGuard<std::monostate> publication = co_await app->session.extension_publication_lock.lock();
  // Dropped unfinished (the task aborted or unwinding), it latches the session.
  std::optional<state::DurableStepGuard> latch;
  if (p.with_context) latch.emplace(app);
  auto finished = [&] {
    if (latch) latch->mark_complete();
  };

  history::HistoryWriteGuard gate = co_await app->session.session_history.write_lock.lock();
  const std::size_t prefix_length = app->session.session_history.messages->with(
      [](const history::HistoryLog& log) { return log.size(); });
  const std::size_t count = p.records.size();

  history::HistoryTx tx = history::HistoryTx::for_state(app);
  tx.suppress_append_publication = true;
  auto appended = co_await tx.append_durable_held(std::move(p.records));
  if (!appended) {
    OW_LOG_WARN(kFacetSwitchTarget, "failed to persist history after facet switch; rolling back",
                {"err", appended.error().display()});
    // A partly written append disappears with the rewrite from memory.
    session_switch::rollback_model_switch_prefix(app, prefix_length);
    std::vector<core::Message> memory = app->session.session_history.messages->with(
        [](const history::HistoryLog& log) { return log.messages(); });
    auto rewritten = co_await tx.rewrite(std::move(memory));
    if (!rewritten) {
      OW_LOG_ERROR(kFacetSwitchTarget, "failed to rewrite durable history after facet switch rollback",
                   {"rewrite_err", rewritten.error().display()});
      app->latch_durable_state_inconsistent();
    }
    finished();
    co_return Result(std::unexpect, edit_failed());
  }

  app->session.active_facet.set(p.to_facet);
  if (p.with_context && p.swap) {
    auto committed = co_await commit_pinned_model(app, &p, prefix_length);
    if (!committed) {
      finished();
      co_return committed;
    }
  }
  if (p.with_context) {
    app->session.session_state.with([&](core::DurableSessionState& s) {
      for (const core::StateDelta& delta : p.template_deltas) core::apply_delta(s, delta, p.recorded_at);
    });
    // The system prompt changes with the facet.
    app->invalidate_cache_hit_state();
  }
  app->publish_permission_state(std::move(p.permissions));
  if (p.with_context) session_switch::store_root_conversation_id_of(*app);

  core::SyncRecordKindV1 appended_record{core::SyncRecordKindV1::HistoryAppended{prefix_length, count}};
  (void)co_await app->publish_sync_record_best_effort(std::move(appended_record));
  finished();
  { history::HistoryWriteGuard released = std::move(gate); }
  { rt::MutexGuard<std::monostate> released = std::move(publication); }

  co_await announce_facet_switch(app, std::move(p));
  co_return Result();
}

}  // namespace

core::ToolError FacetSwitchError::to_tool_error() && {
  return std::visit(
      [](auto&& e) -> core::ToolError {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, DurableStateInconsistent>)
          return unavailable(std::string(history::DurableStateError::kMessage));
        else if constexpr (std::is_same_v<E, Tool>)
          return std::move(e.error);
        else if constexpr (std::is_same_v<E, TemplateSkill>)
          return unavailable("facet '" + e.facet + "' template skill reference '" + e.skill + "' failed: " + e.reason);
        else if constexpr (std::is_same_v<E, UnresolvedModelPin>)
          return unavailable("unresolved facet model pin: " + e.text);
        else if constexpr (std::is_same_v<E, PortableConversion>)
          return unavailable("portable context conversion failed: " + e.text);
        else if constexpr (std::is_same_v<E, ConfirmationCancelled>)
          return unavailable("turn cancelled while waiting for facet confirmation");
        else
          return unavailable(std::move(e.text));
      },
      std::move(v));
}

std::string_view as_str(FacetSwitchTrigger trigger) {
  switch (trigger) {
    case FacetSwitchTrigger::manual_route: return "manual_route";
    case FacetSwitchTrigger::model_tool: return "model_tool";
    case FacetSwitchTrigger::handoff: return "handoff";
    case FacetSwitchTrigger::rewind_restore: return "rewind_restore";
    case FacetSwitchTrigger::startup: return "startup";
    case FacetSwitchTrigger::compact_context: return "compact_context";
  }
  return "manual_route";
}

FacetModelSwapContext FacetModelSwapContext::from_app_state(std::shared_ptr<state::AppState> app) {
  return FacetModelSwapContext{std::move(app), false, 0};
}

bool FacetModelSwapContext::ensure_session_state_consistent() const { return !app->ensure_session_state_consistent(); }

std::expected<FacetModelSwapResolution, FacetSwitchError> resolve_facet_model_swap(std::string_view pin,
                                                                                  const FacetModelSwapContext& context) {
  using Result = std::expected<FacetModelSwapResolution, FacetSwitchError>;
  const state::AppState& app = *context.app;
  const std::shared_ptr<const config::EffectiveConfig> effective = app.models.config.load();
  const config::Config& config = effective->config;
  const auto catalog = model_routing::ModelRoutingCatalog::of(app.models.routing_catalog.load());
  auto selection = model_routing::resolve_consumer_selection(*catalog, config, pin);
  if (!selection)
    return Result(std::unexpect, FacetSwitchError{FacetSwitchError::UnresolvedModelPin{
                                     "facet model '" + std::string(pin) + "': " + selection.error()}});
  if (!config.models.contains(selection->model.name))
    return Result(std::unexpect, FacetSwitchError{FacetSwitchError::UnresolvedModelPin{std::string(pin)}});

  const std::string active = app.models.active_model.get().model;
  const std::optional<core::ReasoningEffort> effort = app.models.reasoning_effort.get();
  const core::RequestOptionAssignmentMap current =
      app.models.model_request_options.with([](const state::ModelRequestOptionsState& s) { return s.assignments; });
  const std::optional<model_routing::RouteStateV1> route = app.provider_runtime.active_route->get();
  const core::RequestOptionAssignmentMap& to_assignments = selection->model.parsed.options;
  // Assignments by their written form: one replayed from the log reads back as an open value.
  if (active == selection->model.name && effort == selection->model.reasoning_effort &&
      session_switch::assignments_text(current) == session_switch::assignments_text(to_assignments) && route == selection->route)
    return Result(std::nullopt);
  FacetModelSwapPlan plan{*selection, active, selection->model.name, effort, selection->model.reasoning_effort,
                          to_assignments};
  return Result(std::move(plan));
}

config::ModelConfig plan_stub_model(std::string_view missing_key, std::string_view other_key) {
  config::ModelConfig stub;
  stub.name = std::string(missing_key);
  stub.provider_name = std::string(other_key);
  stub.provider = std::string(other_key);
  return stub;
}

CommitTargetAdmission resolve_and_admit_commit_target(const config::Config& config, std::string_view model_key) {
  const auto found = config.models.find(std::string(model_key));
  if (found == config.models.end()) return {CommitTargetAdmission::NotConfigured{}};
  config::ModelConfig target = found->second;
  const bool downgraded = provider_setup::apply_capability_downgrade(target, config);
  if (auto admitted = model_options::admit_model_selection(target, config.providers); !admitted)
    return {CommitTargetAdmission::Refused{admitted.error().display()}};
  return {CommitTargetAdmission::Admitted{std::move(target), downgraded}};
}

std::expected<FacetTemplateResolution, FacetSwitchError> resolve_facet_template(
    const services::FacetDefinition& target, const std::optional<services::FacetDefinition>& previous,
    std::string_view previous_name, std::string_view target_name, const std::vector<core::Message>& conversation,
    const core::PromptId& render_id, const FacetModelSwapContext& context) {
  using Result = std::expected<FacetTemplateResolution, FacetSwitchError>;
  const state::AppState& app = *context.app;
  const std::shared_ptr<const services::SkillRegistry> loaded = app.services.skill_registry.load();
  const services::InMemorySkillRegistry no_skills;
  const services::SkillRegistry& skills = loaded ? *loaded : no_skills;
  const std::shared_ptr<const services::SkillAccess> access =
      skill_registry::compile_skill_access(target.skills_allow, target.skills_deny, target.skills_access_closed);

  // The tool-name prefix of the model the facet will use.
  const std::shared_ptr<const config::EffectiveConfig> effective = app.models.config.load();
  const config::Config& config = effective->config;
  const std::string active_model = app.models.active_model.get().model;
  std::optional<std::string> prefix = session_switch::active_model_config(config, active_model).tool_name_prefix;
  if (target.model) {
    prefix.reset();
    const auto catalog = model_routing::ModelRoutingCatalog::of(app.models.routing_catalog.load());
    if (auto selection = model_routing::resolve_consumer_selection(*catalog, config, *target.model)) {
      const auto entry = config.models.find(selection->model.name);
      if (entry != config.models.end()) prefix = entry->second.tool_name_prefix;
    }
  }
  templating::TemplateContext template_context;
  template_context.project_path = app.identity.session_context.project_dir.string();
  template_context.session_id = std::string(app.session_id().as_str());
  template_context.model_name = active_model;
  template_context.tool_name_prefix = prefix.value_or("");

  const prompt::SkillResolutionInputs inputs{skills,
                                             *access,
                                             template_context,
                                             render_id,
                                             prompt::kEnforceFacetAccess | prompt::kEnforceModelInvocation,
                                             base::Timestamp::from_system(rt::current_clock().utc_now())};
  auto resolved = prompt::resolve_skill_references_in_text(target.prompt.value_or(""), inputs);
  if (!resolved)
    return Result(std::unexpect, FacetSwitchError{FacetSwitchError::TemplateSkill{
                                     std::string(target_name), resolved.error().name,
                                     std::string(skill_failure_reason(resolved.error().kind))}});

  const std::vector<core::Message> tail = session_switch::history_tail(conversation);
  std::set<std::string> carried;
  for (const core::Message& message : tail)
    if (auto name = referenced_skill(message)) carried.insert(std::move(*name));

  FacetTemplateResolution out;
  for (prompt::SkillActivation& activation : resolved->activations) {
    const core::Message message{core::Message::SystemReminder{activation.reminder}};
    const std::optional<std::string> name = referenced_skill(message);
    if (name && carried.contains(*name)) continue;
    out.envelopes.push_back(message);
    if (activation.scratch_write) out.deltas.push_back(std::move(*activation.scratch_write));
  }

  // The previous facet's skills lose their kept bodies: only their names stay in the scratch.
  if (previous && previous_name != target_name) {
    std::vector<std::string> names;
    for (const services::SkillDefinition& skill : skills.list()) names.push_back(skill.name);
    const std::string converted = prompt::convert_skill_only_references(previous->prompt.value_or(""), names);
    const std::vector<std::string> refs = core::dedupe_preserve_order(core::scan_skill_refs(converted));
    const std::set<std::string> previous_skills(refs.begin(), refs.end());
    for (const core::Message& message : tail) {
      const auto* update = std::get_if<core::Message::StateUpdate>(&message.value);
      const auto* write = update ? std::get_if<core::StateDelta::ScratchWrite>(&update->delta.v) : nullptr;
      if (!write || !write->key.starts_with("builtin.skills.")) continue;
      const std::optional<std::string> name = prompt::skill_name_from_scratch(write->key, write->value);
      if (!name || !previous_skills.contains(*name)) continue;
      core::StateDelta::ScratchWrite trimmed{write->pad, write->key, boost::json::value(boost::json::object{{"name", *name}})};
      out.previous_facet_deltas.push_back(core::StateDelta{std::move(trimmed)});
    }
  }
  return out;
}

std::expected<void, FacetSwitchError> validate_facet_template_reference(std::string_view name,
                                                                        const services::FacetRegistry& registry,
                                                                        const FacetModelSwapContext& context) {
  const std::optional<services::FacetDefinition> facet = registry.get(name);
  if (!facet) {
    // The default facet runs even where no facet file defines it; it has no template.
    if (services::facet_registered(registry, name)) return {};
    return std::unexpected(invalid_input());
  }
  auto resolved =
      resolve_facet_template(*facet, facet, name, name, std::vector<core::Message>{}, core::PromptId::new_v7(), context);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return {};
}

std::expected<std::size_t, FacetSwitchError> select_facet_with_template_fallback_attributed(
    const std::vector<std::string>& candidates, const std::shared_ptr<const services::FacetRegistry>& registry,
    const FacetModelSwapContext& context, std::string_view label) {
  const services::InMemoryFacetRegistry empty;
  const services::FacetRegistry& facets = registry ? *registry : empty;
  std::optional<FacetSwitchError> skill_failure;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!services::facet_registered(facets, candidates[i])) continue;
    auto checked = validate_facet_template_reference(candidates[i], facets, context);
    if (checked) return i;
    const auto* skill = std::get_if<FacetSwitchError::TemplateSkill>(&checked.error().v);
    if (!skill) return std::unexpected(std::move(checked.error()));
    OW_LOG_WARN(kFacetSwitchTarget, "facet template skill failed; trying fallback facet", {"context", std::string(label)},
                {"facet", skill->facet}, {"skill", skill->skill}, {"reason", skill->reason});
    skill_failure = std::move(checked.error());
  }
  if (skill_failure) return std::unexpected(std::move(*skill_failure));
  return std::unexpected(invalid_input());
}

void emit_facet_switch_span(std::string_view session_id, std::string_view from, std::string_view to,
                            FacetSwitchTrigger trigger, const std::optional<core::PromptId>& prompt_id,
                            const std::optional<telemetry::SpanParent>& parent) {
  const std::shared_ptr<telemetry::TracerProvider> provider = telemetry::process_provider();
  if (!provider) return;
  // A point in time: it starts and ends at once, and without a prompt the attribute is absent,
  // not empty.
  telemetry::SpanData span;
  span.trace_id = parent ? parent->trace_id : telemetry::random_trace_id();
  span.span_id = telemetry::random_span_id();
  if (parent) span.parent_span_id = parent->span_id;
  span.name = "facet_switch";
  span.start_unix_nanos = span.end_unix_nanos = telemetry::now_unix_nanos();
  span.attributes.emplace_back("gen_ai.conversation.id", std::string(session_id));
  span.attributes.emplace_back("ostrawind.session.id", std::string(session_id));
  if (prompt_id) span.attributes.emplace_back("ostrawind.prompt.id", prompt_id->to_string());
  span.attributes.emplace_back("ostrawind.facet.from", std::string(from));
  span.attributes.emplace_back("ostrawind.facet.to", std::string(to));
  span.attributes.emplace_back("ostrawind.facet.trigger", std::string(as_str(trigger)));
  provider->on_end(std::move(span));
}

namespace {

// What the preparing steps learn that the commit does not need.
struct FacetSwitchInputs {
  services::FacetDefinition target;
  std::optional<services::FacetDefinition> active;
  std::optional<FacetTemplateResolution> template_resolution;
  std::shared_ptr<const config::EffectiveConfig> effective;
  core::DurableSessionState session_state;
  std::vector<core::StateDelta> edit_format_deltas;
};

using StepResult = std::expected<void, FacetSwitchError>;

// The session is consistent and the target a registered facet.
std::expected<FacetSwitchInputs, FacetSwitchError> check_switch_target(const state::AppState& app,
                                                                      const FacetSwitchCall& call,
                                                                      PreparedFacetSwitch& prepared) {
  prepared.with_context = call.context.has_value();
  if (prepared.with_context && call.context->ensure_session_state_consistent())
    return std::unexpected(FacetSwitchError{FacetSwitchError::DurableStateInconsistent{}});
  prepared.from_facet = app.session.active_facet.get();
  prepared.to_facet = call.target;
  prepared.prompt_id = call.prompt_id;
  prepared.trigger = call.trigger;
  prepared.parent_span = call.parent_span;
  const std::shared_ptr<const services::FacetRegistry> registry = app.services.facet_registry.load();
  std::optional<services::FacetDefinition> target = registry ? registry->get(call.target) : std::nullopt;
  if (!target) return std::unexpected(invalid_input());
  return FacetSwitchInputs{std::move(*target), registry->get(prepared.from_facet), std::nullopt, nullptr, {}, {}};
}

// The target's tools must leave the deferred catalog reachable for the model it will use.
rt::Task<StepResult> check_tool_exposure(std::shared_ptr<state::AppState> app, const FacetSwitchCall* call,
                                         const FacetSwitchInputs* inputs, const PreparedFacetSwitch* prepared) {
  const std::shared_ptr<const config::EffectiveConfig> effective = app->models.config.load();
  const FacetModelSwapResolution& swap = prepared->swap;
  std::optional<config::ModelConfig> governing;
  if (!swap) {
    governing = session_switch::active_model_config(effective->config, app->models.active_model.get().model);
  } else if (const auto entry = effective->config.models.find(swap->to_model_key);
             entry != effective->config.models.end()) {
    governing = entry->second;
  }
  const std::shared_ptr<const core::ToolMap> tools = app->services.tool_registry.load();
  if (!governing || !tools) co_return StepResult();
  const services::FacetDefinition& target = inputs->target;
  const agent_loop::request::SessionToolExtras extras =
      agent_loop::request::session_tool_extras(app.get(), target, *tools, true);
  const tool_registry::ToolDefinitionMap definitions =
      co_await agent_loop::request::exposed_tool_definitions(tools, target, extras.extra_tools);
  const tool_registry::FacetToolSelection selection{target.effective_tools, target.undeferred_tools};
  const tool_registry::EffectiveToolLists lists =
      tool_registry::effective_tool_lists(selection, extras.extra_tools, extras.extra_undeferred_tools);
  const core::DurableSessionState tool_state = app->session.session_state.get();
  const core::RevealedNames revealed(tool_state.revealed_tools.begin(), tool_state.revealed_tools.end());
  if (auto violation = tool_registry::catalog_reachable_violation(
          lists.allowed, lists.undeferred, governing->tool_loading, tool_registry::exposure_config(effective->config),
          revealed, nullptr, definitions))
    co_return StepResult(std::unexpect, FacetSwitchError{FacetSwitchError::ToolExposure{
                                            violation->error_message("facet `" + call->target + "`")}});
  co_return StepResult();
}

// The target's template, then its model pin, then the tools that pin leaves reachable; a switch
// without a context keeps the model and has no template to render.
rt::Task<StepResult> resolve_template_and_pin(std::shared_ptr<state::AppState> app, const FacetSwitchCall* call,
                                              FacetSwitchInputs* inputs, PreparedFacetSwitch* prepared) {
  if (!prepared->with_context) co_return StepResult();
  const std::vector<core::Message> conversation = app->session.session_history.messages->with(
      [](const history::HistoryLog& log) { return log.messages(); });
  auto resolved = resolve_facet_template(inputs->target, inputs->active, prepared->from_facet, call->target,
                                         conversation, call->prompt_id, *call->context);
  if (!resolved) co_return StepResult(std::unexpect, std::move(resolved.error()));
  inputs->template_resolution = std::move(*resolved);
  if (inputs->target.model) {
    auto swap = resolve_facet_model_swap(*inputs->target.model, *call->context);
    if (!swap) co_return StepResult(std::unexpect, std::move(swap.error()));
    prepared->swap = std::move(*swap);
  }
  co_return co_await check_tool_exposure(app, call, inputs, prepared);
}

// The active facet's rule for this transition: refused, free, or the question to confirm.
std::expected<std::optional<std::string>, FacetSwitchError> transition_condition(const FacetSwitchCall& call,
                                                                               const FacetSwitchInputs& inputs,
                                                                               std::string_view from_facet) {
  if (!inputs.active) return std::nullopt;
  const auto rule = inputs.active->facet_transitions.find(call.target);
  if (rule == inputs.active->facet_transitions.end()) return std::nullopt;
  if (!rule->second.allowed) return std::unexpected(permission_denied());
  // Nothing is served yet at start-up, so no one could answer.
  if (rule->second.condition && call.trigger == FacetSwitchTrigger::startup)
    return std::unexpected(
        as_switch_error(unavailable("the transition from facet '" + std::string(from_facet) + "' to '" + call.target +
                                    "' asks for confirmation, which start-up cannot ask for; start in '" +
                                    std::string(from_facet) + "' and switch with /facet")));
  return rule->second.condition;
}

// Asks the transition's question and waits for the answer, the turn's cancellation or the
// shutdown; only a confirming answer lets the switch go on.
rt::Task<StepResult> confirm_transition(std::shared_ptr<state::AppState> app, const FacetSwitchCall* call,
                                        std::string condition) {
  const bool with_context = call->context.has_value();
  const auto id = core::InterrogativeId::new_v7();
  auto [responder, answer_rx] = rt::oneshot::channel<core::InterrogativeResponse>();
  core::DaemonEvent::Interrogative question;
  question.prompt_id = call->prompt_id;
  question.interrogative_id = id;
  question.question = std::move(condition);
  question.interrogative_type = core::InterrogativeType::confirmation;
  core::DaemonEvent event(std::move(question));
  const dispatch::ScopedEventSender sender = app->event_sender();
  sender.stamp(event);
  const interrogatives::InterrogativeRegistry& questions = app->permission_state.interrogatives;
  std::optional<interrogatives::InterrogativeHookContext> hook_context = interrogatives::InterrogativeHookContext{
      std::string(app->session_id().as_str()), hook_env(*app, call->target, std::nullopt, with_context),
      app->services.hook_dispatcher.get()};
  interrogatives::register_and_announce_interrogative(questions, id, std::move(responder), event, hook_context);
  // Closes the question as withdrawn on every way out that does not close it itself, a
  // caller that stops waiting included.
  std::optional<interrogatives::PendingInterrogativeGuard> guard;
  guard.emplace(questions, id, hook_context);

  // Clients learn of the question from the sync stream before its event goes out.
  core::SyncRecordKindV1 registration{core::SyncRecordKindV1::InterrogativeRegistered{
      id.to_string(), std::string(interrogatives::interrogative_kind_label(core::InterrogativeType::confirmation)),
      std::nullopt}};
  (void)co_await app->publish_sync_record_best_effort(std::move(registration));
  auto sent = co_await sender.send(std::move(event));
  if (!sent) {
    guard.reset();
    OW_LOG_WARN(kFacetSwitchTarget, "facet-transition interrogative dispatch failed",
                {"err", std::string("event channel closed")});
    co_return StepResult(std::unexpect, as_switch_error(unavailable("facet switch response channel closed")));
  }
  using ShutdownBranch = write_authorization::TurnWriteAuthorizationAdapter::ShutdownBranch;
  using CancelBranch = write_authorization::TurnWriteAuthorizationAdapter::CancelBranch;
  rt::watch::Receiver<bool> shutdown = app->events.shutdown_receiver;
  const ShutdownBranch shutdown_branch{&shutdown};
  auto answer_branch = answer_rx.on_recv();
  std::optional<core::InterrogativeResponse> answer;
  if (call->cancel) {
    rt::watch::Receiver<std::uint64_t> cancel = *call->cancel;
    const CancelBranch cancel_branch{&cancel, call->cancel_baseline};
    auto won = co_await rt::select_biased(shutdown_branch, cancel_branch, answer_branch);
    if (won.index() == 0 || won.index() == 1) {
      guard.reset();
      (void)interrogatives::remove_and_close_interrogative(questions, id, interrogatives::CloseOutcome::aborted,
                                                           hook_context);
      if (won.index() == 0) co_return StepResult(std::unexpect, as_switch_error(unavailable("daemon is shutting down")));
      co_return StepResult(std::unexpect, FacetSwitchError{FacetSwitchError::ConfirmationCancelled{}});
    }
    if (auto got = std::get<2>(std::move(won))) answer = std::move(*got);
  } else {
    auto won = co_await rt::select_biased(shutdown_branch, answer_branch);
    if (won.index() == 0) {
      guard.reset();
      co_return StepResult(std::unexpect, as_switch_error(unavailable("daemon is shutting down")));
    }
    if (auto got = std::get<1>(std::move(won))) answer = std::move(*got);
  }
  guard.reset();
  const auto* confirmed = answer ? std::get_if<core::InterrogativeResponse::ConfirmationAnswer>(&answer->v) : nullptr;
  if (!confirmed || !confirmed->confirmed) co_return StepResult(std::unexpect, permission_denied());
  co_return StepResult();
}

// The hook, detached; it fires even when a later phase fails.
void fire_switch_hook(const state::AppState& app, const PreparedFacetSwitch& prepared) {
  std::optional<std::string> model;
  if (prepared.with_context) model = prepared.swap ? prepared.swap->to_model_key : app.models.active_model.get().model;
  boost::json::object input{{"session_id", std::string(app.session_id().as_str())},
                            {"from_facet", prepared.from_facet},
                            {"to_facet", prepared.to_facet}};
  std::shared_ptr<hooks::HookDispatcher> hooks = app.services.hook_dispatcher.get();
  if (hooks)
    hooks->dispatch_fire_and_forget("facet_switch", std::move(input),
                                    hook_env(app, prepared.to_facet, model, prepared.with_context));
}

// The permissions to publish, the edit format's change and its records, and the admission of
// the pinned model.
StepResult plan_switch_state(const state::AppState& app, FacetSwitchInputs& inputs, PreparedFacetSwitch& prepared) {
  auto published = app.permission_state.permission_store->with(
      [](const permissions::PermissionStoreSnapshot& snapshot) { return snapshot.published_state(); });
  if (!published) {
    OW_LOG_WARN(kFacetSwitchTarget, "permission evaluator rebuild failed: " + published.error().display(),
                {"target", prepared.to_facet});
    return std::unexpected(invalid_input());
  }
  prepared.permissions = std::move(*published);

  inputs.effective = app.models.config.load();
  const config::Config& config = inputs.effective->config;
  const FacetModelSwapResolution& swap = prepared.swap;
  const auto target_entry = swap ? config.models.find(swap->to_model_key) : config.models.end();
  const bool target_configured = swap && target_entry != config.models.end();

  inputs.session_state = app.session.session_state.get();
  const core::DurableSessionState& session_state = inputs.session_state;
  if (prepared.with_context && swap && session_state.edit_format) {
    const std::string target_format =
        provider_setup::resolve_edit_format(target_configured ? target_entry->second.edit_format : std::nullopt);
    const std::vector<core::Message> tail = app.session.session_history.messages->with(
        [](const auto& log) { return session_switch::history_tail(log.messages()); });
    prepared.edit_format_plan =
        tool_registry::compute_edit_format_change(tail, *session_state.edit_format, target_format);
  }

  prepared.session_dir = history::resolve_session_dir(app.identity.sessions_root, app.session_id());
  if (prepared.edit_format_plan) {
    const std::vector<std::string> retained(session_state.retained_edit_formats.begin(),
                                            session_state.retained_edit_formats.end());
    inputs.edit_format_deltas = prepared.edit_format_plan->deltas(retained);
  }

  if (swap) {
    CommitTargetAdmission admission = resolve_and_admit_commit_target(config, swap->to_model_key);
    if (auto* refused = std::get_if<CommitTargetAdmission::Refused>(&admission.v))
      return std::unexpected(FacetSwitchError{FacetSwitchError::ModelAdmission{std::move(refused->reason)}});
    if (auto* accepted = std::get_if<CommitTargetAdmission::Admitted>(&admission.v))
      prepared.admitted = std::move(*accepted);
  }
  return {};
}

// The model switch's records: the portable context the new model needs first, the switch with
// the edit format it leaves, the route and the edit format's deltas.
rt::Task<StepResult> plan_model_swap_records(std::shared_ptr<state::AppState> app, FacetSwitchInputs* inputs,
                                             PreparedFacetSwitch* prepared, base::Timestamp now) {
  const FacetModelSwapPlan& swap = *prepared->swap;
  const config::Config& config = inputs->effective->config;
  const auto target_entry = config.models.find(swap.to_model_key);
  const bool target_configured = target_entry != config.models.end();
  const auto from_found = config.models.find(swap.from_model_key);
  const config::ModelConfig from_entry = from_found != config.models.end()
                                             ? from_found->second
                                             : plan_stub_model(swap.from_model_key, swap.to_model_key);
  const config::ModelConfig to_entry =
      target_configured ? target_entry->second : plan_stub_model(swap.to_model_key, swap.from_model_key);
  const core::RequestOptionAssignmentMap current =
      app->models.model_request_options.with([](const state::ModelRequestOptionsState& s) { return s.assignments; });
  const auto from_options = model_options::resolve_model_request_options_from_config(config, from_entry, current);
  const auto to_options = model_options::resolve_model_request_options_from_config(config, to_entry, swap.to_assignments);
  const core::ResolvedSelectionV1 from_selection =
      config::resolve_selection_for_model(from_entry, swap.from_reasoning_effort, from_options.effective.map);
  const core::ResolvedSelectionV1 to_selection =
      config::resolve_selection_for_model(to_entry, swap.to_reasoning_effort, to_options.effective.map);
  const std::uint64_t seq = app->models.selection_sequence->take();
  core::ResolvedSelectionSnapshotV1 snapshot = core::ResolvedSelectionSnapshotV1::from_selection(
      from_selection.model, to_selection, swap.to_assignments, to_options.nondefault_explicit,
      !to_options.quarantined.empty(), seq);

  // Native context the new model cannot continue becomes portable first.
  std::vector<core::Message>& records = prepared->records;
  if (target_configured) {
    auto transition = co_await session_switch::prepare_switch_portable_context(app, inputs->effective, target_entry->second,
                                                                       snapshot, prepared->session_dir);
    if (!transition)
      co_return StepResult(std::unexpect, FacetSwitchError{FacetSwitchError::PortableConversion{transition.error()}});
    if (*transition) records.push_back(std::move(**transition));
  }

  std::optional<core::ModelSwitchEditFormatSnapshotV1> edit_format;
  if (prepared->edit_format_plan) {
    core::DurableSessionState after = inputs->session_state;
    for (const core::StateDelta& delta : inputs->edit_format_deltas) core::apply_delta(after, delta, now);
    edit_format = core::ModelSwitchEditFormatSnapshotV1{
        after.edit_format,
        std::vector<std::string>(after.retained_edit_formats.begin(), after.retained_edit_formats.end())};
  }
  records.push_back(core::Message{
      core::Message::ModelSwitchV2{snapshot, edit_format, prepared->from_facet, prepared->to_facet, now}});
  if (swap.selection.route)
    records.push_back(core::Message{core::Message::ModelRoutingV1{swap.selection.route->snapshot(), now}});
  for (core::StateDelta& delta : inputs->edit_format_deltas)
    records.push_back(core::Message{core::Message::StateUpdate{std::move(delta), now}});
  co_return StepResult();
}

// Every record the switch appends, in order: the model switch's, the facet switch, then what
// the template brings with its deltas.
rt::Task<StepResult> plan_switch_records(std::shared_ptr<state::AppState> app, FacetSwitchInputs* inputs,
                                         PreparedFacetSwitch* prepared) {
  const base::Timestamp now = base::Timestamp::from_system(rt::current_clock().utc_now());
  prepared->recorded_at = now;
  if (prepared->swap) {
    auto planned = co_await plan_model_swap_records(app, inputs, prepared, now);
    if (!planned) co_return planned;
  }
  std::vector<core::Message>& records = prepared->records;
  records.push_back(core::Message{
      core::Message::FacetSwitch{prepared->from_facet, prepared->to_facet, prepared->prompt_id, now}});
  if (inputs->template_resolution) {
    for (core::Message& envelope : inputs->template_resolution->envelopes) records.push_back(std::move(envelope));
    for (const core::StateDelta& delta : inputs->template_resolution->previous_facet_deltas) {
      records.push_back(core::Message{core::Message::StateUpdate{delta, now}});
      prepared->template_deltas.push_back(delta);
    }
    for (const core::StateDelta& delta : inputs->template_resolution->deltas) {
      records.push_back(core::Message{core::Message::StateUpdate{delta, now}});
      prepared->template_deltas.push_back(delta);
    }
  }
  co_return StepResult();
}

// The reservation that keeps the slot of the caller's turn while the switch commits, then the
// commit, in a task of its own: a caller that stops waiting does not stop it.
rt::Task<StepResult> reserve_and_commit(FacetSwitchCall call, PreparedFacetSwitch prepared) {
  if (!call.held_slot && call.context && call.context->reservation_requested) {
    std::optional<session_switch::FacetCommitReservation> granted =
        session_switch::FacetCommitReservation::acquire(prepared.app, call.context->expected_generation);
    if (!granted) co_return StepResult(std::unexpect, edit_failed());
    prepared.reservation.emplace(std::move(*granted));
  }
  prepared.held_slot = std::move(call.held_slot);
  auto handle = rt::spawn(commit_facet_switch(std::move(prepared)), "facet-switch-commit");
  auto joined = co_await handle.join();
  if (!joined) {
    OW_LOG_ERROR(kFacetSwitchTarget, "facet switch commit worker failed", {"err", joined.error().message});
    co_return StepResult(std::unexpect, edit_failed());
  }
  co_return std::move(*joined);
}

}  // namespace

rt::Task<std::expected<void, FacetSwitchError>> perform_facet_switch(std::shared_ptr<state::AppState> app,
                                                                     FacetSwitchCall call) {
  PreparedFacetSwitch prepared;
  prepared.app = app;
  OW_CO_TRY(FacetSwitchInputs inputs, check_switch_target(*app, call, prepared));
  OW_CO_TRY(std::ignore, co_await resolve_template_and_pin(app, &call, &inputs, &prepared));
  OW_CO_TRY(std::optional<std::string> condition, transition_condition(call, inputs, prepared.from_facet));
  if (condition) {
    OW_CO_TRY(std::ignore, co_await confirm_transition(app, &call, std::move(*condition)));
  }
  fire_switch_hook(*app, prepared);
  OW_CO_TRY(std::ignore, plan_switch_state(*app, inputs, prepared));
  OW_CO_TRY(std::ignore, co_await plan_switch_records(app, &inputs, &prepared));
  co_return co_await reserve_and_commit(std::move(call), std::move(prepared));
}

}  // namespace ow::daemon::facet_switch
