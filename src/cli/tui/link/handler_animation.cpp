// Time-driven work: the animation tick advances the cyclic indicators, starts the first jobs
// fetch, and decides whether an otherwise idle interface redraws; and the two functions that
// pass a reducer's visual side effects on (animations, window title, bell).
#include <algorithm>
#include <chrono>

#include "cli/tui/link/external_event_handler.hpp"
#include "cli/tui/link/jobs_viewer_requests.hpp"
#include "cli/tui/link/spawn_actions.hpp"

namespace ow::cli::tui {

namespace {

constexpr rt::Duration kTimerInterval = std::chrono::milliseconds(50);
constexpr rt::Duration kSlowTimerInterval = std::chrono::seconds(5);
constexpr rt::Duration kSpinnerInterval = std::chrono::milliseconds(100);

bool job_running(const core::JobStatus& status) { return !status.is_terminal(); }

bool any_job_running(const AppState& state) {
  if (state.active_jobs_summary) {
    return std::any_of(state.active_jobs_summary->rows.begin(), state.active_jobs_summary->rows.end(),
                       [](const core::JobsTreeRowV1& row) { return job_running(row.summary.status); });
  }
  return std::any_of(state.async_jobs.begin(), state.async_jobs.end(),
                     [](const JobRow& row) { return job_running(row.job.status); });
}

// A job that still runs and is not a service keeps the completion bell quiet.
bool finite_background_job_running(const AppState& state) {
  const auto finite = [](const core::JobStatus& status, const core::JobKind& kind) {
    return job_running(status) && kind.known() != core::KnownJobKind::Service;
  };
  if (state.active_jobs_summary) {
    return std::any_of(state.active_jobs_summary->rows.begin(), state.active_jobs_summary->rows.end(),
                       [&](const core::JobsTreeRowV1& row) { return finite(row.summary.status, row.summary.kind); });
  }
  return std::any_of(state.async_jobs.begin(), state.async_jobs.end(),
                     [&](const JobRow& row) { return finite(row.job.status, row.job.kind); });
}

}  // namespace

bool advance_job_spinner_phase(AppState& state, rt::Instant now) {
  const bool runs = (state.live_work_count && *state.live_work_count != 0) || any_job_running(state);
  if (!runs) {
    state.job_spinner_phase_at.reset();
    return false;
  }
  if (state.job_spinner_phase_at && now - *state.job_spinner_phase_at < kSpinnerInterval) return false;
  state.job_spinner_phase_at = now;
  state.job_spinner_phase = static_cast<std::uint8_t>((state.job_spinner_phase + 1) % 10);
  return true;
}

bool advance_timer_redraw_gate(AppState& state, rt::Instant now, rt::Duration interval) {
  const bool open = (state.running_turn_timers != 0 || state.running_tool_name.has_value()) && !state.current_turn;
  if (!open) {
    state.timer_redraw_gate_at.reset();
    return false;
  }
  if (state.timer_redraw_gate_at && now - *state.timer_redraw_gate_at < interval) return false;
  state.timer_redraw_gate_at = now;
  return true;
}

void register_reducer_animations(AnimationScheduler& scheduler, bool animations_enabled,
                                 const std::vector<ReducerAnimation>& animations) {
  if (!animations_enabled) return;
  for (const ReducerAnimation& a : animations) {
    // A finished call flashes; an error, of a tool or of the turn, pulses.
    if (a.kind == ReducerAnimationKind::tool_success) {
      scheduler.insert(std::make_unique<FlashAnimation>(a));
    } else {
      scheduler.insert(std::make_unique<PulseAnimation>(a));
    }
  }
}

void apply_window_title_outcome(AppState& state, const ReduceOutcome& outcome, const RenderSinkContext& sinks) {
  // The external editor owns the terminal: nothing is written over it.
  if (state.editor_open || !outcome.window_title) return;
  const WindowTitleTransition& transition = *outcome.window_title;
  if (const auto* live = std::get_if<WindowTitleTransition::LiveTitle>(&transition.v)) {
    sinks.reporter.report_title(live->title);
  }
  const bool attention = state.session_title.apply_transition(transition);
  const bool animate = sinks.terminal_title_enabled && state.terminal_titles_enabled;
  (void)sinks.title.emit_escape(state.session_title.text(animate));
  if (!attention) return;
  const bool completion = std::holds_alternative<WindowTitleTransition::TurnFinished>(transition.v);
  if (completion && finite_background_job_running(state)) return;
  sinks.bell.ring(sinks.bell_mode);
}

bool handle_tick(ExternalEventContext& context, rt::Instant now) {
  AppState& state = context.state;
  const rt::Duration interval = context.sinks.slow_refresh ? kSlowTimerInterval : kTimerInterval;
  if (!state.active_jobs_summary && state.jobs_refresh_counter == 0 && context.runtime) {
    state.jobs_refresh_counter = 1;
    spawn_active_jobs_summary(context.tasks(), 1);
  }
  const bool spinner = advance_job_spinner_phase(state, now);
  maybe_fetch_job_typeahead_rows(context);
  const bool job_detail = context.runtime && jobs_viewer::tick_selected_job_detail(state, context.tasks(), now);
  WindowTitleState& title = state.session_title;
  if (title.advance_tick() && context.sinks.terminal_title_enabled && !state.editor_open) {
    (void)context.sinks.title.emit_escape(title.text(true));
  }
  bool frame_due = false;
  if (!context.sinks.scheduler.empty()) frame_due = context.sinks.scheduler.tick(now);
  if (spinner || frame_due || job_detail) return true;
  return advance_timer_redraw_gate(state, now, interval);
}

}  // namespace ow::cli::tui
