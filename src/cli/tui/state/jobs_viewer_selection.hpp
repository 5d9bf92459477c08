// Which job the jobs viewer shows: the tree rows that can be selected, moving across rows and
// across windows of the daemon's job tree, selecting a job by handle from outside the viewer,
// folding, and what the copy key stages. They change only the viewer state and the open window
// and copy members of the application state; the job list is only read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cli/tui/state/app_state.hpp"

namespace ow::cli::tui::jobs_viewer {


struct VisibleJobRow {
  std::string handle;
  std::optional<std::string> parent;
  std::size_t job_index = 0;
  std::uint64_t depth = 0;
  bool has_children = false;
  bool is_last_child = false;
  friend bool operator==(const VisibleJobRow&, const VisibleJobRow&) = default;
};

struct SelectableRow {
  std::optional<std::uint32_t> sub;
  std::size_t job_index = 0;
  friend bool operator==(const SelectableRow&, const SelectableRow&) = default;
};

using SelectionKey = std::pair<std::string, std::optional<std::uint32_t>>;

std::optional<SelectionKey> selected_job_key(const AppState& state);
// The job with the handle in the job list, or none.
const JobRow* find_job(const AppState& state, std::string_view handle);
std::optional<std::size_t> find_job_index(std::span<const JobRow> jobs, std::string_view handle);

std::vector<VisibleJobRow> visible_tree_rows(std::span<const JobRow> jobs, bool active_only, std::string_view search,
                                             const std::set<std::string>& folded);
std::vector<SelectableRow> all_tree_rows(std::span<const JobRow> jobs);
std::optional<SelectableRow> find_selected_tree_row(std::span<const JobRow> jobs, const std::optional<SelectionKey>& key);

bool select_job_at(AppState& state, std::size_t index);
void select_adjacent_job(AppState& state, int step);
// Selects the job and opens the viewer on it; false (nothing changed) for an unknown handle.
bool select_jobs_mk2_target(AppState& state, const std::string& handle, std::optional<std::uint32_t> sub);
// The current job when it is still listed, else the first row; false when there is none.
bool select_initial_jobs_mk2_target(AppState& state);
std::optional<SelectableRow> normalize_jobs_mk2_selection(AppState& state);
bool selected_job_is_subagent(const AppState& state);
bool selected_job_supports_output(const AppState& state);
bool toggle_selected_job_fold(AppState& state, bool expand);
void stage_jobs_copy(AppState& state);

// A retained result as the detail pane shows and the copy key copies it.
std::string result_content_text(const core::ToolResultContent& content);
// Reserved or running.
bool job_can_stop(const core::JobStatus& status);
bool job_kind_has_output(const core::JobKind& kind);

}  // namespace ow::cli::tui::jobs_viewer
