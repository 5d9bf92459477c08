// The stream arm: the in-progress assistant response is built from block starts, deltas and
// stops, shown live, and settled into the prompt's assistant card when the message completes
// or the turn is cancelled. Deltas ask only for the next frame; stops and boundaries repaint.
#include <algorithm>
#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/log/log.hpp"
#include "cli/tui/reducer/reducer.hpp"
#include "cli/tui/reducer/streaming.hpp"
#include "cli/tui/state/card_pushes.hpp"
#include "cli/tui/state/turn_timers.hpp"

namespace ow::cli::tui {

namespace {

constexpr std::string_view kStreamingLogTarget = "ostrawind_tui_reducer";
using Kind = core::ContentBlockKind;
using Delta = core::BlockDeltaPayload;

template <class T>
bool started_as(const StreamingBlock& b) {
  return std::holds_alternative<T>(b.kind.value);
}

std::uint64_t ms_between(rt::Instant from, rt::Instant to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

void close_reasoning_run(InFlightTurn& turn, std::uint32_t index, rt::Instant now) {
  const auto it = turn.reasoning_started.find(index);
  if (it == turn.reasoning_started.end()) return;
  turn.reasoning_runs_ms.push_back(ms_between(it->second, now));
  turn.reasoning_started.erase(it);
}

// Provider-wait resumption: output arrived for the waiting prompt.
void mark_wait_resumed(AppState& state, const core::PromptId& prompt, const base::Timestamp& at) {
  auto& wait = state.main_provider_wait;
  if (!wait || (wait->prompt_id && *wait->prompt_id != prompt)) return;
  wait->phase = "streaming";
  wait->last_activity_at = at;
}

bool has_content(const core::ContentBlock& block) {
  return std::visit(
      [](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, core::ContentBlock::ToolUse>) {
          return true;
        } else if constexpr (std::is_same_v<T, core::ContentBlock::Text> || std::is_same_v<T, core::ContentBlock::Thinking>) {
          return !b.text.empty();
        } else if constexpr (std::is_same_v<T, core::ContentBlock::CopilotReasoning>) {
          return !b.record.reasoning_text.empty();
        } else {
          return !b.data.empty();
        }
      },
      block.value);
}

void close_local_turn(AppState& state, const core::PromptId& prompt, rt::Instant now, bool cancelled) {
  state.current_prompt_id.reset();
  if (state.busy_watchdog && state.busy_watchdog->first == prompt) state.busy_watchdog.reset();
  if (cancelled) {
    force_cancel_agent_turn_timer(state, prompt, now);
  } else {
    complete_agent_turn_timer(state, prompt, now);
  }
  state.released_prompt_ids.insert(prompt);
  state.prompt_busy = false;
  state.plan_handoff_confirm_deadline.reset();
  state.clear_busy_watchdog();
  state.running_tool_name.reset();
  if (cancelled) state.attached_turn_pending = 0;
}

}  // namespace

bool apply_block_delta(StreamingBlock& block, const core::BlockDeltaPayload& delta) {
  if (started_as<Kind::Text>(block)) {
    const auto* text = std::get_if<Delta::Text>(&delta.value);
    if (!text) return false;
    block.text += text->text;
    return true;
  }
  return std::visit(
      [&](const auto& d) -> bool {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, Delta::ToolUseInput>) {
          block.text += d.partial_json;
        } else if constexpr (std::is_same_v<T, Delta::Thinking>) {
          block.text += d.text;
        } else if constexpr (std::is_same_v<T, Delta::RedactedThinking>) {
          block.text += d.data;
        } else if constexpr (std::is_same_v<T, Delta::SignatureDelta>) {
          block.signature = d.signature;
        } else if constexpr (std::is_same_v<T, Delta::OpenAiReasoningOpaque>) {
          block.opaque_id = d.id;
          block.text += d.data;
        } else if constexpr (std::is_same_v<T, Delta::OpenAiReasoningSummary>) {
          if (!started_as<Kind::OpenAiReasoningOpaque>(block)) return false;
          block.secondary += d.text;
        } else if constexpr (std::is_same_v<T, Delta::CopilotReasoningText>) {
          if (!started_as<Kind::CopilotReasoning>(block)) return false;
          block.text += d.text;
        } else {
          return false;  // a text delta into a typed block, Copilot evidence
        }
        return true;
      },
      delta.value);
}

