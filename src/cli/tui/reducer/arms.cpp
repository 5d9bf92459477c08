// The smaller arms: sub-agent scope and lifecycle, interrogatives, goals and provider waits,
// MCP and notification notes, and compaction markers.
#include <algorithm>
#include <fmt/format.h>
#include <limits>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "cli/tui/reducer/reducer.hpp"
#include "cli/tui/state/card_pushes.hpp"
#include "cli/tui/state/turn_timers.hpp"
#include "core/error/failure_reason_text.hpp"

namespace ow::cli::tui {

namespace {

using E = core::DaemonEvent;
constexpr std::string_view kLifecycleTarget = "ostrawind_tui_lifecycle";
constexpr std::uint64_t kMaxWaitMs = 86'400'000;

template <class T>
std::string wire_name(const T& value) {
  std::string s = rl::to_json(value);
  if (s.size() >= 2 && s.front() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

std::string_view interrogative_type_name(core::InterrogativeType t) {
  switch (t) {
    case core::InterrogativeType::permission: return "Permission";
    case core::InterrogativeType::confirmation: return "Confirmation";
    case core::InterrogativeType::clarification: return "Clarification";
    case core::InterrogativeType::capability: return "Capability";
    case core::InterrogativeType::plan_handoff: return "PlanHandoff";
    case core::InterrogativeType::goal_proposal: return "GoalProposal";
  }
  return "?";
}

// The question in one line for the conversation's note: its first line of text (a code fence or
// a blank line is skipped), cut at 160 characters. The view shows the whole question.
std::string question_summary(std::string_view question) {
  std::size_t at = 0;
  while (at <= question.size()) {
    const std::size_t end = std::min(question.find('\n', at), question.size());
    std::string_view line = question.substr(at, end - at);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (!line.empty() && !line.starts_with("```") && !line.starts_with("~~~")) {
      std::size_t chars = 0;
      for (std::size_t i = 0; i < line.size(); ++i) {
        if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
        if (chars++ == 160) return std::string(line.substr(0, i)) + "...";
      }
      return std::string(line);
    }
    at = end + 1;
  }
  return {};
}

std::uint8_t error_class_of(std::string_view error_type) {
  if (error_type == "rate_limited") return 0;
  if (error_type == "stream_idle_timeout") return 1;
  if (error_type == "malformed_tool_json") return 2;
  return 3;
}

// --- Interrogatives ---------------------------------------------------------------------------

ReduceOutcome on_question(AppState& state, const core::EventEnvelope& envelope, const core::PromptId& prompt,
                          const core::InterrogativeId& id, const std::optional<std::string>& handle, bool ask_user,
                          PendingInterrogative record, rt::Instant now) {
  if (handle) record_subagent_activity(state, *handle, envelope.emitted_at);
  if (interrogative_is_known(state, id)) return {};
  if (!handle) {
    if (state.released_prompt_ids.contains(prompt)) return {};
    if (!prompt_is_local_turn(state, prompt)) {
      if (state.current_turn) return {};
      state.current_prompt_id = prompt;
      state.accepted_prompt = prompt;
      state.last_turn_outcome.reset();
      state.released_prompt_ids.erase(prompt);
      state.late_error_prompt_ids.erase(prompt);
      state.prompt_busy = true;
    }
    if (ask_user) {
      complete_agent_turn_timer(state, prompt, now);
      state.turn_paused_by_interrogative = id;
    }
  }
  state.plan_handoff_confirm_deadline.reset();
  const bool nothing_shown = !state.pending_interrogative.has_value();
  const bool permission = record.type == core::InterrogativeType::permission;
  const std::string question = record.question;
  state.show_or_queue_interrogative(std::move(record));
  if (!ask_user && permission && state.interrogative_takeover) {
    state.interrogative_takeover->set_monitor_selection(
        static_cast<std::uint8_t>(std::min<std::size_t>(state.permission_monitor.v.index(), 3)));
  }
  if (nothing_shown) state.interrogative_response_pending.reset();
  const std::string scope = handle ? fmt::format(" (subagent: {})", *handle) : std::string();
  std::string text;
  // What is asked, not the interrogative's id: the id means nothing to the developer.
  if (ask_user) {
    text = fmt::format("Question pending{}: {}", scope, question_summary(question));
  } else {
    const auto* e = envelope.event.get_if<E::Interrogative>();
    text = fmt::format("{} request pending{}: {}", interrogative_type_name(e->interrogative_type), scope,
                       question_summary(question));
  }
  state.interrogative_notes.insert_or_assign(id, text);
  push_runtime_note(state, NoteKind::interrogative_pending, std::move(text));
  return ReduceOutcome::changed().with_window_title(WindowTitleTransition{WindowTitleTransition::AwaitingInput{id}});
}

// --- Compaction markers -----------------------------------------------------------------------

entry::CompactionMarker* find_marker(AppState& state, std::string_view id) {
  for (ConversationEntry& card : state.cards) {
    if (auto* m = card.get_if<entry::CompactionMarker>(); m && m->compaction_id == id) return m;
  }
  return nullptr;
}

entry::CompactionMarker& marker_or_new(AppState& state, std::string_view id) {
  if (auto* m = find_marker(state, id)) return *m;
  push_client_card(state, entry::CompactionMarker{std::string(id), {}, false, "running", {}});
  return *state.cards.back().get_if<entry::CompactionMarker>();
}

// The end of a run this interface saw start; a run it did not see start keeps no timing.
void note_compaction_end(AppState& state, std::string_view id, rt::Instant now) {
  if (entry::CompactionMarker* m = find_marker(state, id); m && m->started_at) m->ended_at = now;
}

// Moves a marker out of `running`, keeping the count honest.
void leave_running(AppState& state, entry::CompactionMarker& m, std::string to) {
  if (m.running && state.running_compactions > 0) --state.running_compactions;
  m.running = false;
  m.state = std::move(to);
  ++state.cards_revision;
  ++state.view_revision;
}

}  // namespace

// --- Sub-agents ---------------------------------------------------------------------------------

std::optional<std::string> subagent_handle_of(const core::DaemonEvent& event) {
  return std::visit(
      [](const auto& k) -> std::optional<std::string> {
        const auto& v = [&]() -> const auto& {
          if constexpr (requires { k.get(); }) {
            return *k;
          } else {
            return k;
          }
        }();
        if constexpr (requires { v.subagent_handle; }) {
          return v.subagent_handle;
        } else {
          return std::nullopt;
        }
      },
      event.v);
}

void record_subagent_activity(AppState& state, const std::string& handle, const base::Timestamp& at) {
  state.subagent_registry[handle].last_event_at = at;
}

bool event_scope_is_subagent(AppState& state, const std::optional<std::string>& handle, const base::Timestamp& at) {
  if (!handle) return false;
  record_subagent_activity(state, *handle, at);
  return true;
}

ReduceOutcome reduce_subagent_lifecycle_event(AppState& state, const core::EventEnvelope& envelope, ReduceClock clock) {
  const E& ev = envelope.event;
  const std::string at = rl::to_json(envelope.emitted_at);
  if (const auto* e = ev.get_if<E::SubagentStarted>()) {
    SubagentRecord& r = state.subagent_registry[e->handle];
    r.subagent_type = e->subagent_type;
    r.model = e->model;
    r.running = true;
    r.last_event_at = envelope.emitted_at;
    r.started_at = envelope.emitted_at;
    note_subagent_started(state, e->handle, e->subagent_type, e->model);
    ReduceOutcome out;
    out.conversation_changed =
        push_subagent_card(state, entry::SubagentSpawn{e->handle, e->subagent_type, e->model, at}, e->handle, at, false);
    out.redraw = out.refresh_state = out.refresh_history = true;
    return out;
  }
  if (const auto* e = ev.get_if<E::SubagentCompleted>()) {
    SubagentRecord& r = state.subagent_registry[e->handle];
    r.running = false;
    r.ended_at = r.last_event_at = envelope.emitted_at;
    r.result_summary = e->result_summary;
    r.backoff.reset();
    complete_subagent_view(state, e->handle, clock);
    // Its questions can no longer be answered.
    std::vector<core::InterrogativeId> dropped;
    std::erase_if(state.queued_interrogatives, [&](const PendingInterrogative& q) {
      if (q.subagent_handle != e->handle) return false;
      dropped.push_back(q.id);
      return true;
    });
    for (const auto& id : dropped) state.remove_parent_interrogative_note(id);
    if (state.pending_interrogative && state.pending_interrogative->subagent_handle == e->handle) {
      const core::InterrogativeId id = state.pending_interrogative->id;
      if (state.clear_interrogative_takeover(id)) state.remove_parent_interrogative_note(id);
    }
    ReduceOutcome out;
    out.conversation_changed = push_subagent_card(
        state, entry::SubagentCompletion{e->handle, static_cast<std::uint8_t>(e->outcome.kind), e->result_summary, at}, e->handle, at, true);
    out.redraw = out.refresh_state = out.refresh_history = true;
    if (state.pending_interrogative) {
      out.window_title = WindowTitleTransition{WindowTitleTransition::AwaitingInput{state.pending_interrogative->id}};
    }
    return out;
  }
  if (const auto* e = ev.get_if<E::SubagentModelFailover>()) {
    record_subagent_activity(state, e->handle, envelope.emitted_at);
    state.relabel_jobs(e->handle, e->to_selector, e->group);
    state.subagent_views[e->handle].push_entry(entry::SubagentFailover{e->handle, e->group, e->from_selector, e->to_selector, 0});
    push_client_card(state, entry::SubagentFailover{e->handle, e->group, e->from_selector, e->to_selector, 0});
    ReduceOutcome out = ReduceOutcome::changed();
    out.refresh_state = true;
    return out;
  }
  return {};
}

// --- Interrogatives -------------------------------------------------------------------------------

bool interrogative_is_known(const AppState& state, const core::InterrogativeId& id) {
  if (state.pending_interrogative && state.pending_interrogative->id == id) return true;
  return std::any_of(state.queued_interrogatives.begin(), state.queued_interrogatives.end(),
                     [&](const PendingInterrogative& q) { return q.id == id; });
}

std::optional<PendingInterrogative> pending_interrogative_record(const core::DaemonEvent& ev) {
  const auto shared = [&] { return std::make_shared<const core::DaemonEvent>(ev); };
  if (const auto* e = ev.get_if<E::Interrogative>()) {
    return PendingInterrogative{e->interrogative_id, e->interrogative_type, e->question, e->prompt_id, e->subagent_handle,
                                std::nullopt, shared()};
  }
  if (const auto* e = ev.get_if<E::AskUserQuestion>()) {
    std::string question =
        e->payload->questions.empty() ? std::string("Answer the question.") : e->payload->questions.front().question;
    return PendingInterrogative{e->interrogative_id, core::InterrogativeType::clarification, std::move(question),
                                e->prompt_id, e->subagent_handle, std::nullopt, shared()};
  }
  return std::nullopt;
}

ReduceOutcome reduce_interrogative_event(AppState& state, const core::EventEnvelope& envelope, ReduceClock clock) {
  const E& ev = envelope.event;
  if (const auto* e = ev.get_if<E::Interrogative>()) {
    return on_question(state, envelope, e->prompt_id, e->interrogative_id, e->subagent_handle, false,
                       *pending_interrogative_record(ev), clock.now);
  }
  if (const auto* e = ev.get_if<E::AskUserQuestion>()) {
    return on_question(state, envelope, e->prompt_id, e->interrogative_id, e->subagent_handle, true,
                       *pending_interrogative_record(ev), clock.now);
  }
  if (const auto* e = ev.get_if<E::InterrogativeWithdrawn>()) {
    if (e->subagent_handle) record_subagent_activity(state, *e->subagent_handle, envelope.emitted_at);
    const auto& id = e->interrogative_id;
    if (state.pending_interrogative && state.pending_interrogative->id == id) {
      if (state.clear_interrogative_takeover(id)) state.remove_parent_interrogative_note(id);
      if (state.interrogative_response_pending == id) state.interrogative_response_pending.reset();
      push_runtime_note(state, NoteKind::notice, "Permission request resolved by monitor switch");
      std::erase_if(state.queued_interrogatives, [&](const PendingInterrogative& q) { return q.id == id; });
      return ReduceOutcome::changed();
    }
    std::erase_if(state.queued_interrogatives, [&](const PendingInterrogative& q) { return q.id == id; });
    return {};
  }
  return {};
}

// --- Goals and waits ------------------------------------------------------------------------------

std::string goal_transition_label(const core::GoalTransition& transition) {
  using K = core::GoalTransitionKnown;
  const auto known = transition.known();
  if (!known) return "Goal transition: " + transition.unknown_text() + ":";
  switch (*known) {
    case K::proposed: return "Goal proposed:";
    case K::accepted: return "Goal accepted:";
    case K::rejected: return "Goal rejected:";
    case K::created: return "Goal set:";
    case K::replaced: return "Goal replaced:";
    case K::paused: return "Goal paused:";
    case K::resumed: return "Goal resumed:";
    case K::cleared: return "Goal cleared:";
    case K::completed: return "Goal completed:";
    case K::blocked: return "Goal blocked:";
    case K::agent_resumed: return "Goal resumed by agent:";
    case K::reiterated: return "Goal reiterated:";
  }
  return "Goal transition:";
}

void push_goal_card(AppState& state, std::string label, std::optional<std::string> lifecycle, std::string detail) {
  if (detail.empty() && label.ends_with(':')) label.pop_back();
  const std::string goal_id = state.current_goal ? state.current_goal->id.as_str() : std::string();
  push_client_card(state, entry::GoalStatus{goal_id, std::move(label), std::move(detail), false, false, std::move(lifecycle), 0,
                                            goal_card_limits(state)});
  if (state.current_goal) {
    state.last_goal_status = std::pair{state.current_goal->id.as_str(), wire_name(state.current_goal->lifecycle)};
  } else {
    state.last_goal_status.reset();
  }
}

bool record_goal_transition(AppState& state, const core::GoalTransition& transition, const core::CurrentGoal& goal) {
  if (state.current_goal && state.current_goal->id != goal.id && goal.updated_at < state.current_goal->updated_at) return false;
  GoalTransitionMarks& mark = state.goal_transition_marks[goal.id.as_str()];
  if (mark.retired) return false;
  if (mark.last_update && !(*mark.last_update < goal.updated_at)) return false;
  bool repeat = false;
  const bool paused = transition == core::GoalTransitionKnown::paused;
  if (!paused) {
    mark.last_update = goal.updated_at;
  } else {
    if (mark.paused_at == goal.updated_at) return false;
    mark.last_update = mark.paused_at = goal.updated_at;
    repeat = mark.pause_shown;
    mark.pause_shown = true;
  }
  ++state.goal_revision;
  state.suppress_goal_sync = false;
  if (transition == core::GoalTransitionKnown::completed) {
    state.current_goal.reset();
  } else {
    state.current_goal = goal;
  }
  std::string label = paused ? std::string("Goal paused (`/goal resume` to resume):") : goal_transition_label(transition);
  push_goal_card(state, std::move(label), wire_name(goal.lifecycle), goal.summary);
  if (auto* card = state.cards.back().get_if<entry::GoalStatus>()) card->repeat = repeat;
  return true;
}

ReduceOutcome reduce_goal_wait_event(AppState& state, const core::EventEnvelope& envelope, ReduceClock clock) {
  const E& ev = envelope.event;
  if (ev.get_if<E::GoalClearQueued>()) {
    push_goal_card(state, "Goal clear queued:", std::nullopt, "it applies when the running turn reaches its next safe point");
    state.last_goal_status.reset();
    return ReduceOutcome::changed();
  }
  if (const auto* e = ev.get_if<E::GoalControlFailed>()) {
    const std::string action = e->kind == core::GoalControlKindKnown::resume ? "resume" : "clear";
    push_goal_card(state, fmt::format("Goal {} failed:", action), std::nullopt, e->error);
    state.last_goal_status.reset();
    return ReduceOutcome::changed();
  }
  if (const auto* e = ev.get_if<E::GoalDriverUpdate>()) {
    if (event_scope_is_subagent(state, e->subagent_handle, envelope.emitted_at)) return ReduceOutcome::redraw_only();
    if (e->goal) {
      if (!record_goal_transition(state, e->transition, *e->goal)) return {};
      if (e->transition == core::GoalTransitionKnown::reiterated) {
        // The driver's prompt, in the compact card a rebuilt view makes of it too; the answer
        // that follows belongs to the same turn, which the last answer had closed.
        if (auto* card = state.cards.back().get_if<entry::GoalStatus>()) {
          std::optional<std::uint64_t> limit;
          if (state.goal_limits_known) limit = state.goal_limits.max_continuations_per_goal;
          *card = goal_continuation_card(card->goal_id, GoalContinuation{e->goal->summary, e->goal->continuation_count, limit});
        }
        reopen_turn_for_goal_continuation(state, clock.now);
      }
      return ReduceOutcome::changed();
    }
    if (e->transition == core::GoalTransitionKnown::cleared && state.current_goal) {
      state.goal_transition_marks[state.current_goal->id.as_str()].retired = true;
    }
    ++state.goal_revision;
    state.suppress_goal_sync = false;
    state.current_goal.reset();
    if (!(e->transition == core::GoalTransitionKnown::accepted)) {
      push_goal_card(state, goal_transition_label(e->transition), std::nullopt, e->proposed_summary.value_or(""));
    }
    return ReduceOutcome::changed();
  }
  if (const auto* e = ev.get_if<E::RetryWait>()) {
    const rt::Instant deadline = clock.now + std::chrono::milliseconds(std::min(e->delay_ms, kMaxWaitMs));
    if (e->subagent_handle) {
      SubagentRecord& r = state.subagent_registry[*e->subagent_handle];
      r.backoff = BackoffWait{deadline, e->attempt, e->max_retries, e->delay_ms, error_class_of(e->error_type)};
      r.last_event_at = envelope.emitted_at;
      return ReduceOutcome::redraw_only();
    }
    const auto existing = state.backoff_waits.find(e->prompt_id);
    if (state.current_prompt_id != e->prompt_id && existing == state.backoff_waits.end()) return {};
    const bool fresh = existing == state.backoff_waits.end() || existing->second.attempt != e->attempt;
    state.backoff_waits[e->prompt_id] = BackoffWait{deadline, e->attempt, e->max_retries, e->delay_ms, error_class_of(e->error_type)};
    state.backoff_error_types[e->prompt_id] = e->error_type;
    if (!e->error_summary.empty()) {
      state.backoff_error_summaries[e->prompt_id] = e->error_summary;
    } else {
      state.backoff_error_summaries.erase(e->prompt_id);
    }
    if (fresh) {
      OW_LOG_INFO(kLifecycleTarget, "provider failure: retry backoff wait started",
                  {"attempt", static_cast<std::uint64_t>(e->attempt)}, {"max_retries", static_cast<std::uint64_t>(e->max_retries)},
                  {"delay_ms", e->delay_ms}, {"error_type", e->error_type});
    }
    ++state.view_revision;
    return ReduceOutcome::redraw_only();
  }
  if (const auto* e = ev.get_if<E::CacheWarmResultV1>()) {
    if (event_scope_is_subagent(state, e->subagent_handle, envelope.emitted_at)) return ReduceOutcome::changed();
    push_client_card(state, entry::CacheWarmResult{e->model, e->error_category, std::nullopt, e->cached_tokens, wire_name(e->outcome)});
    return ReduceOutcome::changed();
  }
  if (const auto* e = ev.get_if<E::CacheWarmingPausedV1>()) {
    if (event_scope_is_subagent(state, e->subagent_handle, envelope.emitted_at)) return ReduceOutcome::changed();
    push_client_card(state, entry::CacheWarmPaused{e->model, std::nullopt, e->refreshes_completed, wire_name(e->reason)});
    return ReduceOutcome::changed();
  }
  return {};
}

// --- MCP and notifications ------------------------------------------------------------------------

ReduceOutcome reduce_mcp_event(AppState& state, const core::EventEnvelope& envelope, ReduceClock) {
  const E& ev = envelope.event;
  const auto update = [&](std::string_view server, NoteKind kind, std::string long_text, std::string short_line,
                          std::optional<std::string> failure_reason = std::nullopt) {
    return push_or_update_mcp_status_note(state, server, kind, long_text, std::move(short_line), std::move(failure_reason))
               ? ReduceOutcome::changed()
               : ReduceOutcome::redraw_only();
  };
  const auto http = [](core::McpTransportKind t) { return t == core::McpTransportKind::http; };
  if (const auto* e = ev.get_if<E::McpServerConnected>()) {
    return update(e->server_name, NoteKind::mcp_connected,
                  format_mcp_connected(e->server_name, http(e->transport), e->tool_count, e->resource_count),
                  fmt::format("connected · {} tool(s)", e->tool_count));
  }
  if (const auto* e = ev.get_if<E::McpServerDisconnected>()) {
    // The short line keeps the reason's head; the whole reason stays readable when expanded.
    return update(e->server_name, NoteKind::mcp_disconnected, format_mcp_disconnected(e->server_name, http(e->transport), e->reason),
                  fmt::format("disconnected · {}", reason_head(e->reason)), whole_reason_if_cut(e->reason));
  }
  if (const auto* e = ev.get_if<E::McpServerReconnecting>()) {
    const auto before = find_mcp_status_note(state, e->server_name);
    if (!before || before->kind != NoteKind::mcp_reconnecting) {
      OW_LOG_INFO(kLifecycleTarget, "mcp server reconnecting", {"server", e->server_name},
                  {"transport", std::string(http(e->transport) ? "http" : "stdio")},
                  {"attempt", static_cast<std::uint64_t>(e->attempt)});
    }
    return update(e->server_name, NoteKind::mcp_reconnecting,
                  format_mcp_reconnecting(e->server_name, http(e->transport), e->attempt, e->next_retry_in_ms),
                  fmt::format("reconnecting · attempt {}", e->attempt));
  }
  if (const auto* e = ev.get_if<E::McpServerDisabled>()) {
    return update(e->server_name, NoteKind::mcp_disabled, format_mcp_disabled(e->server_name, http(e->transport), e->reason),
                  fmt::format("disabled · {}", e->reason));
  }
  return {};
}

ReduceOutcome reduce_notification_event(AppState& state, const core::EventEnvelope& envelope, ReduceClock clock) {
  const E& ev = envelope.event;
  if (const auto* e = ev.get_if<E::NotificationQueued>()) {
    if (event_scope_is_subagent(state, e->subagent_handle, envelope.emitted_at)) return ReduceOutcome::redraw_only();
    if (state.pending_notification_count < std::numeric_limits<std::uint32_t>::max()) ++state.pending_notification_count;
    state.status_flash = Flash::lasting(
        format_notifications_pending(state.pending_notification_count) + e->notification.summary, FlashLevel::info, clock.now);
    return ReduceOutcome::redraw_only();
  }
  if (const auto* e = ev.get_if<E::NotificationsDrained>()) {
    if (event_scope_is_subagent(state, e->subagent_handle, envelope.emitted_at)) return ReduceOutcome::redraw_only();
    const std::string prefix = format_notifications_pending(state.pending_notification_count);
    state.pending_notification_count -= std::min(state.pending_notification_count, e->count);
    if (state.status_flash && state.status_flash->text.starts_with(prefix)) state.status_flash.reset();
    return ReduceOutcome::redraw_only();
  }
  return {};
}

// --- Compaction -----------------------------------------------------------------------------------

bool complete_compaction_marker(AppState& state, std::string_view compaction_id, std::optional<std::string> summary,
                                bool native_fallback, bool summary_method) {
  entry::CompactionMarker& m = marker_or_new(state, compaction_id);
  const bool was_running = m.running;
  std::string text = summary ? std::move(*summary) : m.text;
  const bool blank = std::all_of(text.begin(), text.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
  // A summary compaction's text is its fencepost's, which the history refresh brings.
  if (!native_fallback && !summary && blank && !summary_method)
    text = "provider-native compaction (encrypted context; no readable summary)";
  if (native_fallback && !text.starts_with("[native fallback] ")) text = "[native fallback] " + text;
  m.text = std::move(text);
  leave_running(state, m, "completed");
  state.invalidate_wrap_cache();
  return was_running;
}

void cancel_compaction_marker(AppState& state, std::string_view compaction_id, std::string detail) {
  entry::CompactionMarker& m = marker_or_new(state, compaction_id);
  m.detail = std::move(detail);
  leave_running(state, m, "cancelled");
  state.invalidate_wrap_cache();
}

void fail_compaction_marker(AppState& state, std::string_view compaction_id, std::string detail) {
  entry::CompactionMarker& m = marker_or_new(state, compaction_id);
  m.detail = std::move(detail);
  leave_running(state, m, "failed");
  state.invalidate_wrap_cache();
}

ReduceOutcome reduce_compaction_event(AppState& state, const core::EventEnvelope& envelope, ReduceClock clock) {
  const E& ev = envelope.event;
  // A sub-agent's compaction belongs to its view.
  if (event_scope_is_subagent(state, subagent_handle_of(ev), envelope.emitted_at)) return ReduceOutcome::redraw_only();
  ReduceOutcome out = ReduceOutcome::changed();
  if (const auto* e = ev.get_if<E::CompactionStarted>()) {
    // The compaction a second Esc cancels.
    state.compaction_in_progress = true;
    state.compaction_id = e->compaction_id;
    const std::string id = e->compaction_id.to_string();
    entry::CompactionMarker* m = find_marker(state, id);
    if (m) {
      if (!m->running) ++state.running_compactions;
      m->running = true;
      m->state = "running";
    } else {
      push_client_card(state, entry::CompactionMarker{id, {}, true, "running", {}});
      ++state.running_compactions;
      m = state.cards.back().get_if<entry::CompactionMarker>();
    }
    m->started_at = clock.now;
    m->ended_at.reset();
    return out;
  }
  if (const auto* e = ev.get_if<E::CompactionComplete>()) {
    state.compaction_in_progress = false;
    const bool summary_method = e->method && *e->method == core::CompactionMethodKnown::text;
    complete_compaction_marker(state, e->compaction_id.to_string(), std::nullopt, e->fallback.value_or(false),
                               summary_method);
    note_compaction_end(state, e->compaction_id.to_string(), clock.now);
    // The card of a summary compaction shows what its fencepost carries (the summary, the
    // continuation prompt) and counts the cards the rebuilt conversation holds: the history
    // rebuild gives it both and keeps its timing, so it reads as it will after a resume.
    out.refresh_state = true;
    out.refresh_history = summary_method;
    return out;
  }
  if (const auto* e = ev.get_if<E::CompactionCancelled>()) {
    state.compaction_in_progress = false;
    cancel_compaction_marker(state, e->compaction_id.to_string(), wire_name(e->reason));
    note_compaction_end(state, e->compaction_id.to_string(), clock.now);
    return out;
  }
  if (const auto* e = ev.get_if<E::CompactionFailed>()) {
    state.compaction_in_progress = false;
    fail_compaction_marker(state, e->compaction_id.to_string(), core::failure_reason_text(e->reason));
    note_compaction_end(state, e->compaction_id.to_string(), clock.now);
    return out;
  }
  if (const auto* e = ev.get_if<E::CompactionRetry>()) {
    entry::CompactionMarker& m = marker_or_new(state, e->compaction_id.to_string());
    m.detail = fmt::format("Compaction {} retry {}/{}: {}...", e->compaction_id.to_string(), e->attempt, e->max_attempts,
                           core::failure_reason_text(e->reason));
    leave_running(state, m, "retrying");
    return out;
  }
  return {};
}

}  // namespace ow::cli::tui
