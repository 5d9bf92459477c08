// The dispatcher (admission, activity stamping, routing) and the turn-and-session arm.
#include "cli/tui/reducer/reducer.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <string_view>
#include <unordered_map>

#include <boost/json/serialize.hpp>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "cli/tui/reducer/prompt_projection.hpp"
#include "cli/tui/reducer/snapshots.hpp"
#include "cli/tui/state/card_pushes.hpp"
#include "cli/tui/state/model_reasoning.hpp"
#include "cli/tui/state/turn_timers.hpp"
#include "core/error/provider_error.hpp"

namespace ow::cli::tui {

namespace {

constexpr std::string_view kLogTarget = "ostrawind_tui_reducer";
constexpr std::size_t kMalformedPayloadChars = 2000;

using Arm = ReduceOutcome (*)(AppState&, const core::EventEnvelope&, ReduceClock);

ReduceOutcome drop_future_event(AppState&, const core::EventEnvelope& envelope, ReduceClock) {
  OW_LOG_DEBUG(kLogTarget, "dropping future daemon event", {"event", std::string(envelope.event.type_name())});
  return {};
}

ReduceOutcome ignore_event(AppState&, const core::EventEnvelope&, ReduceClock) { return {}; }

const std::unordered_map<std::string_view, Arm>& routing_table() {
  static const std::unordered_map<std::string_view, Arm> table = [] {
    std::unordered_map<std::string_view, Arm> t;
    const auto route = [&](std::initializer_list<std::string_view> kinds, Arm arm) {
      for (std::string_view k : kinds) t.emplace(k, arm);
    };
    route({"plugin_event"}, ignore_event);
    route({"heartbeat", "turn_outcome_v1", "session_idle", "pending_turn_input_queued", "pending_turn_input_dequeued",
           "pending_turn_input_drained", "reload_queued", "reload_completed", "pending_turn_input_discarded",
           "turn_cancelled", "model_error", "harness_error", "session_rewound", "session_state_changed",
           "session_title_changed", "facet_switch", "context_cleared", "model_switch", "permission_monitor_switch",
           "context_loaded", "system_reminder", "image_reference_resolved", "service_state_changed"},
          reduce_turn_event);
    route({"content_block_start", "content_block_delta", "content_block_stop", "message_start", "message_complete",
           "stream_discontinuity"},
          reduce_stream_event);
    route({"goal_clear_queued", "goal_control_failed", "goal_driver_update", "retry_wait", "cache_warm_result_v1",
           "cache_warming_paused_v1"},
          reduce_goal_wait_event);
    route({"tool_call", "tool_result", "job_promoted", "job_completed", "job_expiring", "job_cancelled", "job_updated",
           "hook_fired", "tool_reveal", "tool_exposure_changed", "classifier_decision", "permission_classifier_failed",
           "plugin_registered", "agent_block_violation", "plugin_card_emitted", "plugin_load_failed",
           "plugin_health_changed"},
          reduce_tool_job_event);
    route({"interrogative", "ask_user_question", "interrogative_withdrawn"}, reduce_interrogative_event);
    route({"compaction_started", "compaction_complete", "compaction_cancelled", "compaction_failed", "compaction_retry"},
          reduce_compaction_event);
    route({"notification_queued", "notifications_drained", "notification_autodrain_switch"}, reduce_notification_event);
    route({"subagent_started", "subagent_completed", "subagent_model_failover"}, reduce_subagent_lifecycle_event);
    route({"mcp_server_connected", "mcp_server_disconnected", "mcp_server_reconnecting", "mcp_server_disabled"},
          reduce_mcp_event);
    route({"goal_resume_queued", "daemon_catalog_changed", "model_options_changed", "subagent_compaction_notice",
           "subagent_messaged", "mcp_server_catalog_shrank", "provider_cooldown_wait"},
          drop_future_event);
    return t;
  }();
  return table;
}

// The first `n` characters (code points) of a UTF-8 text, and whether anything was cut.
std::pair<std::string_view, bool> first_chars(std::string_view text, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == n) return {text.substr(0, i), true};
    ++chars;
  }
  return {text, false};
}

