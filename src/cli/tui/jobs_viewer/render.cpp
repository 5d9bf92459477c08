#include "cli/tui/jobs_viewer/render.hpp"

#include <algorithm>
#include <functional>
#include <unordered_map>

#include <fmt/format.h>

#include "cli/tui/command_help/key_vocabulary.hpp"
#include "cli/tui/popup_chrome/popup_chrome.hpp"
#include "cli/tui/popup_chrome/scroll.hpp"
#include "cli/tui/popups/dialog.hpp"
#include "cli/tui/sidebar/job_status_line.hpp"
#include "cli/tui/state/jobs_viewer_selection.hpp"
#include "tui_kit/unicode/width.hpp"
#include "tui_text/sanitize.hpp"
#include "tui_text/wrap/wrap.hpp"

namespace ow::cli::tui::jobs_viewer {

namespace tk = ::ow::tui;
using tui_theme::ThemeToken;

namespace jobs_render {

std::uint16_t sat_u16(std::uint64_t v) { return static_cast<std::uint16_t>(std::min<std::uint64_t>(v, 65535)); }

tk::Line plain(std::string text, const tk::Style& style) { return tk::Line{{tk::Span{std::move(text), style}}, {}, std::nullopt}; }

// The row of the list: a job of the job list with its place in the tree.
struct ListRow {
  std::size_t job_index = 0;
  std::uint64_t depth = 0;
  bool is_last_child = false;
};

std::vector<ListRow> list_rows(const AppState& state) {
  const JobsViewerMk2State& v = state.jobs_viewer;
  std::vector<ListRow> rows;
  if (v.window) {
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(state.async_jobs.size());
    for (std::size_t i = 0; i < state.async_jobs.size(); ++i) index.emplace(state.async_jobs[i].job.handle, i);
    rows.reserve(v.window->rows.size());
    for (const core::JobsTreeRowV1& row : v.window->rows) {
      const auto at = index.find(row.summary.handle);
      if (at != index.end()) rows.push_back({at->second, row.depth, row.is_last_child});
    }
    return rows;
  }
  for (const VisibleJobRow& row : visible_tree_rows(state.async_jobs, v.active_only, v.search_text, v.folded)) {
    rows.push_back({row.job_index, row.depth, row.is_last_child});
  }
  return rows;
}

std::vector<std::string> hint_keys(std::string_view command, std::string_view fallback, const ViewerSettings& settings) {
  static const config::TuiKeyboardConfig kDefaults{};
  const config::TuiKeyboardConfig& keyboard = settings.keyboard ? *settings.keyboard : kDefaults;
  return {command_help::chord_display_label(command_help::first_key_label_for_command(command, keyboard, fallback))};
}

KeyHint hint(std::string_view command, std::string_view fallback, std::string label, const ViewerSettings& settings) {
  return KeyHint{hint_keys(command, fallback, settings), std::move(label), false};
}

KeyHint page_hint(std::string label, const ViewerSettings& settings) {
  std::vector<std::string> keys = hint_keys("jobs-page-up", "PageUp", settings);
  keys.push_back(hint_keys("jobs-page-down", "PageDown", settings).front());
  return KeyHint{std::move(keys), std::move(label), false};
}

struct SelectedFacts {
  const core::JobSnapshot* job = nullptr;
  bool subagent = false;
  bool conversation = false;  // a sub-agent whose history arrived
  bool output_pane = false;
  bool can_stop = false;
};

std::vector<KeyHint> footer_hints(const JobsViewerMk2State& v, const SelectedFacts& f, bool narrow,
                                  const ViewerSettings& s) {
  std::vector<KeyHint> hints;
  if (v.detail_focused) {
    hints.push_back(hint("jobs-close", "Esc", "Back", s));
    hints.push_back(hint("jobs-tab", "Tab", "Tree", s));
    if (f.subagent && f.conversation) {
      hints.push_back(page_hint("Cards", s));
      hints.push_back(hint("jobs-card", "Right", "Fold", s));
      hints.push_back(hint("jobs-header", "h", "Header", s));
    } else if (f.output_pane) {
      hints.push_back(hint("jobs-channel", "Space", "Channel", s));
      hints.push_back(page_hint("Page", s));
    }
    hints.push_back(hint("jobs-copy", "Y", "Copy", s));
    return hints;
  }
  hints.push_back(hint("jobs-close", "Esc", "Close", s));
  if (f.can_stop) {
    const bool service_not_running = f.job && f.job->kind.known() == core::KnownJobKind::Service &&
                                     !(f.job->service_state &&
                                       std::holds_alternative<core::ServiceState::Running>(f.job->service_state->v));
    hints.push_back(hint("jobs-stop", "c", service_not_running ? "Close" : "Stop", s));
  }
  if (narrow || (f.subagent && f.conversation)) hints.push_back(hint("jobs-tab", "Tab", "Detail", s));
  if (f.subagent) {
    if (!narrow) hints.push_back(hint("jobs-fold", "Left", "Fold", s));
    hints.push_back(hint("jobs-search", "/", "Search", s));
    return hints;
  }
  if (f.output_pane) {
    hints.push_back(hint("jobs-channel", "Space", "Channel", s));
    hints.push_back(page_hint("Page", s));
    hints.push_back(hint("jobs-copy", "Y", "Copy", s));
    return hints;
  }
  if (!narrow) hints.push_back(hint("jobs-fold", "Left", "Fold", s));
  hints.push_back(hint("jobs-search", "/", "Search", s));
  hints.push_back(hint("jobs-copy", "Y", "Copy", s));
  return hints;
}

void render_overview(const AppState& state, tk::Rect area, tk::Buffer& buffer, const tui_theme::Theme& theme) {
  std::uint64_t total = 0, live = 0, terminal = 0;
  if (const auto& window = state.jobs_viewer.window) {
    live = window->status_counts.active;
    terminal = window->status_counts.completed + window->status_counts.failed + window->status_counts.cancelled;
    total = live + terminal;
  } else {
    total = state.async_jobs.size();
    live = static_cast<std::uint64_t>(std::count_if(state.async_jobs.begin(), state.async_jobs.end(),
                                                    [](const JobRow& r) { return !r.job.status.is_terminal(); }));
    terminal = total - live;
  }
  const tk::Style muted = theme.to_style(ThemeToken::muted);
  const std::string lines[] = {"Session overview", fmt::format("jobs: {}", total), fmt::format("live: {}", live),
                               fmt::format("terminal: {}", terminal), "", "Select a job for details"};
  std::uint16_t y = area.y;
  for (const std::string& line : lines) {
    if (y >= area.bottom()) break;
    buffer.set_line(area.x, y++, plain(line, muted), area.width);
  }
}

void render_list(AppState& state, const std::vector<ListRow>& rows, tk::Rect area, tk::Buffer& buffer,
                 const tui_theme::Theme& theme) {
  JobsViewerMk2State& v = state.jobs_viewer;
  const bool search_line = v.search_active || !v.search_text.empty();
  const std::uint64_t extra = search_line ? 1 : 0;
  const std::uint64_t viewport = area.height > extra ? area.height - extra : 0;
  v.list_viewport_rows = viewport;
  const std::uint64_t lines_total = rows.size() + extra;
  std::uint64_t scroll = std::min<std::uint64_t>(v.list_scroll, lines_total > viewport ? lines_total - viewport : 0);
  if (!v.window && v.selected_handle) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (state.async_jobs[rows[i].job_index].job.handle != *v.selected_handle) continue;
      const std::uint64_t p = i + extra;
      if (p < scroll) {
        scroll = p;
      } else if (viewport != 0 && p >= scroll + viewport) {
        scroll = p - viewport + 1;
      }
      break;
    }
  }
  v.list_scroll = sat_u16(scroll);