core::ContentBlock finish_streaming_block(const StreamingBlock& block) {
  return std::visit(
      [&](const auto& k) -> core::ContentBlock {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, Kind::Text>) {
          return {core::ContentBlock::Text{block.text, std::nullopt}};
        } else if constexpr (std::is_same_v<T, Kind::ToolUse>) {
          boost::json::value input = boost::json::object();
          if (!block.text.empty()) {
            boost::system::error_code ec;
            boost::json::value parsed = boost::json::parse(block.text, ec);
            input = ec ? boost::json::value(block.text) : std::move(parsed);  // raw text kept when not JSON
          }
          return {core::ContentBlock::ToolUse{k.id, k.name, std::move(input), k.provider_metadata}};
        } else if constexpr (std::is_same_v<T, Kind::Thinking>) {
          return {core::ContentBlock::Thinking{block.text, block.signature.value_or("")}};
        } else if constexpr (std::is_same_v<T, Kind::RedactedThinking>) {
          return {core::ContentBlock::RedactedThinking{block.text}};
        } else if constexpr (std::is_same_v<T, Kind::OpenAiReasoningOpaque>) {
          return {core::ContentBlock::OpenAiReasoningOpaque{block.opaque_id.value_or(""), block.text, block.secondary}};
        } else {
          return {core::ContentBlock::CopilotReasoning{core::CopilotReasoningV1{std::nullopt, block.text}}};
        }
      },
      block.kind.value);
}

std::vector<core::ContentBlock> final_turn_content(const InFlightTurn& turn, bool drop_empty) {
  std::vector<core::ContentBlock> out;
  out.reserve(turn.finished_blocks.size() + turn.open_blocks.size());
  for (const auto& [index, block] : turn.finished_blocks) {
    if (!drop_empty || has_content(block)) out.push_back(block);
  }
  for (const auto& [index, open] : turn.open_blocks) {  // by block index
    core::ContentBlock block = finish_streaming_block(open);
    if (!drop_empty || has_content(block)) out.push_back(std::move(block));
  }
  return out;
}

InFlightTurn* ensure_current_turn(AppState& state, const core::PromptId& prompt, rt::Instant now, bool replace) {
  if (!prompt_belongs_to_local_turn(state, prompt)) return nullptr;
  if (!replace && state.current_turn && state.current_turn->prompt_id == prompt) return &*state.current_turn;
  start_agent_turn_timer(state, prompt, now);
  state.current_prompt_id = prompt;
  state.accepted_prompt = prompt;
  state.last_turn_outcome.reset();
  state.prompt_busy = true;
  state.purge_in_flight_assistant_cards();
  state.current_turn = InFlightTurn{prompt, {}, 0};
  state.evict_in_flight_bodies();
  return &*state.current_turn;
}

bool settle_turn_into_card(AppState& state, InFlightTurn turn, rt::Instant now, base::Timestamp utc_now,
                           bool drop_empty) {
  for (auto& [index, started] : turn.reasoning_started) turn.reasoning_runs_ms.push_back(ms_between(started, now));
  turn.reasoning_started.clear();
  std::vector<core::ContentBlock> content = final_turn_content(turn, drop_empty);
  if (content.empty()) {
    state.purge_in_flight_assistant_cards();
    return false;
  }
  // The streaming cards' expansion and focus stay: the surface carries them to the committed
  // cards by identity at its next refresh. Only their wrapped bodies are stale.
  state.evict_in_flight_bodies();
  const std::size_t position = state.cards.size();
  if (!turn.reasoning_runs_ms.empty()) state.thinking_durations[position] = std::move(turn.reasoning_runs_ms);
  push_prompt_card(state, turn.prompt_id, entry::AssistantMessage{std::move(content)}, utc_now);
  return true;
}

ReduceOutcome settle_cancelled_turn(AppState& state, const core::PromptId& prompt_id, ReduceClock clock) {
  if (!prompt_belongs_to_local_turn(state, prompt_id) || !state.current_turn || state.current_turn->prompt_id != prompt_id) {
    return {};
  }
  InFlightTurn turn = std::move(*state.current_turn);
  state.current_turn.reset();
  close_local_turn(state, prompt_id, clock.now, /*cancelled=*/true);
  ++state.view_revision;
  if (!settle_turn_into_card(state, std::move(turn), clock.now, clock.utc_now, /*drop_empty=*/true)) return {};
  return ReduceOutcome::changed();
}

