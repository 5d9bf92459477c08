#include "cli/tui/state/jobs_viewer_selection.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>

namespace ow::cli::tui::jobs_viewer {

namespace jobs_selection {

std::uint16_t clamp_u16(std::uint64_t v) { return static_cast<std::uint16_t>(std::min<std::uint64_t>(v, 65535)); }

bool is_known(const core::JobKind& kind, core::KnownJobKind k) { return kind.known() == k; }

}  // namespace jobs_selection
using namespace jobs_selection;

bool job_can_stop(const core::JobStatus& status) {
  return std::holds_alternative<core::JobStatus::Reserved>(status.v) ||
         std::holds_alternative<core::JobStatus::Running>(status.v);
}

bool job_kind_has_output(const core::JobKind& kind) {
  return is_known(kind, core::KnownJobKind::Shell) || is_known(kind, core::KnownJobKind::Service);
}

std::optional<SelectionKey> selected_job_key(const AppState& state) {
  if (!state.jobs_viewer.selected_handle) return std::nullopt;
  return SelectionKey{*state.jobs_viewer.selected_handle, state.jobs_viewer.selected_sub};
}

std::optional<std::size_t> find_job_index(std::span<const JobRow> jobs, std::string_view handle) {
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (jobs[i].job.handle == handle) return i;
  }
  return std::nullopt;
}

const JobRow* find_job(const AppState& state, std::string_view handle) {
  const auto i = find_job_index(state.async_jobs, handle);
  return i ? &state.async_jobs[*i] : nullptr;
}

std::vector<VisibleJobRow> visible_tree_rows(std::span<const JobRow> jobs, bool active_only, std::string_view search,
                                             const std::set<std::string>& folded) {
  std::vector<core::JobSummaryV1> summaries;
  summaries.reserve(jobs.size());
  std::map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    summaries.push_back(core::JobSummaryV1::from_snapshot(jobs[i].job));
    index.emplace(jobs[i].job.handle, i);
  }
  const core::HandleSet folds(folded.begin(), folded.end());
  std::vector<VisibleJobRow> out;
  for (core::JobsTreeRowV1& row : core::visible_rows(summaries, folds, active_only, search)) {
    const auto at = index.find(row.summary.handle);
    if (at == index.end()) continue;
    VisibleJobRow v;
    v.handle = std::move(row.summary.handle);
    if (row.summary.parent) v.parent = row.summary.parent->handle();
    v.job_index = at->second;
    v.depth = row.depth;
    v.has_children = row.has_children;
    v.is_last_child = row.is_last_child;
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<SelectableRow> all_tree_rows(std::span<const JobRow> jobs) {
  std::vector<SelectableRow> out;
  for (const VisibleJobRow& row : visible_tree_rows(jobs, false, {}, {})) out.push_back({std::nullopt, row.job_index});
  return out;
}

std::optional<SelectableRow> find_selected_tree_row(std::span<const JobRow> jobs, const std::optional<SelectionKey>& key) {
  if (!key) return std::nullopt;
  for (const SelectableRow& row : all_tree_rows(jobs)) {
    if (row.job_index < jobs.size() && jobs[row.job_index].job.handle == key->first && row.sub == key->second) return row;
  }
  return std::nullopt;
}

bool select_job_at(AppState& state, std::size_t index) {
  if (index >= state.async_jobs.size()) return false;
  JobsViewerMk2State& v = state.jobs_viewer;
  v.selected_handle = state.async_jobs[index].job.handle;
  v.selected_sub.reset();
  v.begin_detail_state(v.selected_handle, std::nullopt);
  v.selection_changed = true;
  return true;
}

void select_adjacent_job(AppState& state, int step) {
  JobsViewerMk2State& v = state.jobs_viewer;
  if (!v.window) {
    const std::vector<VisibleJobRow> rows = visible_tree_rows(state.async_jobs, v.active_only, v.search_text, v.folded);
    if (rows.empty()) {
      v.selected_handle.reset();
      v.selected_sub.reset();
      v.begin_detail_state(std::nullopt, std::nullopt);
      return;
    }
    std::size_t position = 0;
    if (v.selected_handle && !v.selected_sub) {
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].job_index < state.async_jobs.size() && rows[i].handle == *v.selected_handle) {
          position = i;
          break;
        }
      }
    }
    std::size_t next = step < 0 ? (position == 0 ? 0 : position - 1) : position + 1;
    next = std::min(next, rows.size() - 1);
    select_job_at(state, rows[next].job_index);
    return;
  }
  const core::JobsWindowResponseV1& window = *v.window;
  const std::vector<core::JobsTreeRowV1>& rows = window.rows;
  std::optional<std::size_t> found;
  if (v.selected_handle) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].summary.handle == *v.selected_handle) {
        found = i;
        break;
      }
    }
  }
  if (step > 0) {
    const bool at_end = (rows.empty() && !found) || (found && *found + 1 == rows.size());
    if (at_end) {
      const std::uint64_t next = window.start + rows.size();
      if (next < window.total) {
        v.window_request.offset = next;
        v.window_request.anchor.reset();
        v.window_stale = true;
        v.select_after_load = SelectAfterLoad::first;
      }
      return;
    }
  } else if (found && *found == 0 && window.start > 0) {
    const std::uint64_t limit = v.window_request.limit;
    v.window_request.offset = window.start < limit ? 0 : window.start - limit;
    v.window_request.anchor.reset();
    v.window_stale = true;
    v.select_after_load = SelectAfterLoad::last;
    return;
  }
  if (rows.empty()) return;
  std::size_t position = 0;
  if (found) {
    position = step < 0 ? (*found == 0 ? 0 : *found - 1) : *found + 1;
    position = std::min(position, rows.size() - 1);
  }
  if (position < v.list_scroll) {
    v.list_scroll = clamp_u16(position);
  } else if (v.list_viewport_rows != 0 && position >= v.list_scroll + v.list_viewport_rows) {
    v.list_scroll = clamp_u16(position - v.list_viewport_rows + 1);
  }
  if (const auto index = find_job_index(state.async_jobs, rows[position].summary.handle)) select_job_at(state, *index);
}