  const bool scrolls = lines_total > area.height;
  const std::uint16_t row_width = scrolls && area.width > 0 ? area.width - 1 : area.width;
  const std::uint16_t label_width = area.width > 3 ? area.width - 3 : 0;
  std::vector<JobsViewerRowEntry> entries;
  entries.reserve(rows.size());
  JobsViewerRowInput row_input{{}, 0, false, label_width, &theme, state.job_spinner_phase, state.animations_enabled};
  for (const ListRow& row : rows) {
    const core::JobSnapshot* job = row.job_index < state.async_jobs.size() ? &state.async_jobs[row.job_index].job : nullptr;
    if (job && !row_input.selection_active && v.selected_handle && *v.selected_handle == job->handle && !v.selected_sub) {
      row_input.selected = entries.size();
      row_input.selection_active = true;
    }
    entries.push_back({job, row.depth, row.is_last_child});
  }
  row_input.entries = entries;
  for (std::uint16_t y = 0; y < area.height; ++y) {
    const std::uint64_t line = scroll + y;
    if (line >= lines_total) break;
    const auto row_y = static_cast<std::uint16_t>(area.y + y);
    if (line < extra) {
      tk::Line search{{tk::Span{"search: ", theme.to_style(ThemeToken::muted)},
                       tk::Span{tui_text::sanitize(v.search_text), theme.to_style(ThemeToken::body)}},
                      {},
                      std::nullopt};
      buffer.set_line(area.x, row_y, search, area.width);
      continue;
    }
    const ListRow& row = rows[line - extra];
    const std::optional<tk::Line> text = jobs_viewer_row(line - extra, row_input);
    if (!text) continue;
    buffer.set_line(area.x, row_y, *text, area.width);
    state.viewport.hit_map.push_region(tk::Rect{area.x, row_y, row_width, 1},
                                       HitTarget{HitTargetKind::JobsRow, static_cast<std::uint32_t>(row.job_index)});
  }
  const std::uint64_t bar_total = (v.window ? v.window->total : rows.size()) + extra;
  const std::uint64_t position = (v.window ? v.window->start : 0) + scroll;
  render_scrollbar(area, bar_total, position, viewport, buffer, theme);
  if (bar_total > viewport && area.width > 0) {
    state.viewport.hit_map.push_region(
        tk::Rect{static_cast<std::uint16_t>(area.right() - 1), area.y, 1, area.height},
        HitTarget{HitTargetKind::JobsListScrollbar, static_cast<std::uint32_t>(std::min<std::uint64_t>(bar_total, UINT32_MAX))});
  }
}

