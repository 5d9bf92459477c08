#include "cli/tui/link/jobs_viewer_requests.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "cli/tui/link/spawn_actions.hpp"

namespace ow::cli::tui::jobs_viewer {

namespace jobs_requests {

bool filter_flag(const core::JobsWindowRequestV1& request) { return request.filter == core::JobsWindowFilter::Active; }

std::uint64_t saturating_increment(std::uint64_t& counter) {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
  return counter;
}

rt::Task<void> jobs_window_task(client::ProductionDaemonTransport transport, TuiEventSender sender,
                                core::JobsWindowRequestV1 request, std::uint64_t sequence) {
  TuiExternalEvent::JobsWindowLoaded loaded{request, sequence, std::unexpected(std::string()), false};
  auto result = co_await transport.list_jobs_window(request);
  if (!result && result.error().is_missing_jobs_anchor()) {
    loaded.missing_anchor = true;
    core::JobsWindowRequestV1 without = request;
    without.anchor.reset();
    result = co_await transport.list_jobs_window(std::move(without));
  }
  if (result) {
    loaded.result = std::move(*result);
  } else {
    loaded.result = std::unexpected(result.error().display());
  }
  co_await deliver(std::move(sender), TuiExternalEvent(std::move(loaded)));
}

rt::Task<void> job_output_task(client::ProductionDaemonTransport transport, TuiEventSender sender, std::string handle,
                               std::optional<std::uint32_t> sub, core::JobOutputChannel channel, std::uint64_t offset,
                               std::uint64_t generation) {
  auto result = co_await transport.get_job_output(handle, channel, offset, kOutputPageBytes);
  TuiExternalEvent::JobOutputLoaded loaded{std::move(handle), sub, channel, generation, std::unexpected(std::string())};
  if (result) {
    loaded.result = std::move(*result);
  } else {
    loaded.result = std::unexpected(result.error().display());
  }
  co_await deliver(std::move(sender), TuiExternalEvent(std::move(loaded)));
}

rt::Task<void> job_result_task(client::ProductionDaemonTransport transport, TuiEventSender sender, std::string handle,
                               std::uint64_t generation) {
  auto result = co_await transport.get_job_result(handle);
  TuiExternalEvent::JobResultLoaded loaded{std::move(handle), generation, std::unexpected(std::string())};
  if (result) {
    loaded.result = std::move(*result);
  } else {
    loaded.result = std::unexpected(result.error().display());
  }
  co_await deliver(std::move(sender), TuiExternalEvent(std::move(loaded)));
}

rt::Task<void> subagent_history_task(client::ProductionDaemonTransport transport, TuiEventSender sender,
                                     std::string handle, std::uint64_t generation) {
  auto result = co_await transport.get_subagent_history_windowed(handle, std::nullopt, std::nullopt);
  TuiExternalEvent::SubagentHistoryLoaded loaded{std::move(handle), generation, std::unexpected(std::string())};
  if (result) {
    loaded.result = TuiExternalEvent::SubagentHistoryPage{std::move(result->messages), result->truncated};
  } else {
    loaded.result = std::unexpected(result.error().display());
  }
  co_await deliver(std::move(sender), TuiExternalEvent(std::move(loaded)));
}

rt::Task<void> job_lookup_task(client::ProductionDaemonTransport transport, TuiEventSender sender, std::string handle) {
  auto result = co_await transport.get_job(handle);
  TuiExternalEvent::JobDetailLoaded loaded{std::move(handle), std::unexpected(std::string()), false};
  if (result) {
    loaded.result = std::move(*result);
  } else {
    loaded.missing = result.error().is_missing_job();
    loaded.result = std::unexpected(result.error().display());
  }
  co_await deliver(std::move(sender), TuiExternalEvent(std::move(loaded)));
}

rt::Task<void> job_typeahead_task(client::ProductionDaemonTransport transport, TuiEventSender sender, std::string key,
                                  core::JobsWindowRequestV1 request) {
  auto result = co_await transport.list_jobs_window(std::move(request));
  TuiExternalEvent::JobTypeaheadRowsLoaded loaded{std::move(key), std::unexpected(std::string())};
  if (result) {
    loaded.result = std::move(*result);
  } else {
    loaded.result = std::unexpected(result.error().display());
  }
  co_await deliver(std::move(sender), TuiExternalEvent(std::move(loaded)));
}

rt::Task<void> job_cancel_task(client::ProductionDaemonTransport transport, TuiEventSender sender, std::string handle,
                               std::optional<std::uint32_t> sub) {
  auto result = co_await transport.cancel_job(handle);
  TuiExternalEvent::JobCancelled cancelled{std::move(handle), sub, std::nullopt};
  if (!result) cancelled.error = result.error().display();
  co_await deliver(std::move(sender), TuiExternalEvent(std::move(cancelled)));
}

}  // namespace jobs_requests
using namespace jobs_requests;

std::string job_label(std::string_view handle, std::optional<std::uint32_t> sub) {
  if (!sub) return std::string(handle);
  const std::uint64_t shown = *sub == std::numeric_limits<std::uint32_t>::max() ? *sub : std::uint64_t{*sub} + 1;
  return fmt::format("{}:{}", handle, shown);
}

void spawn_jobs_window(TaskHandles tasks, core::JobsWindowRequestV1 request, std::uint64_t sequence) {
  tasks.runtime.spawn(jobs_window_task(tasks.transport, tasks.sender, std::move(request), sequence), "tui-jobs-window");
}

void spawn_job_output(TaskHandles tasks, std::string handle, std::optional<std::uint32_t> sub,
                      core::JobOutputChannel channel, std::uint64_t offset, std::uint64_t generation) {
  tasks.runtime.spawn(job_output_task(tasks.transport, tasks.sender, std::move(handle), sub, channel, offset, generation),
                      "tui-job-output");
}

void spawn_job_result(TaskHandles tasks, std::string handle, std::uint64_t generation) {
  tasks.runtime.spawn(job_result_task(tasks.transport, tasks.sender, std::move(handle), generation), "tui-job-result");
}

void spawn_subagent_history(TaskHandles tasks, std::string handle, std::uint64_t generation) {
  tasks.runtime.spawn(subagent_history_task(tasks.transport, tasks.sender, std::move(handle), generation),
                      "tui-subagent-history");
}

void spawn_job_lookup(TaskHandles tasks, std::string handle) {
  tasks.runtime.spawn(job_lookup_task(tasks.transport, tasks.sender, std::move(handle)), "tui-job-lookup");
}

void spawn_job_typeahead_rows(TaskHandles tasks, std::string key, core::JobsWindowRequestV1 request) {
  tasks.runtime.spawn(job_typeahead_task(tasks.transport, tasks.sender, std::move(key), std::move(request)),
                      "tui-job-typeahead");
}

void spawn_job_cancel(TaskHandles tasks, std::string handle, std::optional<std::uint32_t> sub) {
  tasks.runtime.spawn(job_cancel_task(tasks.transport, tasks.sender, std::move(handle), sub), "tui-job-cancel");
}

void request_jobs_window(AppState& state, TaskHandles tasks) {
  JobsViewerMk2State& v = state.jobs_viewer;
  core::JobsWindowRequestV1& request = v.window_request;
  if (v.search_text != request.search || v.active_only != filter_flag(request)) {
    request.offset = 0;
    request.anchor.reset();
  }
  std::vector<std::string> folded = v.sorted_folded();
  if (folded != request.folded) {
    request.offset = 0;
    request.anchor.reset();
  }
  request.folded = std::move(folded);
  request.filter = v.active_only ? core::JobsWindowFilter::Active : core::JobsWindowFilter::All;
  request.search = v.search_text;
  saturating_increment(v.window_sequence);
  v.window_stale = false;
  spawn_jobs_window(tasks, request, v.window_sequence);
}

bool tick_selected_job_detail(AppState& state, TaskHandles tasks, rt::Instant now) {
  if (state.floating_window != FloatingWindow::JobsViewer) return false;
  JobsViewerMk2State& v = state.jobs_viewer;
  const core::JobsWindowRequestV1& request = v.window_request;
  const bool due = v.window_stale || v.sorted_folded() != request.folded || v.search_text != request.search ||
                   v.active_only != filter_flag(request);
  if (due) request_jobs_window(state, tasks);
  if (v.selection_changed) {
    v.selection_changed = false;
    if (v.selected_handle) {
      const std::string handle = *v.selected_handle;
      if (find_job(state, handle)) {
        request_selected_job_detail(state, tasks);
      } else {
        open_jobs_mk2_for_handle(state, handle, tasks);
      }
      return true;
    }
  }
  if (v.selected_handle && !v.selected_sub && !v.history_loading && selected_job_is_subagent(state)) {
    const JobRow* row = find_job(state, *v.selected_handle);
    const auto view = row ? state.subagent_views.find(row->job.handle) : state.subagent_views.end();
    if (view != state.subagent_views.end() && view->second.history_refetch_due) {
      request_selected_job_detail(state, tasks);
      return true;
    }
  }
  if (!v.selected_handle || v.selected_sub || !v.following) return false;
  const JobRow* row = find_job(state, *v.selected_handle);
  if (!row || !job_kind_has_output(row->job.kind)) return false;
  const std::uint64_t total = v.output_page ? v.output_page->total : 0;
  const std::optional<JobOutputRequest> next =
      job_can_stop(row->job.status) ? v.follow_tick_request(now, total) : v.terminal_final_follow_request(total);
  if (!next) return false;
  v.output_error.reset();
  spawn_job_output(tasks, row->job.handle, std::nullopt, next->channel, next->offset, next->generation);
  return true;
}

void request_selected_job_detail(AppState& state, TaskHandles tasks) {
  JobsViewerMk2State& v = state.jobs_viewer;
  if (!v.selected_handle) return;
  const JobRow* row = find_job(state, *v.selected_handle);
  if (!row) return;
  v.selection_changed = false;
  if (v.selected_sub) return;
  const std::string handle = row->job.handle;
  const auto kind = row->job.kind.known();
  if (kind == core::KnownJobKind::ToolFlow) {
    v.begin_detail_state(handle, std::nullopt);
    v.result.reset();
    v.result_error.reset();
    const std::uint64_t generation = v.begin_result_request(handle);
    spawn_job_result(tasks, handle, generation);
  } else if (kind == core::KnownJobKind::Subagent) {
    const bool same = v.begin_detail_state(handle, std::nullopt);
    // A conversation shown streams on: its page is asked for once per selection, and again
    // only when the stream and the page may disagree (or the last ask failed).
    const auto view = state.subagent_views.find(handle);
    if (same && v.history_loading) return;
    if (same && view != state.subagent_views.end() && view->second.pages_loaded > 0 &&
        !view->second.history_refetch_due && !v.history_error) {
      return;
    }
    if (view != state.subagent_views.end()) view->second.history_refetch_due = false;
    const std::uint64_t generation = v.begin_history_request(handle);
    spawn_subagent_history(tasks, handle, generation);
  } else if (kind == core::KnownJobKind::Shell || kind == core::KnownJobKind::Service) {
    request_selected_job_output(state, tasks);
  }
}

void request_selected_job_output(AppState& state, TaskHandles tasks) {
  JobsViewerMk2State& v = state.jobs_viewer;
  if (!v.selected_handle) return;
  const JobRow* row = find_job(state, *v.selected_handle);
  if (!row || v.selected_sub || !job_kind_has_output(row->job.kind)) {
    v.output_page.reset();
    v.output_error.reset();
    return;
  }
  const std::string handle = row->job.handle;
  v.begin_detail_state(handle, std::nullopt);
  const std::uint64_t generation = saturating_increment(v.output_generation);
  const JobOutputRequest request{generation, v.output_offset, v.output_channel};
  v.latest_output_request = request;
  v.in_flight_output_request = request;
  v.output_error.reset();
  spawn_job_output(tasks, handle, std::nullopt, request.channel, request.offset, generation);
}

void open_jobs_mk2_for_handle(AppState& state, const std::string& handle, TaskHandles tasks) {
  if (select_jobs_mk2_target(state, handle, std::nullopt)) {
    request_selected_job_detail(state, tasks);
    return;
  }
  state.jobs_viewer.selected_handle = handle;
  state.open_floating_window(FloatingWindow::JobsViewer);
  state.jobs_viewer.pending_lookup = handle;
  spawn_job_lookup(tasks, handle);
}

}  // namespace ow::cli::tui::jobs_viewer
