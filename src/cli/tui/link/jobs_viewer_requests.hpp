// The jobs viewer's daemon requests: a window of the job tree, a page of a job's output, a
// job's retained result, a sub-agent's history, a job looked up by handle and a job's stop.
// Each runs as one task that owns copies of what it needs and sends one answer back on the
// render loop's channel; the handlers take an answer only while it still belongs to what the
// viewer shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/tui/link/state_refresh.hpp"
#include "cli/tui/state/jobs_viewer_selection.hpp"

namespace ow::cli::tui::jobs_viewer {

// The query the window request sends: the state's search, filter and sorted folds; a change
// of any of them starts again at offset 0 without anchor.
void request_jobs_window(AppState& state, TaskHandles tasks);
// Called on every animation tick; does nothing unless the viewer is open. True when a request
// was started or the detail of a new selection was asked for.
bool tick_selected_job_detail(AppState& state, TaskHandles tasks, rt::Instant now);
// The detail request that fits the selected job: its result, its output, or nothing.
void request_selected_job_detail(AppState& state, TaskHandles tasks);
// An output page at `output_offset` on the shown channel.
void request_selected_job_output(AppState& state, TaskHandles tasks);
// Opens the viewer on the handle, looking the job up when the job list does not have it.
void open_jobs_mk2_for_handle(AppState& state, const std::string& handle, TaskHandles tasks);

void spawn_jobs_window(TaskHandles tasks, core::JobsWindowRequestV1 request, std::uint64_t sequence);
void spawn_job_output(TaskHandles tasks, std::string handle, std::optional<std::uint32_t> sub,
                      core::JobOutputChannel channel, std::uint64_t offset, std::uint64_t generation);
void spawn_job_result(TaskHandles tasks, std::string handle, std::uint64_t generation);
// The whole history of a sub-agent, answered by SubagentHistoryLoaded.
void spawn_subagent_history(TaskHandles tasks, std::string handle, std::uint64_t generation);
void spawn_job_lookup(TaskHandles tasks, std::string handle);
// The job typeahead's rows for `key`, answered by JobTypeaheadRowsLoaded.
void spawn_job_typeahead_rows(TaskHandles tasks, std::string key, core::JobsWindowRequestV1 request);
void spawn_job_cancel(TaskHandles tasks, std::string handle, std::optional<std::uint32_t> sub);

// "handle" or, with a sub-row index i, "handle:{i + 1}".
std::string job_label(std::string_view handle, std::optional<std::uint32_t> sub);

}  // namespace ow::cli::tui::jobs_viewer