ReduceOutcome reduce_stream_event(AppState& state, const core::EventEnvelope& envelope, ReduceClock clock) {
  using E = core::DaemonEvent;
  const E& ev = envelope.event;
  const base::Timestamp& at = envelope.emitted_at;
  if (event_scope_is_subagent(state, subagent_handle_of(ev), at)) return ReduceOutcome::redraw_only();

  if (const auto* e = ev.get_if<E::StreamDiscontinuity>()) {
    note_stream_gap(state, e->missed);
    ReduceOutcome out = ReduceOutcome::changed();
    out.refresh_history = true;
    return out;
  }
  if (const auto* e = ev.get_if<E::MessageStart>()) {
    if (!prompt_belongs_to_local_turn(state, e->prompt_id)) return {};
    drop_provider_wait(state, e->prompt_id, clock.now);
    ensure_current_turn(state, e->prompt_id, clock.now, /*replace=*/true);
    return ReduceOutcome::redraw_only().with_window_title(WindowTitleTransition{WindowTitleTransition::Working{}});
  }
  if (const auto* e = ev.get_if<E::ContentBlockStart>()) {
    mark_wait_resumed(state, e->prompt_id, at);
    if (!prompt_belongs_to_local_turn(state, e->prompt_id)) return {};
    drop_provider_wait(state, e->prompt_id, clock.now);
    InFlightTurn* turn = ensure_current_turn(state, e->prompt_id, clock.now, false);
    if (e->block_type.is_reasoning()) turn->reasoning_started[e->block_index] = clock.now;
    turn->open_blocks.insert_or_assign(e->block_index, StreamingBlock{e->block_type, {}, {}, {}, {}});
    ++turn->revision;
    state.evict_in_flight_bodies();
    state.plan_handoff_confirm_deadline.reset();
    ReduceOutcome out;
    out.next_frame_flag = true;
    return out;
  }
  if (const auto* e = ev.get_if<E::ContentBlockDelta>()) {
    mark_wait_resumed(state, e->prompt_id, at);
    InFlightTurn* turn = ensure_current_turn(state, e->prompt_id, clock.now, false);
    if (!turn) return {};
    const auto it = turn->open_blocks.find(e->block_index);
    if (it == turn->open_blocks.end()) {
      OW_LOG_DEBUG(kStreamingLogTarget, "dropping delta for unknown block", {"prompt_id", e->prompt_id.to_string()},
                   {"index", static_cast<std::uint64_t>(e->block_index)});
      return {};
    }
    const std::size_t before = it->second.text.size();
    if (!apply_block_delta(it->second, e->delta)) {
      OW_LOG_DEBUG(kStreamingLogTarget, "dropping mismatched content block delta", {"prompt_id", e->prompt_id.to_string()});
      return {};
    }
    if (started_as<Kind::Text>(it->second)) turn->text_length += it->second.text.size() - before;
    ++turn->revision;
    state.evict_in_flight_bodies();
    ReduceOutcome out;
    out.next_frame_flag = true;
    return out;
  }
  if (const auto* e = ev.get_if<E::ContentBlockStop>()) {
    mark_wait_resumed(state, e->prompt_id, at);
    InFlightTurn* turn = ensure_current_turn(state, e->prompt_id, clock.now, false);
    if (!turn) return {};
    const auto it = turn->open_blocks.find(e->block_index);
    if (it == turn->open_blocks.end()) {
      OW_LOG_DEBUG(kStreamingLogTarget, "dropping stop for unknown block", {"prompt_id", e->prompt_id.to_string()},
                   {"index", static_cast<std::uint64_t>(e->block_index)});
      return {};
    }
    StreamingBlock block = std::move(it->second);
    turn->open_blocks.erase(it);
    core::ContentBlock finished = finish_streaming_block(block);
    if (const auto* use = std::get_if<core::ContentBlock::ToolUse>(&finished.value); use && use->name == "write_plan") {
      if (const auto* obj = use->input.if_object()) {
        if (const auto* content = obj->if_contains("content"); content && content->is_string()) {
          state.active_plan = std::string(content->get_string());
        }
      }
    }
    close_reasoning_run(*turn, e->block_index, clock.now);
    turn->finished_blocks.emplace_back(e->block_index, std::move(finished));
    ++turn->revision;
    state.evict_in_flight_bodies();
    return ReduceOutcome::redraw_only();
  }
  if (const auto* e = ev.get_if<E::MessageComplete>()) {
    const core::PromptId& p = e->prompt_id;
    if (!prompt_belongs_to_local_turn(state, p)) return {};
    drop_provider_wait(state, p, clock.now);
    ReduceOutcome out;
    if (!state.current_turn) {
      if (state.busy_watchdog && state.busy_watchdog->first == p) {
        state.busy_watchdog.reset();
        close_local_turn(state, p, clock.now, /*cancelled=*/false);
        out.redraw = true;
      }
    } else if (state.current_turn->prompt_id == p) {
      InFlightTurn turn = std::move(*state.current_turn);
      state.current_turn.reset();
      close_local_turn(state, p, clock.now, /*cancelled=*/false);
      settle_turn_into_card(state, std::move(turn), clock.now, clock.utc_now, /*drop_empty=*/false);
      out = ReduceOutcome::changed();
    }
    out.redraw = true;
    out.refresh_state = true;
    if (state.released_prompt_ids.contains(p)) {
      record_turn_end(state, p, TurnOutcomeKind::done);
      if (e->cache_miss_alert) {
        state.status_flash = Flash::lasting(
            fmt::format("Cache miss: {} tokens reprocessed.", with_thousands_separators(e->cache_miss_alert->occupancy_tokens)),
            FlashLevel::warning, clock.now);
      }
    }
    return out;
  }
  return {};
}

}  // namespace ow::cli::tui
