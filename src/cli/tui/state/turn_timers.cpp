#include "cli/tui/state/turn_timers.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/log/log.hpp"

namespace ow::cli::tui {

namespace {

constexpr std::string_view kLifecycleTarget = "ostrawind_tui_lifecycle";

void advance_timer_revisions(AppState& state) {
  recount_running_turn_timers(state);
  ++state.turn_timers_revision;
  ++state.view_revision;
}

// A stop of a timer that already ended changes nothing, so it advances no revision either.
void stop_timer(AppState& state, const core::PromptId& prompt_id, TurnTimerState stopped, rt::Instant now) {
  bool changed = state.backoff_waits.contains(prompt_id) || state.main_provider_wait.has_value();
  drop_provider_wait(state, prompt_id, now);
  state.main_provider_wait.reset();
  const auto it = state.turn_timers.find(prompt_id);
  if (it == state.turn_timers.end()) {
    state.turn_timers.emplace(prompt_id, TurnTimer{now, now, stopped});
    changed = true;
  } else if (!it->second.ended_at) {
    it->second.ended_at = now;
    it->second.state = stopped;
    changed = true;
  }
  if (changed) advance_timer_revisions(state);
}

}  // namespace

std::uint32_t recount_running_turn_timers(AppState& state) {
  const auto running = static_cast<std::uint64_t>(std::count_if(
      state.turn_timers.begin(), state.turn_timers.end(), [](const auto& entry) { return !entry.second.ended_at; }));
  state.running_turn_timers =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(running, std::numeric_limits<std::uint32_t>::max()));
  return state.running_turn_timers;
}

void start_agent_turn_timer(AppState& state, const core::PromptId& prompt_id, rt::Instant now) {
  for (auto& [id, timer] : state.turn_timers) {
    if (id != prompt_id && !timer.ended_at) {
      timer.ended_at = now;
      timer.state = TurnTimerState::completed;
    }
  }
  state.retired_provider_waits.erase(prompt_id);
  const auto it = state.turn_timers.find(prompt_id);
  if (it == state.turn_timers.end()) {
    state.turn_timers.emplace(prompt_id, TurnTimer{now, std::nullopt, TurnTimerState::running});
  } else if (it->second.ended_at) {
    it->second = TurnTimer{now, std::nullopt, TurnTimerState::running};
  }
  advance_timer_revisions(state);
}

void complete_agent_turn_timer(AppState& state, const core::PromptId& prompt_id, rt::Instant now) {
  stop_timer(state, prompt_id, TurnTimerState::completed, now);
}

void resume_agent_turn_timer(AppState& state, const core::PromptId& prompt_id, rt::Instant now) {
  const auto it = state.turn_timers.find(prompt_id);
  if (it == state.turn_timers.end()) {
    start_agent_turn_timer(state, prompt_id, now);
    return;
  }
  if (!it->second.ended_at) return;
  it->second.ended_at.reset();
  it->second.state = TurnTimerState::running;
  advance_timer_revisions(state);
}

void fail_agent_turn_timer(AppState& state, const core::PromptId& prompt_id, rt::Instant now) {
  stop_timer(state, prompt_id, TurnTimerState::failed, now);
}

void force_cancel_agent_turn_timer(AppState& state, const core::PromptId& prompt_id, rt::Instant now) {
  drop_provider_wait(state, prompt_id, now);
  auto [it, inserted] = state.turn_timers.try_emplace(prompt_id, TurnTimer{now, now, TurnTimerState::cancelled});
  if (!inserted) {
    it->second.ended_at = now;
    it->second.state = TurnTimerState::cancelled;
  }
  advance_timer_revisions(state);
}

void supersede_agent_turn_timer(AppState& state, const core::PromptId& superseded, const core::PromptId& by,
                                rt::Instant now) {
  const auto old = state.turn_timers.find(superseded);
  if (old == state.turn_timers.end()) return;
  const rt::Instant started = old->second.started_at;
  old->second.ended_at = now;
  old->second.state = TurnTimerState::superseded;
  if (by != superseded) {
    auto [it, inserted] = state.turn_timers.try_emplace(by, TurnTimer{started, std::nullopt, TurnTimerState::running});
    if (!inserted) it->second.started_at = started;
  }
  advance_timer_revisions(state);
}

void drop_provider_wait(AppState& state, const core::PromptId& prompt_id, rt::Instant now) {
  const auto it = state.backoff_waits.find(prompt_id);
  if (it == state.backoff_waits.end()) return;
  const BackoffWait wait = it->second;
  state.backoff_waits.erase(it);
  state.backoff_error_types.erase(prompt_id);
  state.backoff_error_summaries.erase(prompt_id);
  OW_LOG_INFO(kLifecycleTarget, "provider retry wait retired (turn resumed or terminal)",
              {"attempt", static_cast<std::uint64_t>(wait.attempt)});
  // The wait began `delay` before its deadline; a clock before that start counts as 0. Wide
  // arithmetic, since the delay is the daemon's number and may be any u64.
  using Nanos = std::chrono::nanoseconds;
  const __int128 began = static_cast<__int128>(std::chrono::duration_cast<Nanos>(wait.deadline.time_since_epoch()).count()) -
                         static_cast<__int128>(wait.delay_ms) * 1'000'000;
  const __int128 at = std::chrono::duration_cast<Nanos>(now.time_since_epoch()).count();
  const __int128 waited_ms = at > began ? (at - began) / 1'000'000 : 0;
  const std::uint64_t waited = waited_ms > static_cast<__int128>(std::numeric_limits<std::uint64_t>::max())
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : static_cast<std::uint64_t>(waited_ms);
  state.retired_provider_waits[prompt_id] = RetiredProviderWait{waited, wait.attempt, wait.max_attempts};
  ++state.view_revision;
}

}  // namespace ow::cli::tui
