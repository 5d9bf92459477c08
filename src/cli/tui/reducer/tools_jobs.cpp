// The tool and job arm: tool-call cards interleaved with the streamed text (the text streamed
// so far is settled into its own card before the call's card), results, job rows, hook,
// classifier and plugin notices.
#include <algorithm>
#include <fmt/format.h>

#include <boost/json/serialize.hpp>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/text_space.hpp"
#include "cli/tui/reducer/reducer.hpp"
#include "cli/tui/reducer/streaming.hpp"
#include "cli/tui/state/card_pushes.hpp"
#include "cli/tui/state/turn_timers.hpp"

namespace ow::cli::tui {

namespace {

constexpr std::string_view kToolsJobsLogTarget = "ostrawind_tui_reducer";

void set_history_index(AppState& state, std::size_t position, std::uint64_t index) {
  state.cards.set_history_item(position, HistoryItemIdentity{{}, index});
}

// The text a live display leaves beside the plain result.
std::optional<std::string> live_display_text(const std::optional<core::ToolLiveDisplayContent>& full) {
  if (!full) return std::nullopt;
  if (const auto* content = std::get_if<core::ToolResultContent>(&full->value)) {
    if (const auto* text = std::get_if<std::string>(&content->value)) return *text;
  }
  return std::nullopt;
}

// A call's phase as the events move it on; the result's value tells an error (1) from success.
constexpr std::uint8_t kToolPhaseCalled = 0;
constexpr std::uint8_t kToolPhaseFinished = 2;

ReduceOutcome on_tool_call(AppState& state, const core::DaemonEvent::ToolCall& e, ReduceClock clock) {
  if (auto& wait = state.main_provider_wait; wait && (!wait->prompt_id || *wait->prompt_id == e.prompt_id)) {
    wait->phase = "tool_phase";
  }
  if (!is_current_turn_prompt(state, e.prompt_id)) return {};
  if (e.name == "ask_user_question" && state.reask_pending) {
    state.reask_call_ids.insert(e.call_id);
    state.reask_pending = false;
  }
  state.plan_handoff_confirm_deadline.reset();
  std::optional<std::string> input_text;
  if (e.input) input_text = boost::json::serialize(*e.input);
  if (e.name == "write_plan") {
    if (auto plan = write_plan_content(entry::ToolCall{e.call_id, e.name, input_text})) state.active_plan = std::move(*plan);
  }

  if (state.current_turn && state.current_turn->prompt_id == e.prompt_id) {
    InFlightTurn turn = std::move(*state.current_turn);
    state.current_turn.reset();
    const bool matched = std::any_of(turn.finished_blocks.begin(), turn.finished_blocks.end(), [&](const auto& fb) {
      const auto* use = std::get_if<core::ContentBlock::ToolUse>(&fb.second.value);
      return use && use->id == e.call_id;
    });
    const bool had_content = !turn.finished_blocks.empty() || !turn.open_blocks.empty();
    if (!matched && had_content) {
      OW_LOG_DEBUG(kToolsJobsLogTarget, "settling in-progress assistant before tool call without matching ToolUse block",
                   {"call_id", e.call_id});
    }
    const std::size_t first_settled = state.cards.size();
    const bool pushed = settle_turn_into_card(state, std::move(turn), clock.now, clock.utc_now, /*drop_empty=*/false);
    // The turn continues, its timer running, with a fresh response below the tool card.
    state.current_turn = InFlightTurn{e.prompt_id, {}, 0};
    state.current_prompt_id = e.prompt_id;
    state.released_prompt_ids.erase(e.prompt_id);
    state.late_error_prompt_ids.erase(e.prompt_id);
    state.prompt_busy = true;
    if (pushed && e.raw_history_index) set_history_index(state, first_settled, *e.raw_history_index);
  }

  if (e.name == "handoff_plan") {
    complete_agent_turn_timer(state, e.prompt_id, clock.now);
    state.running_tool_name.reset();
    state.attached_turn_pending = 0;
  } else {
    state.running_tool_name = e.name;
  }
  state.record_tool_phase(e.call_id, kToolPhaseCalled, 0, clock.now);
  push_prompt_card(state, e.prompt_id, entry::ToolCall{e.call_id, e.name, std::move(input_text)}, clock.utc_now);
  if (e.raw_history_index) set_history_index(state, state.cards.size() - 1, *e.raw_history_index);
  return ReduceOutcome::changed();
}

ReduceOutcome on_tool_result(AppState& state, const core::DaemonEvent::ToolResult& e, ReduceClock clock) {
  if (!is_current_turn_prompt(state, e.prompt_id)) return {};
  std::optional<std::size_t> call_index;
  for (std::size_t i = state.cards.size(); i-- > 0;) {
    if (const auto* call = state.cards[i].get_if<entry::ToolCall>(); call && call->call_id == e.call_id) {
      call_index = i;
      break;
    }
  }
  state.running_tool_name.reset();
  const bool is_error = e.is_error.value_or(false);
  state.record_tool_phase(e.call_id, kToolPhaseFinished, is_error ? 1 : 0, clock.now);
  push_prompt_card(state, e.prompt_id,
                   entry::ToolResult{e.call_id, e.content.value_or(""), live_display_text(e.content_full), e.write_target, is_error,
                                     e.content_full, e.content.has_value()},
                   clock.utc_now);
  ReduceOutcome out = ReduceOutcome::changed();
  if (call_index) {
    out.animations.push_back(
        {*call_index, is_error ? ReducerAnimationKind::tool_error : ReducerAnimationKind::tool_success});
  }
  return out;
}

ReduceOutcome job_outcome() {
  ReduceOutcome o = ReduceOutcome::redraw_only();
  o.refresh_state = true;
  return o;
}

}  // namespace

ReduceOutcome reduce_tool_job_event(AppState& state, const core::EventEnvelope& envelope, ReduceClock clock) {
  using E = core::DaemonEvent;
  const E& ev = envelope.event;
  const base::Timestamp& at = envelope.emitted_at;

  // The jobs table follows a sub-agent's jobs too.
  if (const auto* e = ev.get_if<E::JobCompleted>()) {
    state.apply_job_status(e->job_id, core::JobStatus{core::JobStatus::Completed{e->exit_code, std::nullopt}}, clock.utc_now);
    event_scope_is_subagent(state, e->subagent_handle, at);
    return job_outcome();
  }
  if (const auto* e = ev.get_if<E::JobCancelled>()) {
    state.apply_job_status(e->job_id, core::JobStatus{core::JobStatus::Cancelled{}}, clock.utc_now);
    event_scope_is_subagent(state, e->subagent_handle, at);
    return job_outcome();
  }
  if (ev.get_if<E::JobPromoted>() || ev.get_if<E::JobExpiring>() || ev.get_if<E::JobUpdated>()) {
    event_scope_is_subagent(state, subagent_handle_of(ev), at);
    return job_outcome();
  }
  if (const auto* e = ev.get_if<E::PluginCardEmitted>()) {
    push_client_card(state, entry::PluginCard{e->plugin, e->markdown, e->id.to_string(), rl::to_json(e->emitted_at), e->durable});
    return ReduceOutcome::changed();
  }
  if (const auto* e = ev.get_if<E::AgentBlockViolation>()) {
    if (e->subagent_handle) {
      record_subagent_activity(state, *e->subagent_handle, at);
      push_runtime_note(state, NoteKind::caution,
                        fmt::format("subagent '{}' blocked: attempted to access '{}' via {}", *e->subagent_handle, e->path,
                                    e->tool_name));
    } else {
      push_runtime_note(state, NoteKind::caution,
                        fmt::format("Agent blocked: attempted to access '{}' via {}", e->path, e->tool_name));
    }
    return ReduceOutcome::changed();
  }
  if (const auto* e = ev.get_if<E::PluginRegistered>()) {
    if (event_scope_is_subagent(state, e->subagent_handle, at)) return ReduceOutcome::redraw_only();
    push_runtime_note(state, NoteKind::extension_notice,
                      fmt::format("plugin {} v{} registered ({} tool(s), {} hook(s), digest {})", e->name, e->version,
                                  e->tool_count, e->hook_count, e->package_digest));
    return ReduceOutcome::changed();
  }
  if (const auto* e = ev.get_if<E::PluginLoadFailed>()) {
    push_runtime_note(state, NoteKind::caution,
                      fmt::format("plugin {} not loaded ({}): {}", e->name ? *e->name : std::string("package"),
                                  core::to_wire(e->stage).text, e->reason));
    return ReduceOutcome::changed();
  }
  if (const auto* e = ev.get_if<E::PluginHealthChanged>()) {
    // A lane that turns unhealthy is shown once per error text: a plugin that keeps failing
    // the same way (its hooks skipped after an invalidated slot) does not repeat the card.
    const core::PluginHealthSnapshot& health = e->health;
    const std::string plugin = health.plugin_name.as_str();
    if (health.state.known() != core::PluginHealthStateKnown::unhealthy || !health.last_error) {
      state.plugin_health_noted.erase(plugin);
      return {};
    }
    auto [it, fresh] = state.plugin_health_noted.try_emplace(plugin, *health.last_error);
    if (!fresh && it->second == *health.last_error) return {};
    it->second = *health.last_error;
    push_runtime_note(state, NoteKind::caution, fmt::format("plugin {}: {}", plugin, *health.last_error));
    return ReduceOutcome::changed();
  }
  if (ev.get_if<E::ToolReveal>() || ev.get_if<E::ToolExposureChanged>()) {
    if (event_scope_is_subagent(state, subagent_handle_of(ev), at)) return ReduceOutcome::redraw_only();
    OW_LOG_DEBUG(kToolsJobsLogTarget, "dropping non-visible daemon event", {"event", std::string(ev.type_name())});
    return {};
  }

  if (event_scope_is_subagent(state, subagent_handle_of(ev), at)) return ReduceOutcome::redraw_only();

  if (const auto* e = ev.get_if<E::ToolCall>()) return on_tool_call(state, *e, clock);
  if (const auto* e = ev.get_if<E::ToolResult>()) return on_tool_result(state, *e, clock);
  if (const auto* e = ev.get_if<E::HookFired>()) {
    if (e->additional_context && !base::is_ascii_blank(*e->additional_context)) {
      NoteKind kind = NoteKind::notice;
      if (e->outcome == core::HookOutcome::blocked || e->outcome == core::HookOutcome::suppressed) kind = NoteKind::caution;
      if (e->outcome == core::HookOutcome::error) kind = NoteKind::failure;
      push_runtime_note(state, kind, fmt::format("Hook \"{}\": {}", e->hook_name, *e->additional_context));
      return ReduceOutcome::changed();
    }
    if (e->pre_model_block) {
      std::string text = fmt::format("Pre-model hook \"{}\" blocked turn (exit {})", e->hook_name, e->pre_model_block->exit_code);
      if (e->pre_model_block->detail) text += fmt::format(": {}", e->pre_model_block->detail->as_str());
      push_runtime_note(state, NoteKind::caution, std::move(text));
      return ReduceOutcome::changed();
    }
    OW_LOG_DEBUG(kToolsJobsLogTarget, "dropping non-visible daemon event", {"event", std::string(ev.type_name())});
    return {};
  }
  if (const auto* e = ev.get_if<E::ClassifierDecision>()) {
    if (!is_current_turn_prompt(state, e->prompt_id)) return {};
    push_prompt_card(state, e->prompt_id,
                     classification_entry(e->call_id, e->tool_name, e->command, e->outcome, e->risk_level,
                                          e->user_permissiveness_level, e->explanation, e->subagent_handle),
                     clock.utc_now);
    return ReduceOutcome::changed();
  }
  if (const auto* e = ev.get_if<E::PermissionClassifierFailed>()) {
    state.status_flash = Flash::lasting(fmt::format("Classifier failed ({}) for {}: {}. {}.", e->error_category, e->tool_name,
                                                    e->error_message, e->action),
                                        FlashLevel::warning, clock.now);
    return ReduceOutcome::redraw_only();
  }
  return {};
}

}  // namespace ow::cli::tui