void render_detail(AppState& state, const SelectedFacts& facts, tk::Rect area, tk::Buffer& buffer,
                   const tui_theme::Theme& theme, base::Timestamp now, LayoutFlags flags) {
  if (area.is_empty()) return;
  if (!facts.job) {
    render_overview(state, area, buffer, theme);
    return;
  }
  // A copy: drawing may change the job list's owner state.
  const core::JobSnapshot job = *facts.job;
  if (facts.subagent) {
    render_subagent_detail(state, job, area, buffer, theme, now, flags);
  } else {
    render_job_detail(state, job, state.jobs_viewer.selected_sub, area, buffer, theme, now);
  }
}

void render_stop_confirmation(const AppState& state, tk::Rect area, tk::Buffer& buffer, const tui_theme::Theme& theme) {
  const JobsViewerMk2State& v = state.jobs_viewer;
  if (!v.stop_target) return;
  DialogState dialog;
  dialog.title = "Confirm stop";
  dialog.body.push_back(plain(fmt::format("Stop job {}?", tui_text::sanitize(*v.stop_target)), theme.to_style(ThemeToken::body)));
  const auto children = std::count_if(state.async_jobs.begin(), state.async_jobs.end(), [&](const JobRow& r) {
    return r.job.parent && r.job.parent->handle() == *v.stop_target && r.job.kind.known() == core::KnownJobKind::Shell &&
           !r.job.status.is_terminal();
  });
  if (children > 0) {
    dialog.body.push_back(plain(fmt::format("{} child shell {} will also be stopped", children, children == 1 ? "job" : "jobs"),
                                theme.to_style(ThemeToken::body)));
  }
  dialog.choices = {DialogChoice{"Stop", "Stop this job", true}, DialogChoice{"Cancel", "Keep the job running", false}};
  dialog.selected = v.stop_focus != 0 ? 1 : 0;
  render_dialog(dialog, area, buffer, theme, ThemeToken::warning);
}

}  // namespace jobs_render
using namespace jobs_render;

std::optional<tk::Line> jobs_viewer_row(std::size_t index, const JobsViewerRowInput& input) {
  if (index >= input.entries.size() || input.theme == nullptr) return std::nullopt;
  const JobsViewerRowEntry& row = input.entries[index];
  if (row.job == nullptr) return std::nullopt;
  const core::JobSnapshot& job = *row.job;
  const bool selected = input.selection_active && input.selected == index;
  std::string tree;
  if (row.depth > 0) {
    for (std::uint64_t d = 1; d < row.depth; ++d) tree += "  ";
    tree += row.is_last_child ? "└ " : "├ ";
  }
  std::string label = job.handle;
  if (job.kind.known() == core::KnownJobKind::Subagent && std::holds_alternative<core::JobStatus::Running>(job.status.v) &&
      job.current_tool) {
    label = fmt::format("{} · {}", job.handle, job.current_tool->tool_name);
  }
  JobLineInput line = job_line_input(job);
  line.title = label;
  return render_job_status_line(line, input.width, selected ? "> " : "  ", tree, *input.theme, input.tick, input.animate);
}