ReduceOutcome error_outcome() {
  ReduceOutcome o = ReduceOutcome::changed();
  o.refresh_state = true;
  o.window_title = WindowTitleTransition{WindowTitleTransition::Failed{0}};
  return o;
}

std::string provider_error_detail(const core::ProviderError& error) {
  const auto detail = core::user_facing_detail(error);
  return format_provider_error(error.display(),
                               detail ? std::optional<std::string_view>(*detail) : std::optional<std::string_view>());
}

template <class E>
std::string wire_name_reducer(const E& value) {
  std::string s = rl::to_json(value);
  if (s.size() >= 2 && s.front() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

bool turn_believed_running(const AppState& state) {
  return state.prompt_busy || state.running_tool_name.has_value() || state.attached_turn_pending != 0;
}

void close_turn_failed(AppState& state, const core::PromptId& prompt, rt::Instant now, bool clear_tool) {
  record_turn_end(state, prompt, TurnOutcomeKind::failed);
  state.discard_in_progress_assistant();
  state.current_prompt_id.reset();
  if (state.busy_watchdog && state.busy_watchdog->first == prompt) state.busy_watchdog.reset();
  fail_agent_turn_timer(state, prompt, now);
  state.released_prompt_ids.insert(prompt);
  state.prompt_busy = false;
  state.plan_handoff_confirm_deadline.reset();
  state.clear_busy_watchdog();
  ++state.view_revision;
  if (clear_tool) {
    state.running_tool_name.reset();
    state.attached_turn_pending = 0;
  }
}

void close_turn_cancelled(AppState& state, const core::PromptId& prompt, rt::Instant now) {
  if (state.busy_watchdog && state.busy_watchdog->first == prompt) state.busy_watchdog.reset();
  state.discard_in_progress_assistant();
  state.current_prompt_id.reset();
  force_cancel_agent_turn_timer(state, prompt, now);
  state.released_prompt_ids.insert(prompt);
  state.prompt_busy = false;
  state.running_tool_name.reset();
  state.attached_turn_pending = 0;
  ++state.view_revision;
}

void restore_discarded_prompt(AppState& state, const core::DaemonEvent::PendingTurnInputDiscarded& e) {
  if (!e.content || !state.prompt_input.expanded_text().empty()) return;
  state.prompt_input.replace_with(canonical_visible_prompt(*e.content));
}

ReduceOutcome on_turn_cancelled(AppState& state, const core::PromptId& prompt, ReduceClock clock) {
  ReduceOutcome out;
  if (is_current_turn_prompt(state, prompt)) {
    record_turn_end(state, prompt, TurnOutcomeKind::cancelled);
    drop_provider_wait(state, prompt, clock.now);
    const bool had_turn = state.current_turn && state.current_turn->prompt_id == prompt;
    out = settle_cancelled_turn(state, prompt, clock);
    if (had_turn) {
      // The settle step closed the turn itself.
    } else {
      close_turn_cancelled(state, prompt, clock.now);
    }
  } else if (state.prompt_busy && !state.current_turn) {
    record_turn_end(state, prompt, TurnOutcomeKind::cancelled);
    state.current_prompt_id.reset();
    state.prompt_busy = false;
    state.running_tool_name.reset();
    state.attached_turn_pending = 0;
    ++state.view_revision;
  }
  drop_provider_wait(state, prompt, clock.now);
  state.plan_handoff_confirm_deadline.reset();
  state.cancel_pending = false;
  state.clear_busy_watchdog();
  out.redraw = true;
  out.refresh_state = true;
  out.window_title = WindowTitleTransition{WindowTitleTransition::Idle{}};
  return out;
}

ReduceOutcome on_model_error(AppState& state, const core::DaemonEvent::ModelError& e, const base::Timestamp& at,
                             ReduceClock clock) {
  const std::string detail = provider_error_detail(e.error);
  if (e.subagent_handle) {
    record_subagent_activity(state, *e.subagent_handle, at);
    push_runtime_note(state, NoteKind::failure,
                      fmt::format("subagent '{}' hit a provider error: {}", *e.subagent_handle, e.error.display()));
    return error_outcome();
  }
  const core::PromptId& p = e.prompt_id;
  if (state.released_prompt_ids.contains(p)) {
    if (state.late_error_prompt_ids.insert(p).second) {
      push_runtime_note(state, NoteKind::failure, fmt::format("Late provider error: {}", detail));
    }
    return {};
  }
  const bool current = is_current_turn_prompt(state, p);
  const bool adopt = turn_believed_running(state) && (!state.current_prompt_id || *state.current_prompt_id == p) &&
                     !state.current_turn;
  if (!current && !adopt) {
    drop_provider_wait(state, p, clock.now);
    return {};
  }
  close_turn_failed(state, p, clock.now, /*clear_tool=*/!current);
  push_prompt_card(state, p, entry::AssistantError{detail}, clock.utc_now);
  ReduceOutcome out = error_outcome();
  out.animations.push_back({state.cards.size() - 1, ReducerAnimationKind::turn_error});
  return out;
}

ReduceOutcome on_context_cleared(AppState& state, const core::DaemonEvent::ContextCleared& e, ReduceClock clock) {
  state.accepted_prompt.reset();
  state.last_turn_outcome.reset();
  state.context_usage.reset();
  ++state.clear_generation;
  state.set_conversation_updates({});
  state.remove_transient_notes();
  if (const std::size_t n = state.pasted_images.size(); n > 0) {
    state.pasted_images.clear();
    state.status_flash = Flash::lasting(
        fmt::format("{} pasted image{} removed by context clear", n, n == 1 ? "" : "s"), FlashLevel::info, clock.now);
  }
  state.clear_card_anchored_items();
  state.clear_card_side_items();
  if (state.current_prompt_id) {
    complete_agent_turn_timer(state, *state.current_prompt_id, clock.now);
    state.released_prompt_ids.insert(*state.current_prompt_id);
  }
  state.current_prompt_id.reset();
  state.discard_in_progress_assistant();
  if (e.plan_path) {
    state.selection_autoscroll.reset();
    // The guard state: neither a deadline nor empty.
    state.plan_handoff_confirm_deadline = rt::Instant{};
  }
  if (state.cards.empty() || !state.cards.back().get_if<entry::ContextClear>()) {
    // A clear that hands a plan over carries the plan's file and its text.
    push_context_cleared_card(state, e.plan_path, e.plan_path ? state.active_plan : std::nullopt);
  }
  ReduceOutcome out = ReduceOutcome::changed();
  out.refresh_state = true;
  out.refresh_history = !e.plan_path.has_value();
  return out;
}

std::optional<std::string> effort_text(const std::optional<core::ReasoningEffort>& e) {
  if (!e) return std::nullopt;
  return wire_name_reducer(*e);
}

}  // namespace

ReduceOutcome ReduceOutcome::changed() {
  ReduceOutcome o;
  o.redraw = true;
  o.conversation_changed = true;
  return o;
}

ReduceOutcome ReduceOutcome::redraw_only() {
  ReduceOutcome o;
  o.redraw = true;
  return o;
}

ReduceOutcome ReduceOutcome::with_window_title(WindowTitleTransition t) && {
  window_title = std::move(t);
  return std::move(*this);
}

bool ReduceOutcome::empty() const { return *this == ReduceOutcome{}; }

std::string malformed_frame_text(std::string_view kind, std::string_view error, std::string_view payload) {
  const auto [head, cut] = first_chars(payload, kMalformedPayloadChars);
  return fmt::format("Malformed known SSE frame {}: {}; payload: {}{}", kind, error, head, cut ? "…" : "");
}

std::vector<std::string_view> routed_event_kinds() {
  std::vector<std::string_view> kinds;
  for (const auto& [kind, arm] : routing_table()) kinds.push_back(kind);
  return kinds;
}

ReduceOutcome apply_client_event(AppState& state, const client::SseEvent& item, ReduceClock clock) {
  if (const auto* unknown = std::get_if<client::SseEvent::Unknown>(&item.v)) {
    OW_LOG_DEBUG(kLogTarget, "ignoring unknown daemon event", {"kind", unknown->event_type});
    return {};
  }
  if (const auto* bad = std::get_if<client::SseEvent::Malformed>(&item.v)) {
    push_runtime_note(state, NoteKind::malformed_frame,
                      malformed_frame_text(bad->event_type, bad->error, boost::json::serialize(bad->raw)));
    return ReduceOutcome::changed();
  }
  if (const auto* gap = std::get_if<client::SseEvent::Discontinuity>(&item.v)) {
    note_stream_gap(state, gap->missed);
    // What the sub-agents streamed meanwhile is lost too: their pages tell.
    for (auto& [handle, view] : state.subagent_views) view.history_refetch_due = true;
    ReduceOutcome out = ReduceOutcome::changed();
    out.refresh_history = true;
    return out;
  }
  const core::EventEnvelope& envelope = std::get<client::SseEvent::Event>(item.v).envelope;
  const std::string_view kind = envelope.event.type_name();
  const auto& table = routing_table();
  const auto it = table.find(kind);
  if (it == table.end() || it->second == drop_future_event) return drop_future_event(state, envelope, clock);
  // Dropped kinds leave the state exactly as it was, so only routed kinds count as activity.
  if (state.current_prompt_id && kind != "plugin_event" && kind != "heartbeat" &&
      !subagent_handle_of(envelope.event)) {
    state.last_turn_activity_at = clock.now;
  }
  if (const std::optional<std::string> handle = subagent_handle_of(envelope.event)) {
    apply_to_subagent_view(state, *handle, envelope.event, clock);
  }
  return it->second(state, envelope, clock);
}

bool prompt_is_local_turn(const AppState& state, const core::PromptId& prompt_id) {
  if (state.current_prompt_id == prompt_id) return true;
  if (!state.current_turn) return !state.current_prompt_id.has_value();
  return state.current_turn->prompt_id == prompt_id;
}

bool prompt_belongs_to_local_turn(const AppState& state, const core::PromptId& prompt_id) {
  if (state.released_prompt_ids.contains(prompt_id)) return false;
  return prompt_is_local_turn(state, prompt_id);
}

bool is_current_turn_prompt(const AppState& state, const core::PromptId& prompt_id) {
  return state.current_prompt_id == prompt_id || (state.current_turn && state.current_turn->prompt_id == prompt_id);
}

void reopen_turn_for_goal_continuation(AppState& state, rt::Instant now) {
  if (!state.accepted_prompt || state.current_prompt_id || state.current_turn) return;
  const core::PromptId prompt = *state.accepted_prompt;
  if (state.released_prompt_ids.erase(prompt) == 0) return;
  state.late_error_prompt_ids.erase(prompt);
  state.current_prompt_id = prompt;
  state.prompt_busy = true;
  state.last_turn_outcome.reset();
  resume_agent_turn_timer(state, prompt, now);
}

void record_turn_end(AppState& state, const core::PromptId& prompt_id, TurnOutcomeKind kind) {
  if (state.accepted_prompt == prompt_id && !state.last_turn_outcome) state.last_turn_outcome = kind;
}

void release_turn_for_cancelled_interrogative(AppState& state, rt::Instant now) {
  if (!state.current_prompt_id) return;
  const core::PromptId prompt = *state.current_prompt_id;
  state.prompt_busy = false;
  state.current_prompt_id.reset();
  if (state.busy_watchdog && state.busy_watchdog->first == prompt) state.busy_watchdog.reset();
  state.discard_in_progress_assistant();
  state.running_tool_name.reset();
  state.attached_turn_pending = 0;
  state.released_prompt_ids.insert(prompt);
  state.plan_handoff_confirm_deadline.reset();
  force_cancel_agent_turn_timer(state, prompt, now);
}

std::string_view monitor_label(const core::PermissionMonitor& monitor) {
  switch (monitor.v.index()) {
    case 0: return "standard";
    case 1: return "bypass";
    case 2: return "bypass+";
    default: return "autonomous";
  }
}

std::string with_thousands_separators(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

ReduceOutcome reduce_turn_event(AppState& state, const core::EventEnvelope& envelope, ReduceClock clock) {
  using E = core::DaemonEvent;
  const E& ev = envelope.event;
  const base::Timestamp& at = envelope.emitted_at;
  const auto scoped = [&](const std::optional<std::string>& handle) { return event_scope_is_subagent(state, handle, at); };

  if (const auto* e = ev.get_if<E::Heartbeat>()) {
    if (e->subagent_handle) {
      record_subagent_activity(state, *e->subagent_handle, at);
    } else {
      state.last_heartbeat_at = e->timestamp;
    }
    return ReduceOutcome::redraw_only();
  }
  if (const auto* e = ev.get_if<E::TurnOutcomeV1>()) {
    if (e->superseded_by && state.turn_timers.contains(e->prompt_id)) {
      supersede_agent_turn_timer(state, e->prompt_id, *e->superseded_by, clock.now);
    }
    TurnOutcomeKind kind = TurnOutcomeKind::done;
    if (e->outcome == core::TurnOutcomeKnown::cancelled) kind = TurnOutcomeKind::cancelled;
    if (e->outcome == core::TurnOutcomeKnown::errored) kind = TurnOutcomeKind::failed;
    state.record_turn_outcome(e->prompt_id, TurnOutcomeRecord{kind, wire_name_reducer(e->outcome), e->ended_at, e->superseded_by});
    return ReduceOutcome::redraw_only();
  }
  if (const auto* e = ev.get_if<E::SessionIdle>()) {
    ReduceOutcome out;
    out.window_title = WindowTitleTransition{WindowTitleTransition::TurnFinished{e->prompt_id}};
    return out;
  }
  if (const auto* e = ev.get_if<E::PendingTurnInputQueued>()) {
    const bool known = std::any_of(state.queued_turn_inputs.begin(), state.queued_turn_inputs.end(),
                                   [&](const core::PendingTurnInputItem& i) { return i.id == e->item_id; });
    if (!known) {
      // Prompts are kept in their visible form: reference tags become their tokens.
      state.queued_turn_inputs.push_back(
          core::PendingTurnInputItem{e->item_id, e->admission_prompt_id, canonical_visible_prompt(e->content), e->images});
    }
    return ReduceOutcome::redraw_only();
  }
  if (const auto* e = ev.get_if<E::PendingTurnInputDequeued>()) {
    std::erase_if(state.queued_turn_inputs, [&](const core::PendingTurnInputItem& i) { return i.id == e->item_id; });
    return ReduceOutcome::redraw_only();
  }
  const auto remove_items = [&](const std::vector<core::PendingTurnInputId>& ids) {
    std::erase_if(state.queued_turn_inputs, [&](const core::PendingTurnInputItem& i) {
      return std::find(ids.begin(), ids.end(), i.id) != ids.end();
    });
  };
  if (const auto* e = ev.get_if<E::PendingTurnInputDrained>()) {
    remove_items(e->item_ids);
    apply_prompt_accepted_at(state, canonical_visible_prompt(e->content), e->final_prompt_id, {}, clock.now, clock.utc_now);
    return ReduceOutcome::changed();
  }
  if (ev.get_if<E::ReloadQueued>()) {
    state.status_flash = reload_queued_flash(clock.now);
    return ReduceOutcome::redraw_only();
  }
  if (const auto* e = ev.get_if<E::ReloadCompleted>()) {
    state.status_flash = reload_completed_flash(e->response, clock.now);
    ReduceOutcome out = ReduceOutcome::redraw_only();
    out.refresh_state = true;
    return out;
  }
  if (const auto* e = ev.get_if<E::PendingTurnInputDiscarded>()) {
    remove_items(e->item_ids);
    const std::string code = e->reason_code.value_or("");
    if (code == "reference_resolution_failed") {
      restore_discarded_prompt(state, *e);
      std::vector<std::string> names;
      for (const auto& r : e->missing_references) names.push_back(r.name);
      state.status_flash = Flash::lasting(
          names.empty() ? std::string("Queued prompt was not sent because a reference could not be resolved.")
                        : fmt::format("Queued prompt was not sent; unresolved reference(s): {}", fmt::join(names, ", ")),
          FlashLevel::warning, clock.now);
    } else if (code == "ambiguous_skill_ref" || code == "ambiguous_subagent_ref" || code == "image_requires_vision") {
      restore_discarded_prompt(state, *e);
      state.status_flash = Flash::lasting(e->reason, FlashLevel::warning, clock.now);
    }
    return ReduceOutcome::redraw_only();
  }
  if (const auto* e = ev.get_if<E::TurnCancelled>()) {
    if (scoped(e->subagent_handle)) return ReduceOutcome::changed();
    return on_turn_cancelled(state, e->prompt_id, clock);
  }
  if (const auto* e = ev.get_if<E::ModelError>()) return on_model_error(state, *e, at, clock);
  if (const auto* e = ev.get_if<E::HarnessError>()) {
    if (e->subagent_handle) {
      record_subagent_activity(state, *e->subagent_handle, at);
      push_runtime_note(state, NoteKind::failure,
                        fmt::format("subagent '{}' hit a harness error: {}", *e->subagent_handle, e->reason));
      return error_outcome();
    }
    close_turn_failed(state, e->prompt_id, clock.now, /*clear_tool=*/true);
    push_runtime_note(state, NoteKind::failure, fmt::format("Harness error: {}", e->reason));
    return error_outcome();
  }
  if (const auto* e = ev.get_if<E::SessionRewound>()) {
    if (scoped(e->subagent_handle)) return ReduceOutcome::changed();
    ReduceOutcome out = apply_rewind(state, *e);
    out.redraw = true;
    out.refresh_state = true;
    state.reask_pending = e->reask_submitted_call_id.has_value();
    if (state.reask_pending) {
      push_runtime_note(state, NoteKind::notice, "Re-asking the discarded question — submitted for the next turn");
    }
    return out;
  }
  if (const auto* e = ev.get_if<E::SessionStateChanged>()) {
    std::vector<std::string> domains;
    for (const auto& d : e->domains) domains.push_back(d.as_str());
    if (!domains_touch_client_state(domains)) return {};
    ReduceOutcome out = ReduceOutcome::redraw_only();
    out.refresh_state = true;
    out.refresh_history = !domains_only_todos_or_updates(domains);
    return out;
  }
  if (const auto* e = ev.get_if<E::SessionTitleChanged>()) {
    std::string_view trimmed = e->title;
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
    const bool applied = e->title_applied.value_or(!trimmed.empty());
    const bool shown = state.session_title.observe_live_title(e->title, applied);
    if (shown && e->source != core::TitleChangeSource::operator_) {
      state.status_flash = Flash::lasting(fmt::format("Title changed to '{}'. Use /title to override.", e->title),
                                          FlashLevel::info, clock.now);
      if (e->source == core::TitleChangeSource::fallback) {
        push_runtime_note(state, NoteKind::title_fallback,
                          fmt::format("Mini model unavailable for title inference. Fallback title: \"{}\". Use /title to override.",
                                      e->title));
      }
    }
    return ReduceOutcome::redraw_only().with_window_title(
        WindowTitleTransition{WindowTitleTransition::LiveTitle{e->title, applied}});
  }
  if (const auto* e = ev.get_if<E::FacetSwitch>()) {
    if (scoped(e->subagent_handle)) return ReduceOutcome::changed();
    state.active_facet = e->to_facet;
    push_runtime_note(state, NoteKind::facet_switched, fmt::format("Facet switched from {} to {}.", e->from_facet, e->to_facet));
    return error_outcome();
  }
  if (const auto* e = ev.get_if<E::ContextCleared>()) {
    if (scoped(e->subagent_handle)) return ReduceOutcome::changed();
    return on_context_cleared(state, *e, clock);
  }
  if (const auto* e = ev.get_if<E::ModelSwitch>()) {
    if (scoped(e->subagent_handle)) return ReduceOutcome::changed();
    const std::string from = model_reasoning::model_label_with_options(e->from_model, effort_text(e->from_reasoning_effort), e->from_selection);
    const std::string to = model_reasoning::model_label_with_options(e->to_model, effort_text(e->to_reasoning_effort), e->to_selection);
    if (from != to) push_runtime_note(state, NoteKind::model_switched, fmt::format("Model switched\n  from: {}\n  to: {}", from, to));
    state.active_model = e->to_model;
    state.active_reasoning_effort = effort_text(e->to_reasoning_effort);
    state.served_model.reset();
    if (e->recommend_autonomous_mode && monitor_label(state.permission_monitor) != "autonomous") {
      state.status_flash = Flash::lasting(
          "With this model, Ostrawind strongly recommends autonomous permission mode with a smart mini model.",
          FlashLevel::advice, clock.now);
    }
    ReduceOutcome out = ReduceOutcome::changed();
    out.refresh_state = true;
    return out;
  }
  if (const auto* e = ev.get_if<E::PermissionMonitorSwitch>()) {
    if (scoped(e->subagent_handle)) return ReduceOutcome::changed();
    state.permission_monitor = e->to_monitor;
    if (state.interrogative_takeover && state.pending_interrogative &&
        state.pending_interrogative->type == core::InterrogativeType::permission) {
      state.interrogative_takeover->set_current_monitor_mode(monitor_mode_of(e->to_monitor));
    }
    // A flash, not a card: the history gives no item for a monitor switch, so a card would be
    // in the live conversation only and gone from the same conversation rebuilt. The status
    // line's mode shows the switch for good.
    state.status_flash = Flash::lasting(fmt::format("Permission monitor switched from {} to {}.",
                                                    monitor_label(e->from_monitor), monitor_label(e->to_monitor)),
                                        FlashLevel::info, clock.now);
    return ReduceOutcome::changed();
  }
  if (const auto* e = ev.get_if<E::ContextLoaded>()) {
    if (scoped(e->subagent_handle)) return ReduceOutcome::changed();
    append_loaded_instruction_path(state, e->path);
    return ReduceOutcome::changed();
  }
  if (const auto* e = ev.get_if<E::SystemReminder>()) {
    if (scoped(e->subagent_handle)) return ReduceOutcome::changed();
    push_client_card(state, entry::SystemReminder{e->display_name, e->reason, e->slug, e->body});
    return ReduceOutcome::changed();
  }
  if (const auto* e = ev.get_if<E::ImageReferenceResolved>()) {
    if (e->subagent_handle) return {};
    // No image-reference card kind exists yet: a silent event card owned by the prompt.
    push_prompt_card(state, e->prompt_id,
                     entry::SilentSystemEvent{fmt::format("Image {} ({}, {} bytes)", e->path, e->media_type,
                                                          with_thousands_separators(e->file_size_bytes))},
                     clock.utc_now);
    return ReduceOutcome::changed();
  }
  if (ev.get_if<E::ServiceStateChanged>()) {
    ReduceOutcome out = ReduceOutcome::redraw_only();
    out.refresh_state = true;
    return out;
  }
  return {};
}

}  // namespace ow::cli::tui