bool select_jobs_mk2_target(AppState& state, const std::string& handle, std::optional<std::uint32_t> sub) {
  if (!find_job(state, handle)) return false;
  JobsViewerMk2State& v = state.jobs_viewer;
  v.selected_handle = handle;
  v.selected_sub = sub;
  v.begin_detail_state(handle, sub);
  normalize_jobs_mk2_selection(state);
  state.open_floating_window(FloatingWindow::JobsViewer);
  return true;
}

bool select_initial_jobs_mk2_target(AppState& state) {
  JobsViewerMk2State& v = state.jobs_viewer;
  if (v.selected_handle && find_job(state, *v.selected_handle)) {
    const std::string handle = *v.selected_handle;
    return select_jobs_mk2_target(state, handle, std::nullopt);
  }
  const std::vector<SelectableRow> rows = all_tree_rows(state.async_jobs);
  if (rows.empty()) {
    v.selected_handle.reset();
    return false;
  }
  const std::string handle = state.async_jobs[rows.front().job_index].job.handle;
  return select_jobs_mk2_target(state, handle, std::nullopt);
}

std::optional<SelectableRow> normalize_jobs_mk2_selection(AppState& state) {
  const std::optional<SelectableRow> row = find_selected_tree_row(state.async_jobs, selected_job_key(state));
  if (!row || row->job_index >= state.async_jobs.size()) return std::nullopt;
  JobsViewerMk2State& v = state.jobs_viewer;
  v.selected_handle = state.async_jobs[row->job_index].job.handle;
  v.selected_sub = row->sub;
  v.begin_detail_state(v.selected_handle, row->sub);
  return row;
}

bool selected_job_is_subagent(const AppState& state) {
  const JobsViewerMk2State& v = state.jobs_viewer;
  const JobRow* job = v.selected_handle ? find_job(state, *v.selected_handle) : nullptr;
  return job && is_known(job->job.kind, core::KnownJobKind::Subagent);
}

bool selected_job_supports_output(const AppState& state) {
  const JobsViewerMk2State& v = state.jobs_viewer;
  if (v.selected_sub) return false;
  const JobRow* job = v.selected_handle ? find_job(state, *v.selected_handle) : nullptr;
  return job && job_kind_has_output(job->job.kind);
}

bool toggle_selected_job_fold(AppState& state, bool expand) {
  JobsViewerMk2State& v = state.jobs_viewer;
  if (!v.selected_handle || v.selected_sub) return false;
  const std::string& handle = *v.selected_handle;
  std::optional<bool> has_children;
  if (v.window) {
    for (const core::JobsTreeRowV1& row : v.window->rows) {
      if (row.summary.handle == handle) {
        has_children = row.has_children;
        break;
      }
    }
  }
  if (!has_children) {
    has_children = false;
    for (const VisibleJobRow& row : visible_tree_rows(state.async_jobs, false, {}, {})) {
      if (row.handle == handle) {
        has_children = row.has_children;
        break;
      }
    }
  }
  if (!*has_children) return false;
  if (expand) return v.folded.erase(handle) > 0;
  return v.folded.insert(handle).second;
}

std::string result_content_text(const core::ToolResultContent& content) {
  if (const auto* text = std::get_if<std::string>(&content.value)) return *text;
  if (const auto* blocks = std::get_if<std::vector<core::ContentBlock>>(&content.value)) {
    std::string out;
    bool first = true;
    for (const core::ContentBlock& block : *blocks) {
      const auto* text = std::get_if<core::ContentBlock::Text>(&block.value);
      if (!text) continue;
      if (!first) out += '\n';
      out += text->text;
      first = false;
    }
    return out;
  }
  const auto& image = std::get<core::ToolResultContent::Image>(content.value);
  if (!image.text_fallback.empty()) return image.text_fallback;
  return fmt::format("image result ({}, {} bytes)", image.media_type, image.data.data.size());
}

void stage_jobs_copy(AppState& state) {
  JobsViewerMk2State& v = state.jobs_viewer;
  if (!v.selected_handle) return;
  const JobRow* row = find_job(state, *v.selected_handle);
  if (!row) return;
  const core::JobSnapshot& job = row->job;
  std::string text;
  if (!v.selected_sub && !v.detail_focused) {
    text = job.handle;
  } else if (!v.selected_sub) {
    const auto kind = job.kind.known();
    const bool matching = v.detail_matches(job.handle, std::nullopt);
    if (kind == core::KnownJobKind::Shell && matching) {
      if (v.output_page && !v.output_page->content.empty()) {
        text = v.output_page->content;
      } else {
        for (const core::JobOutputChannelSnapshot& channel : job.output_channels) {
          if (channel.path) {
            text = *channel.path;
            break;
          }
        }
      }
    } else if (kind == core::KnownJobKind::ToolFlow && matching && v.result) {
      text = result_content_text(v.result->content);
    } else if (kind == core::KnownJobKind::Service && job.copy_url) {
      text = *job.copy_url;
    }
  }
  if (text.empty()) return;
  state.staged_copy_jobs_text = std::move(text);
}

}  // namespace ow::cli::tui::jobs_viewer