std::uint16_t list_pane_width(std::uint16_t inner_width, std::uint64_t max_depth) {
  const std::uint64_t available = inner_width > 24 ? inner_width - 24 : 1;
  const std::uint64_t wanted = max_depth >= 32768 ? available : std::min<std::uint64_t>(available, 44 + 2 * max_depth);
  const std::uint64_t inner = wanted >= 2 ? wanted - 2 : 0;
  return sat_u16(std::max<std::uint64_t>(20, inner));
}

void render_jobs_viewer(AppState& state, tk::Rect area, tk::Buffer& buffer, const tui_theme::Theme& theme,
                        const ViewerSettings& settings) {
  render_jobs_viewer(state, area, buffer, theme, settings, base::now_utc());
}

void render_jobs_viewer(AppState& state, tk::Rect area, tk::Buffer& buffer, const tui_theme::Theme& theme,
                        const ViewerSettings& settings, base::Timestamp now) {
  JobsViewerMk2State& v = state.jobs_viewer;
  clear_rect(buffer, area, theme.to_style(ThemeToken::floating_window_background));
  v.begin_detail_state(v.selected_handle, v.selected_sub);

  const std::vector<ListRow> rows = list_rows(state);
  SelectedFacts facts;
  if (v.selected_handle && !v.selected_sub) {
    if (const auto index = find_job_index(state.async_jobs, *v.selected_handle)) {
      facts.job = &state.async_jobs[*index].job;
      const auto kind = facts.job->kind.known();
      facts.subagent = kind == core::KnownJobKind::Subagent;
      facts.conversation = facts.subagent && state.subagent_views.contains(facts.job->handle);
      facts.output_pane = job_kind_has_output(facts.job->kind);
      facts.can_stop = job_can_stop(facts.job->status);
    }
  }
  v.narrow = area.width < settings.collapse_threshold;
  const tk::Line footer = key_hint_line(footer_hints(v, facts, v.narrow, settings), area.width, 0, theme);
  titled_block_with_footer("Async Jobs", theme, footer).render(area, buffer);
  const tk::Rect inner = area.inner(tk::Margin{1, 1});
  if (!inner.is_empty()) {
    if (v.narrow) {
      const tk::Style selected = theme.to_style(ThemeToken::selected), muted = theme.to_style(ThemeToken::muted);
      const tk::Line tabs{{tk::Span{" Tree ", v.detail_focused ? muted : selected}, tk::Span{"│", muted},
                           tk::Span{" Detail ", v.detail_focused ? selected : muted}},
                          {},
                          std::nullopt};
      buffer.set_line(inner.x, inner.y, tabs, inner.width);
      const tk::Rect body{inner.x, static_cast<std::uint16_t>(inner.y + 1), inner.width,
                          static_cast<std::uint16_t>(inner.height - 1)};
      if (!body.is_empty()) {
        if (v.detail_focused) {
          render_detail(state, facts, body, buffer, theme, now, settings.conversation_flags);
        } else {
          render_list(state, rows, body, buffer, theme);
        }
      }
    } else {
      std::uint64_t depth = 0;
      for (const ListRow& row : rows) depth = std::max(depth, row.depth);
      std::uint16_t list_width = list_pane_width(inner.width, depth);
      list_width = std::min<std::uint16_t>(list_width, inner.width > 10 ? inner.width - 10 : 0);
      const tk::Rect list_area{inner.x, inner.y, list_width, inner.height};
      const tk::Rect detail_area{static_cast<std::uint16_t>(inner.x + list_width), inner.y,
                                 static_cast<std::uint16_t>(inner.width - list_width), inner.height};
      window_titled_block(v.detail_focused ? "Jobs" : "Jobs *", theme).render(list_area, buffer);
      window_titled_block(v.detail_focused ? "Detail *" : "Detail", theme).render(detail_area, buffer);
      const tk::Rect list_inner = tk::Block::inner(list_area), detail_inner = tk::Block::inner(detail_area);
      if (!list_inner.is_empty()) render_list(state, rows, list_inner, buffer, theme);
      if (!detail_inner.is_empty()) render_detail(state, facts, detail_inner, buffer, theme, now, settings.conversation_flags);
    }
  }
  render_stop_confirmation(state, area, buffer, theme);
}

}  // namespace ow::cli::tui::jobs_viewer
