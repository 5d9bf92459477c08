// A sub-agent's own conversation, mirrored from the events it causes: its response streams in
// as the main conversation's does (blocks start, grow and stop, the message settles into an
// answer card), its tool calls and results become the same tool cards, its errors notes, its
// compactions markers. The jobs viewer draws this view; a history page replaces its entries.
#include <algorithm>
#include <fmt/format.h>

#include <boost/json/serialize.hpp>

#include "base/record/api.hpp"
#include "cli/tui/reducer/reducer.hpp"
#include "cli/tui/reducer/streaming.hpp"
#include "cli/tui/state/card_pushes.hpp"
#include "core/error/failure_reason_text.hpp"
#include "core/error/provider_error.hpp"

namespace ow::cli::tui {

namespace {

using E = core::DaemonEvent;

// At most this many views are kept once their sub-agents have ended.
constexpr std::size_t kKeptSubagentViews = 16;

constexpr std::string_view kNoReadableSummary = "provider-native compaction (encrypted context; no readable summary)";
constexpr std::string_view kNativeFallback = "[native fallback] ";

// A commit while the page asked for is on its way, or of a response the stored page may
// already hold: the page and the stream may disagree, so one more page settles it.
void note_commit(AppState& state, const std::string& handle, SubagentViewState& view) {
  const JobsViewerMk2State& v = state.jobs_viewer;
  if (v.history_loading && v.pending_history && v.pending_history->key == handle) view.history_refetch_due = true;
  if (view.turn_predates_page) view.history_refetch_due = true;
}

void push(AppState& state, const std::string& handle, SubagentViewState& view, ConversationEntry entry) {
  note_commit(state, handle, view);
  view.push_entry(std::move(entry));
}

InFlightTurn& turn_for(SubagentViewState& view, const core::PromptId& prompt) {
  if (!view.current_turn || view.current_turn->prompt_id != prompt) {
    view.purge_in_flight_assistant_cards();
    view.current_turn = InFlightTurn{prompt, {}, 0};
    view.turn_predates_page = false;
    ++view.view_revision;
  }
  return *view.current_turn;
}

// The streamed response becomes an answer card (tool uses always, other blocks when not empty
// unless `keep_empty`); an empty one leaves nothing.
void finish_subagent_response(AppState& state, const std::string& handle, SubagentViewState& view, bool keep_empty) {
  if (!view.current_turn) return;
  InFlightTurn turn = std::move(*view.current_turn);
  view.current_turn.reset();
  view.purge_in_flight_assistant_cards();
  ++view.view_revision;
  std::vector<core::ContentBlock> content = final_turn_content(turn, !keep_empty);
  if (!content.empty()) push(state, handle, view, entry::AssistantMessage{std::move(content)});
  view.turn_predates_page = false;
}

// The daemon streams a sub-agent's blocks only when it mirrors them (today it mirrors the main
// session's alone): a call, or the turn's end, after a response of which nothing streamed means
// the response's text is in the sub-agent's history and not here, so its page is asked for.
bool streamed(const SubagentViewState& view) {
  return view.current_turn && (!view.current_turn->finished_blocks.empty() || !view.current_turn->open_blocks.empty());
}

bool has_call(const SubagentViewState& view, std::string_view call_id) {
  return std::any_of(view.cards.begin(), view.cards.end(), [&](const ConversationEntry& e) {
    const auto* call = e.get_if<entry::ToolCall>();
    return call && call->call_id == call_id;
  });
}

entry::CompactionMarker& marker_for(AppState& state, const std::string& handle, SubagentViewState& view,
                                    std::string_view id) {
  for (auto it = view.cards.rbegin(); it != view.cards.rend(); ++it) {
    if (auto* m = it->get_if<entry::CompactionMarker>(); m && m->compaction_id == id) return *m;
  }
  push(state, handle, view, entry::CompactionMarker{std::string(id), {}, false, "running", {}});
  return *view.cards.back().get_if<entry::CompactionMarker>();
}

// A marker changed in place: its card's wrapped body is stale.
void end_marker(SubagentViewState& view, entry::CompactionMarker& m, std::string to, rt::Instant now) {
  m.running = false;
  m.state = std::move(to);
  if (m.started_at) m.ended_at = now;
  view.wrapped_body_cache.clear();
  view.card_wrap_keys.clear();
  view.wrapped_body_cache_bytes = 0;
  ++view.cards_revision;
  ++view.view_revision;
}

std::string cancellation_text(core::CancellationReason reason) {
  std::string s = rl::to_json(reason);
  if (s.size() >= 2 && s.front() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

bool mirrored(const E& ev) {
  return ev.get_if<E::ContentBlockStart>() || ev.get_if<E::ContentBlockDelta>() || ev.get_if<E::ContentBlockStop>() ||
         ev.get_if<E::MessageStart>() || ev.get_if<E::MessageComplete>() || ev.get_if<E::ModelError>() ||
         ev.get_if<E::HarnessError>() || ev.get_if<E::ToolCall>() || ev.get_if<E::ToolResult>() ||
         ev.get_if<E::CompactionStarted>() || ev.get_if<E::CompactionComplete>() ||
         ev.get_if<E::CompactionCancelled>() || ev.get_if<E::CompactionFailed>();
}

}  // namespace

bool apply_to_subagent_view(AppState& state, const std::string& handle, const core::DaemonEvent& ev, ReduceClock clock) {
  if (ev.get_if<E::StreamDiscontinuity>()) {
    // Events of this sub-agent were lost: only a page tells what they were.
    if (const auto it = state.subagent_views.find(handle); it != state.subagent_views.end()) {
      it->second.history_refetch_due = true;
    }
    return false;
  }
  if (!mirrored(ev)) return false;
  SubagentViewState& view = state.subagent_views[handle];
  if (const auto* e = ev.get_if<E::MessageStart>()) {
    // A new attempt at the response: what streamed of the last one goes.
    view.purge_in_flight_assistant_cards();
    view.current_turn = InFlightTurn{e->prompt_id, {}, 0};
    view.turn_predates_page = false;
    ++view.view_revision;
    return true;
  }
  if (const auto* e = ev.get_if<E::ContentBlockStart>()) {
    InFlightTurn& turn = turn_for(view, e->prompt_id);
    if (e->block_type.is_reasoning()) turn.reasoning_started[e->block_index] = clock.now;
    turn.open_blocks.insert_or_assign(e->block_index, StreamingBlock{e->block_type, {}, {}, {}, {}});
    ++turn.revision;
    ++view.view_revision;
    view.evict_in_flight_bodies();
    return true;
  }
  if (const auto* e = ev.get_if<E::ContentBlockDelta>()) {
    if (!view.current_turn || view.current_turn->prompt_id != e->prompt_id) return true;
    InFlightTurn& turn = *view.current_turn;
    const auto it = turn.open_blocks.find(e->block_index);
    if (it == turn.open_blocks.end()) return true;
    const std::size_t before = it->second.text.size();
    if (!apply_block_delta(it->second, e->delta)) return true;  // a delta that does not fit the block
    if (std::holds_alternative<core::ContentBlockKind::Text>(it->second.kind.value)) {
      turn.text_length += it->second.text.size() - before;
    }
    ++turn.revision;
    ++view.view_revision;
    view.evict_in_flight_bodies();
    return true;
  }
  if (const auto* e = ev.get_if<E::ContentBlockStop>()) {
    if (!view.current_turn || view.current_turn->prompt_id != e->prompt_id) return true;
    InFlightTurn& turn = *view.current_turn;
    const auto it = turn.open_blocks.find(e->block_index);
    if (it == turn.open_blocks.end()) return true;
    core::ContentBlock finished = finish_streaming_block(it->second);
    turn.open_blocks.erase(it);
    if (const auto started = turn.reasoning_started.find(e->block_index); started != turn.reasoning_started.end()) {
      turn.reasoning_started.erase(started);
    }
    turn.finished_blocks.emplace_back(e->block_index, std::move(finished));
    ++turn.revision;
    ++view.view_revision;
    view.evict_in_flight_bodies();
    return true;
  }
  if (ev.get_if<E::MessageComplete>()) {
    if (!streamed(view)) view.history_refetch_due = true;
    finish_subagent_response(state, handle, view, /*keep_empty=*/true);
    return true;
  }
  if (const auto* e = ev.get_if<E::ModelError>()) {
    finish_subagent_response(state, handle, view, false);
    const auto detail = core::user_facing_detail(e->error);
    push(state, handle, view,
         entry::SystemEvent{NoteKind::failure,
                            format_provider_error(e->error.display(), detail ? std::optional<std::string_view>(*detail)
                                                                             : std::optional<std::string_view>())});
    return true;
  }
  if (const auto* e = ev.get_if<E::HarnessError>()) {
    finish_subagent_response(state, handle, view, false);
    push(state, handle, view, entry::SystemEvent{NoteKind::failure, fmt::format("harness error: {}", e->reason)});
    return true;
  }
  if (const auto* e = ev.get_if<E::ToolCall>()) {
    // A call the stored page already holds: so does the response that led to it.
    if (has_call(view, e->call_id)) {
      view.purge_in_flight_assistant_cards();
      view.current_turn.reset();
      view.turn_predates_page = false;
      ++view.view_revision;
      return true;
    }
    if (!streamed(view)) view.history_refetch_due = true;
    finish_subagent_response(state, handle, view, true);
    std::optional<std::string> input;
    if (e->input) input = boost::json::serialize(*e->input);
    push(state, handle, view, entry::ToolCall{e->call_id, e->name, std::move(input)});
    return true;
  }
  if (const auto* e = ev.get_if<E::ToolResult>()) {
    if (view.tool_results_by_call_id.contains(e->call_id)) return true;
    std::optional<std::string> detail;
    if (e->content_full) {
      if (const auto* content = std::get_if<core::ToolResultContent>(&e->content_full->value)) {
        if (const auto* text = std::get_if<std::string>(&content->value)) detail = *text;
      }
    }
    push(state, handle, view,
         entry::ToolResult{e->call_id, e->content.value_or(""), std::move(detail), e->write_target,
                           e->is_error.value_or(false), e->content_full, e->content.has_value()});
    return true;
  }
  if (const auto* e = ev.get_if<E::CompactionStarted>()) {
    entry::CompactionMarker& m = marker_for(state, handle, view, e->compaction_id.to_string());
    m.running = true;
    m.state = "running";
    m.started_at = clock.now;
    m.ended_at.reset();
    ++view.cards_revision;
    ++view.view_revision;
    return true;
  }
  if (const auto* e = ev.get_if<E::CompactionComplete>()) {
    entry::CompactionMarker& m = marker_for(state, handle, view, e->compaction_id.to_string());
    const bool fallback = e->fallback.value_or(false);
    const bool summary_method = e->method && *e->method == core::CompactionMethodKnown::text;
    const bool blank = std::all_of(m.text.begin(), m.text.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
    if (!fallback && !summary_method && blank) m.text = std::string(kNoReadableSummary);
    if (fallback && !m.text.starts_with(kNativeFallback)) m.text = std::string(kNativeFallback) + m.text;
    end_marker(view, m, "completed", clock.now);
    // A summary compaction rewrote the sub-agent's history: its page shows the summary.
    if (summary_method) view.history_refetch_due = true;
    return true;
  }
  if (const auto* e = ev.get_if<E::CompactionCancelled>()) {
    entry::CompactionMarker& m = marker_for(state, handle, view, e->compaction_id.to_string());
    m.detail = cancellation_text(e->reason);
    end_marker(view, m, "cancelled", clock.now);
    return true;
  }
  if (const auto* e = ev.get_if<E::CompactionFailed>()) {
    entry::CompactionMarker& m = marker_for(state, handle, view, e->compaction_id.to_string());
    m.detail = core::failure_reason_text(e->reason);
    end_marker(view, m, "failed", clock.now);
    return true;
  }
  return false;
}

void note_subagent_started(AppState& state, const std::string& handle, std::string_view type, std::string_view model) {
  SubagentViewState& view = state.subagent_views[handle];
  view.completed = false;
  // A note of this interface's own, which no page holds: nothing to reconcile.
  view.push_entry(entry::SystemEvent{NoteKind::notice, fmt::format("subagent '{}' started (model: {})", type, model)});
}

void complete_subagent_view(AppState& state, const std::string& handle, ReduceClock) {
  SubagentViewState& view = state.subagent_views[handle];
  finish_subagent_response(state, handle, view, false);
  view.completed = true;
  evict_completed_subagent_views(state);
}

void evict_completed_subagent_views(AppState& state) {
  // The viewer's own sub-agent stays, whatever it is: its pane is on screen.
  const std::optional<std::string>& shown = state.jobs_viewer.selected_handle;
  for (auto it = state.subagent_views.begin();
       state.subagent_views.size() > kKeptSubagentViews && it != state.subagent_views.end();) {
    if (it->second.completed && it->first != shown) {
      it = state.subagent_views.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace ow::cli::tui
