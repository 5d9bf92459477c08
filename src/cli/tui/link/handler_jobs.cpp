// The answers about jobs: the sidebar's active jobs summary and the jobs viewer's windows,
// output pages, retained results, lookups and stops. Each arm first checks that the answer
// still belongs to what is shown; a stale one is dropped.
#include <algorithm>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "cli/tui/link/external_event_handler.hpp"
#include "cli/tui/link/jobs_viewer_requests.hpp"

namespace ow::cli::tui {

namespace jobs_answers {

constexpr std::string_view kJobsLogTarget = "ostrawind_cli::tui::external_event_handler::jobs";
constexpr std::string_view kUpgradeRequired = "active jobs summary unavailable: daemon upgrade required";

namespace jv = jobs_viewer;

bool window_still_wanted(const JobsViewerMk2State& v, const TuiExternalEvent::JobsWindowLoaded& e) {
  if (e.sequence != v.window_sequence || e.request != v.window_request) return false;
  return e.request.folded == v.sorted_folded() && e.request.search == v.search_text &&
         (e.request.filter == core::JobsWindowFilter::Active) == v.active_only;
}

void jobs_flash(AppState& state, std::string text, FlashLevel level, rt::Instant now) {
  state.status_flash = Flash::lasting(std::move(text), level, now);
}

}  // namespace jobs_answers
using namespace jobs_answers;

ExternalEventOutcome handle_active_jobs_summary_loaded(AppState& state, TuiExternalEvent::ActiveJobsSummaryLoaded event) {
  if (event.generation != state.jobs_refresh_counter) return ExternalEventOutcome::redraw_if(true);
  if (!event.result) {
    if (event.result.error().find(kUpgradeRequired) != std::string::npos) {
      state.active_jobs_summary_unsupported = true;
      state.active_jobs_summary.reset();
    }
    return ExternalEventOutcome::redraw_if(true);
  }
  state.active_jobs_summary_unsupported = false;
  core::JobsWindowResponseV1& window = *event.result;
  if (window.active_sidebar || window.start + window.rows.size() >= window.total) {
    state.active_jobs_summary = std::move(window);
  } else {
    OW_LOG_WARN(kJobsLogTarget, "active jobs summary unavailable", {"total", window.total});
    state.active_jobs_summary.reset();
  }
  return ExternalEventOutcome::redraw_if(true);
}

ExternalEventOutcome handle_jobs_window_loaded(ExternalEventContext& context, TuiExternalEvent::JobsWindowLoaded event) {
  AppState& state = context.state;
  JobsViewerMk2State& v = state.jobs_viewer;
  if (!window_still_wanted(v, event)) return {};
  if (event.missing_anchor) {
    v.window_request.anchor.reset();
    if (event.request.anchor && event.request.anchor == v.selected_handle && context.runtime) {
      v.pending_lookup = *event.request.anchor;
      jv::spawn_job_lookup(context.tasks(), *event.request.anchor);
    }
  }
  if (!event.result) {
    OW_LOG_WARN(kJobsLogTarget, "jobs window refresh failed", {"error", event.result.error()});
    return ExternalEventOutcome::redraw_if(true);
  }
  core::JobsWindowResponseV1& window = *event.result;
  std::vector<JobRow> jobs;
  jobs.reserve(window.snapshots.size() + 1);
  for (const core::JobSnapshot& snapshot : window.snapshots) jobs.push_back(JobRow{snapshot});
  // The job the detail pane shows stays known even when this window does not list it.
  if (v.selected_handle && !jv::find_job_index(jobs, *v.selected_handle)) {
    if (const JobRow* kept = jv::find_job(state, *v.selected_handle)) jobs.push_back(*kept);
  }
  state.reconcile_async_jobs(std::move(jobs));

  const SelectAfterLoad intent = std::exchange(v.select_after_load, SelectAfterLoad::none);
  const bool to_end = std::exchange(v.scroll_to_window_end, false);
  const std::uint64_t rows = window.rows.size();
  const auto end_offset = static_cast<std::uint16_t>(
      std::min<std::uint64_t>(rows > v.list_viewport_rows ? rows - v.list_viewport_rows : 0, 65535));
  if (to_end) v.list_scroll = end_offset;
  std::optional<std::string> target;
  if (intent == SelectAfterLoad::first) {
    v.list_scroll = 0;
    if (rows != 0) target = window.rows.front().summary.handle;
  } else if (intent == SelectAfterLoad::last) {
    v.list_scroll = end_offset;
    if (rows != 0) target = window.rows.back().summary.handle;
  }
  v.window_request.offset = window.start;
  v.window_request.anchor.reset();
  v.window = std::move(window);
  if (target) {
    if (const auto index = jv::find_job_index(state.async_jobs, *target); index && jv::select_job_at(state, *index)) {
      if (context.runtime) jv::request_selected_job_detail(state, context.tasks());
    }
  }
  return ExternalEventOutcome::redraw_if(true);
}

ExternalEventOutcome handle_job_output_loaded(ExternalEventContext& context, TuiExternalEvent::JobOutputLoaded event) {
  JobsViewerMk2State& v = context.state.jobs_viewer;
  if (v.in_flight_output_request && event.generation >= v.in_flight_output_request->generation) {
    v.in_flight_output_request.reset();
  }
  const bool current = v.selected_handle == event.handle && v.selected_sub == event.sub &&
                       event.channel == v.output_channel && v.latest_output_request &&
                       v.latest_output_request->generation == event.generation;
  if (!current) return {};
  if (event.result) {
    v.output_offset = event.result->offset;
    v.output_page = std::move(*event.result);
    v.output_error.reset();
  } else {
    v.output_page.reset();
    v.output_error = std::move(event.result.error());
  }
  return ExternalEventOutcome::redraw_if(true);
}

ExternalEventOutcome handle_job_result_loaded(ExternalEventContext& context, TuiExternalEvent::JobResultLoaded event) {
  JobsViewerMk2State& v = context.state.jobs_viewer;
  if (v.selected_handle != event.handle || !v.accepts_result(event.handle, event.generation)) return {};
  if (event.result) {
    v.result = std::move(*event.result);
    v.result_error.reset();
  } else {
    v.result.reset();
    v.result_error = std::move(event.result.error());
  }
  return ExternalEventOutcome::redraw_if(true);
}

ExternalEventOutcome handle_job_detail_loaded(ExternalEventContext& context, TuiExternalEvent::JobDetailLoaded event) {
  AppState& state = context.state;
  JobsViewerMk2State& v = state.jobs_viewer;
  if (v.pending_lookup != event.handle || v.selected_handle != event.handle) return ExternalEventOutcome::redraw_if(true);
  v.pending_lookup.reset();
  if (!event.result) {
    OW_LOG_WARN(kJobsLogTarget, "job lookup failed", {"error", event.result.error()});
    if (event.missing) {
      v.selected_handle.reset();
      v.selected_sub.reset();
      v.begin_detail_state(std::nullopt, std::nullopt);
      jobs_flash(state, fmt::format("Job {} not found", event.handle), FlashLevel::warning, context.clock.now);
    } else {
      jobs_flash(state, fmt::format("Could not load job {}: {}", event.handle, event.result.error()), FlashLevel::warning,
            context.clock.now);
    }
    return ExternalEventOutcome::redraw_if(true);
  }
  std::vector<JobRow> jobs = state.async_jobs;
  std::erase_if(jobs, [&](const JobRow& row) { return row.job.handle == event.result->handle; });
  jobs.push_back(JobRow{std::move(*event.result)});
  state.reconcile_async_jobs(std::move(jobs));
  if (context.runtime) jv::request_selected_job_detail(state, context.tasks());
  return ExternalEventOutcome::redraw_if(true);
}

ExternalEventOutcome handle_job_cancelled(ExternalEventContext& context, const TuiExternalEvent::JobCancelled& event) {
  AppState& state = context.state;
  if (event.error) {
    jobs_flash(state, "Kill failed: " + *event.error, FlashLevel::error, context.clock.now);
  } else {
    jobs_flash(state, "Killed job " + jv::job_label(event.handle, event.sub), FlashLevel::success, context.clock.now);
  }
  // The job list catches up with the stop.
  request_state_refresh(context, RefreshReason::background);
  return ExternalEventOutcome::redraw_if(true);
}

bool maybe_fetch_job_typeahead_rows(ExternalEventContext& context) {
  AppState& state = context.state;
  std::optional<std::string> wanted;
  if (state.typeahead_picker_state && state.typeahead_picker_state->kind == prompt_typeahead::parse::PromptTypeaheadKind::Jobs) {
    wanted = state.typeahead_picker_state->query;
  }
  if (wanted == state.job_picker_key) return false;
  state.job_picker_key = wanted;
  state.job_picker_rows.clear();
  // The candidate cache is keyed by the prompt's revision, which a reply does not move.
  ++state.typeahead_source_revision;
  if (!wanted || !context.runtime) return false;
  core::JobsWindowRequestV1 request;
  request.search = *wanted;
  jv::spawn_job_typeahead_rows(context.tasks(), *wanted, std::move(request));
  return true;
}

ExternalEventOutcome handle_job_typeahead_rows_loaded(AppState& state, TuiExternalEvent::JobTypeaheadRowsLoaded event) {
  const auto* open = state.typeahead_picker_state ? &*state.typeahead_picker_state : nullptr;
  if (state.job_picker_key != event.key || !open || open->query != event.key || !event.result) {
    return ExternalEventOutcome::redraw_if(true);
  }
  state.job_picker_rows.clear();
  for (core::JobSnapshot& snapshot : event.result->snapshots) state.job_picker_rows.push_back(JobRow{std::move(snapshot)});
  ++state.typeahead_source_revision;
  state.typeahead_picker_state.reset();
  state.prompt_typeahead = TypeaheadKind::None;
  state.recompute_prompt_typeahead();
  return ExternalEventOutcome::redraw_if(true);
}

}  // namespace ow::cli::tui
