#include "cli/tui/sidebar/sidebar.hpp"

#include <algorithm>
#include <string>

#include "base/text_space.hpp"
#include "cli/tui/popup_chrome/popup_chrome.hpp"
#include "cli/tui/sidebar/job_status_line.hpp"
#include "cli/tui/sidebar/sidebar_model.hpp"
#include "cli/tui/state/todo_projection.hpp"
#include "cli/tui/surface/truncate.hpp"
#include "core/ids/directories.hpp"
#include "tui_kit/unicode/graphemes.hpp"
#include "tui_kit/unicode/width.hpp"
#include "tui_kit/widgets/paragraph.hpp"
#include "tui_text/sanitize.hpp"
#include "tui_theme/model_family.hpp"

namespace ow::cli::tui {

namespace tk = ::ow::tui;
using tui_theme::ThemeToken;

namespace {

void draw_row(tk::Buffer& buffer, tk::Rect body, std::uint16_t row, const tk::Line& line) {
  if (row >= body.height) return;
  buffer.set_line(body.x, static_cast<std::uint16_t>(body.y + row), line, body.width);
}

tk::Line one_span(std::string text, tk::Style style) { return tk::Line{{tk::Span{std::move(text), style}}, {}, {}}; }

}  // namespace

bool pane_is_open(const std::array<bool, 3>& flags, std::uint8_t kind) {
  if (kind >= 1 && kind <= 3) return flags[kind - 1];
  return true;
}

tk::Rect sidebar_content_rect(tk::Rect sidebar, config::TuiSidebarSide side) {
  if (sidebar.width <= 3) return {sidebar.x, sidebar.y, 0, 0};
  const std::uint16_t in = side == config::TuiSidebarSide::right ? 2 : 1;
  return {static_cast<std::uint16_t>(sidebar.x + in), sidebar.y, static_cast<std::uint16_t>(sidebar.width - 3),
          sidebar.height};
}

tk::Rect sidebar_collapse_strip(tk::Rect sidebar) {
  return {sidebar.x, sidebar.y, std::min<std::uint16_t>(sidebar.width, 2), sidebar.height};
}

std::vector<SidebarPanePlacement> place_sidebar_panes(tk::Rect content, std::span<const SidebarPaneSlot> panes) {
  std::vector<SidebarPanePlacement> out;
  if (content.is_empty()) return out;
  std::uint16_t y = content.y;
  const std::uint16_t bottom = content.bottom();
  for (std::size_t i = 0; i < panes.size() && y < bottom; ++i) {
    const auto& info = kSidebarPanes[static_cast<std::size_t>(panes[i].kind)];
    const std::uint16_t left = static_cast<std::uint16_t>(bottom - y);
    const std::uint16_t height = std::min<std::uint16_t>(left, panes[i].open ? info.open_height : 1);
    SidebarPanePlacement p;
    p.pane_index = i;
    p.kind = panes[i].kind;
    p.header = {content.x, y, content.width, 1};
    if (panes[i].open && height > 1) {
      p.has_body = true;
      p.body = {content.x, static_cast<std::uint16_t>(y + 1), content.width, static_cast<std::uint16_t>(height - 1)};
    }
    out.push_back(p);
    y = static_cast<std::uint16_t>(y + height);
    if (i + 1 < panes.size() && y < bottom) ++y;
  }
  return out;
}

std::vector<SidebarPanePlacement> layout_sidebar_panes(tk::Rect content, const AppState& app) {
  std::array<SidebarPaneSlot, 4> slots;
  for (std::size_t i = 0; i < 4; ++i)
    slots[i] = {kSidebarPanes[i].kind,
                pane_is_open(app.sidebar_sections_expanded.expanded, static_cast<std::uint8_t>(kSidebarPanes[i].kind))};
  return place_sidebar_panes(content, slots);
}

// --- Job order and the pane models ---------------------------------------------------------

namespace {

base::Timestamp activity_time(const core::JobSnapshot& job) {
  if (job.status.is_terminal()) return job.ended_at.value_or(job.created_at);
  if (std::holds_alternative<core::JobStatus::Running>(job.status.v)) return job.started_at.value_or(job.created_at);
  return job.created_at;
}

bool is_service(const core::JobKind& kind) { return kind.known() == core::KnownJobKind::Service; }

}  // namespace

std::vector<const JobRow*> sidebar_job_order(std::span<const JobRow> jobs) {
  std::vector<const JobRow*> out;
  out.reserve(jobs.size());
  for (const auto& j : jobs) out.push_back(&j);
  std::stable_sort(out.begin(), out.end(), [](const JobRow* a, const JobRow* b) {
    const auto& x = a->job;
    const auto& y = b->job;
    if (x.status.is_terminal() != y.status.is_terminal()) return !x.status.is_terminal();
    if (is_service(x.kind) != is_service(y.kind)) return is_service(x.kind);
    const auto tx = activity_time(x), ty = activity_time(y);
    if (tx != ty) return tx > ty;
    return x.handle < y.handle;
  });
  return out;
}

std::vector<const JobRow*> sidebar_job_rows(const AppState& app) {
  std::vector<const JobRow*> out;
  for (const JobRow* row : sidebar_job_order(app.async_jobs))
    if (!row->job.parent && !row->job.status.is_terminal()) out.push_back(row);
  return out;
}

std::optional<std::string> sidebar_job_copy_url(const AppState& app, std::size_t row) {
  if (app.active_jobs_summary && app.active_jobs_summary->active_sidebar) {
    const auto& rows = app.active_jobs_summary->active_sidebar->rows;
    return row < rows.size() ? rows[row].copy_url : std::nullopt;
  }
  const std::vector<const JobRow*> local = sidebar_job_rows(app);
  return row < local.size() ? local[row]->job.copy_url : std::nullopt;
}

std::optional<std::string> sidebar_job_handle(const AppState& app, std::size_t row) {
  if (app.active_jobs_summary && app.active_jobs_summary->active_sidebar) {
    const auto& rows = app.active_jobs_summary->active_sidebar->rows;
    return row < rows.size() ? std::optional<std::string>(rows[row].handle) : std::nullopt;
  }
  const std::vector<const JobRow*> local = sidebar_job_rows(app);
  return row < local.size() ? std::optional<std::string>(local[row]->job.handle) : std::nullopt;
}

JobsPaneModel jobs_pane_model(const AppState& app, const SidebarExtras& extras, std::uint16_t body_height) {
  JobsPaneModel m;
  if (extras.jobs_unavailable || app.active_jobs_summary_unsupported) {
    m.unavailable = true;
    return m;
  }
  std::size_t listed = 0, active = 0, total = 0;
  const core::ActiveJobsSidebarV1* window =
      app.active_jobs_summary && app.active_jobs_summary->active_sidebar ? &*app.active_jobs_summary->active_sidebar
                                                                         : nullptr;
  std::vector<const JobRow*> local;
  if (window) {
    listed = window->rows.size();
    // A window without counts reads as its rows.
    active = window->active_top_level != 0 || window->total_jobs != 0 ? window->active_top_level : listed;
    total = window->total_jobs != 0 ? window->total_jobs : listed;
  } else {
    local = sidebar_job_rows(app);
    listed = active = local.size();
    total = app.async_jobs.size();
  }
  if (listed == 0) {
    m.empty = true;
    return m;
  }
  m.header = "Active " + std::to_string(active) + "/" + std::to_string(total);
  const std::size_t room = body_height > 0 ? body_height - 1u : 0;
  std::size_t shown = std::min(listed, room);
  // The overflow line takes the body's last row and counts what that row and the rows above
  // cannot show; from the window it counts the window's active jobs.
  const std::size_t wanted = window ? active : listed;
  if (room < wanted && room > 0) {
    shown = std::min(listed, room - 1);
    m.more = wanted - (room - 1);
  }
  for (std::size_t i = 0; i < shown; ++i) m.rows.push_back(window ? job_line_input(window->rows[i]) : job_line_input(local[i]->job));
  return m;
}

TodosPaneModel todos_pane_model(const AppState& app) {
  TodosPaneModel m;
  const auto projected = project_todos(app.todos);
  for (const auto& t : projected)
    if (t.status != core::TodoStatus::done) m.pending.push_back(t);
  m.total = projected.size();
  return m;
}

// --- Drawing ----------------------------------------------------------------------------

namespace {

struct PaneContext {
  const AppState& app;
  const tui_theme::Theme& theme;
  const SidebarExtras extras;
};

void render_session_body(tk::Rect body, tk::Buffer& buffer, const PaneContext& c) {
  const auto& app = c.app;
  const auto& theme = c.theme;
  const tk::Style label = theme.to_style(ThemeToken::status_bar_label);
  const tk::Style muted = theme.to_style(ThemeToken::muted);

  if (app.session_title.applied && !base::trim_ascii(app.session_title.title, base::kLineSpace).empty()) {
    draw_row(buffer, body, 0, one_span(tui_text::sanitize(app.session_title.title), label.patch(theme.to_style(ThemeToken::body))));
  } else {
    tk::Style italic = muted;
    italic.add_modifier.insert(tk::Modifier::kItalic);
    draw_row(buffer, body, 0, one_span("no session title", italic));
  }

  tk::Line model{{{"model:", label}, {" ", muted}}, {}, {}};
  std::string model_id;
  if (app.served_model) {
    model.spans.push_back({"[" + tui_text::sanitize(app.served_model->route) + "] ", label});
    model_id = app.served_model->model;
    model.spans.push_back({tui_text::sanitize(app.served_model->label()), {}});
  } else {
    const std::string_view id = base::trim_ascii(app.active_model, base::kLineSpace);
    model_id = std::string(id);
    model.spans.push_back({id.empty() ? std::string("unknown") : tui_text::sanitize(id), {}});
  }
  model.spans.back().style = theme.to_style(tui_theme::family_token_for_model(model_id));
  if (app.model_options && !app.model_options->nondefault_explicit.map.is_empty()) model.spans.push_back({"[…]", label});
  draw_row(buffer, body, 1, model);

  tk::Line facet{{{"facet:", label}, {" ", muted}}, {}, {}};
  std::string name(base::trim_ascii(app.active_facet.value_or(""), base::kLineSpace));
  if (name.empty()) name = "default";
  if (app.adventurous_handoff_active)
    facet.spans.push_back({"‼" + tui_text::sanitize(name) + "‼", theme.to_style(ThemeToken::error)});
  else
    facet.spans.push_back({tui_text::sanitize(name), theme.to_style(ThemeToken::facet_chrome)});
  if (app.current_goal) facet.spans.push_back({" (goal)", theme.to_style(ThemeToken::goal_accent)});
  draw_row(buffer, body, 2, facet);

  const std::size_t room = tk::saturating_sub(tk::saturating_sub(body.width, 4), app.session_starred ? 2 : 0);
  tk::Line id{{{"id:", label}, {" ", muted},
               {truncate_with_ellipsis(tui_text::sanitize(app.session_id.as_str()), room), theme.to_style(ThemeToken::body)}},
              {}, {}};
  if (app.session_starred) id.spans.push_back({" *", theme.to_style(ThemeToken::warning)});
  draw_row(buffer, body, 3, id);
}

}  // namespace

std::optional<std::string> session_dir_of(const AppState& app, const SidebarExtras& extras) {
  if (extras.session_dir) return extras.session_dir;
  const auto root = core::sessions_dir();
  if (!root) return std::nullopt;
  return (*root / app.session_id.as_str()).string();
}

std::vector<FlaggedFileRow> flagged_file_rows(std::span<const core::FlagEntry> files,
                                              const std::optional<std::string>& session_dir, std::uint16_t width,
                                              std::uint16_t rows) {
  std::vector<FlaggedFileRow> out;
  for (std::size_t n = 0; n < files.size() && n < 3 && n < rows; ++n) {
    const core::FlagEntry& f = files[files.size() - 1 - n];
    FlaggedFileRow row;
    row.mode = f.mode;
    std::string shown = f.path;
    if (session_dir && !session_dir->empty()) {
      const std::string& dir = *session_dir;
      if (f.path == dir) {
        shown = "$SESSION_DIR";
      } else if (f.path.size() > dir.size() && f.path.starts_with(dir) &&
                 (dir.back() == '/' || f.path[dir.size()] == '/')) {
        std::string_view rest = std::string_view(f.path).substr(dir.size());
        while (rest.starts_with('/')) rest.remove_prefix(1);
        shown = "$SESSION_DIR/" + std::string(rest);
      }
    }
    shown = tui_text::sanitize(shown);
    const std::size_t room = tk::saturating_sub(width, 3 + 1);
    row.text = shown.starts_with('/') ? truncate_start_with_dots(shown, room) : truncate_with_dots(shown, room);
    out.push_back(std::move(row));
  }
  return out;
}

namespace {

void render_flagged_body(tk::Rect body, tk::Buffer& buffer, const PaneContext& c) {
  const auto& theme = c.theme;
  if (c.app.flagged_files.empty()) {
    draw_row(buffer, body, 0, one_span(truncate_with_dots("No flagged files", body.width), theme.to_style(ThemeToken::muted)));
    return;
  }
  const auto rows = flagged_file_rows(c.app.flagged_files, session_dir_of(c.app, c.extras), body.width, body.height);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const bool included = rows[i].mode == core::FlagMode::included;
    draw_row(buffer, body, static_cast<std::uint16_t>(i),
             tk::Line{{{included ? "[I]" : "[R]", theme.to_style(included ? ThemeToken::accent : ThemeToken::info)},
                       {" ", {}},
                       {rows[i].text, theme.to_style(ThemeToken::body)}},
                      {}, {}});
  }
}

void render_jobs_body(tk::Rect body, tk::Buffer& buffer, const PaneContext& c) {
  const auto& theme = c.theme;
  const tk::Style muted = theme.to_style(ThemeToken::muted);
  const JobsPaneModel m = jobs_pane_model(c.app, c.extras, body.height);
  if (m.unavailable) {
    tk::Paragraph p;
    p.text.lines.push_back(one_span("Jobs unavailable: upgrade daemon", muted));
    p.wrap = true;
    p.render(body, buffer);
    return;
  }
  if (m.empty) {
    draw_row(buffer, body, 0, one_span(truncate_with_dots("No async jobs", body.width), muted));
    return;
  }
  draw_row(buffer, body, 0, one_span(truncate_with_dots(m.header, body.width), muted));
  std::uint16_t row = 1;
  for (const auto& job : m.rows) {
    draw_job_status_line({body.x, static_cast<std::uint16_t>(body.y + row), body.width, 1}, buffer, job, theme,
                         c.app.job_spinner_phase, c.app.animations_enabled);
    ++row;
  }
  if (m.more) draw_row(buffer, body, static_cast<std::uint16_t>(body.height - 1), one_span(truncate_with_dots("+" + std::to_string(m.more) + " more", body.width), muted));
}

std::string_view todo_mark(core::TodoStatus s) {
  switch (s) {
    case core::TodoStatus::in_progress: return "[>]";
    case core::TodoStatus::done: return "[✓]";
    case core::TodoStatus::blocked: return "[!]";
    default: return "[ ]";
  }
}

ThemeToken todo_mark_token(core::TodoStatus s) {
  switch (s) {
    case core::TodoStatus::in_progress: return ThemeToken::info;
    case core::TodoStatus::done: return ThemeToken::success;
    case core::TodoStatus::blocked: return ThemeToken::warning;
    default: return ThemeToken::muted;
  }
}

void render_todos_body(tk::Rect body, tk::Buffer& buffer, const PaneContext& c) {
  const auto& theme = c.theme;
  const tk::Style muted = theme.to_style(ThemeToken::muted);
  const TodosPaneModel m = todos_pane_model(c.app);
  if (m.pending.empty()) {
    draw_row(buffer, body, 0, one_span(truncate_with_dots("No todos", body.width), muted));
    return;
  }
  draw_row(buffer, body, 0,
           one_span(truncate_with_dots("Pending " + std::to_string(m.pending.size()) + "/" + std::to_string(m.total), body.width),
                    muted));
  for (std::size_t i = 0; i < m.pending.size() && i < kSidebarTodoRows && i + 1 < body.height; ++i) {
    const ProjectedTodo& t = m.pending[i];
    const std::string_view mark = todo_mark(t.status);
    const std::string number = "#" + std::to_string(t.id);
    const std::size_t room = tk::saturating_sub(tk::saturating_sub(body.width, static_cast<std::uint16_t>(tk::str_width(mark) + number.size())), 2);
    const bool waiting = t.dependency_state == DependencyState::waiting;
    const tk::Style dim = theme.to_style(ThemeToken::dim);
    const tk::Style mark_style = waiting ? dim : theme.to_style(todo_mark_token(t.status));
    const tk::Style text_style = waiting ? dim : theme.to_style(ThemeToken::body);
    draw_row(buffer, body, static_cast<std::uint16_t>(i + 1),
             tk::Line{{{std::string(mark), mark_style},
                       {" ", text_style},
                       {number, text_style},
                       {" ", text_style},
                       {truncate_with_dots(t.title, room), text_style}},
                      {}, {}});
  }
}

std::string pane_title(const SidebarPaneInfo& info, const AppState& app) {
  switch (info.kind) {
    case SidebarPaneKind::session: return tui_text::sanitize(app.session_id.as_str());
    case SidebarPaneKind::jobs: {
      std::size_t active = 0;
      for (const auto& j : app.async_jobs)
        if (!j.job.parent && !j.job.status.is_terminal()) ++active;
      return active == 0 ? std::string(info.title) : "Async Jobs (" + std::to_string(active) + " active)";
    }
    default: return std::string(info.title);
  }
}

void render_header(tk::Rect header, tk::Buffer& buffer, const SidebarPaneInfo& info, bool open, const AppState& app,
                   const config::TuiKeyboardConfig& keyboard, const tui_theme::Theme& theme) {
  std::string suffix;
  if (info.kind != SidebarPaneKind::session) {
    const std::string key = config::first_key_label_for_command(info.toggle_command, keyboard, "");
    const std::string_view glyph = open ? "▾" : "▸";
    suffix = key.empty() ? std::string(glyph) : "[" + key + "] " + std::string(glyph);
  }
  const std::uint16_t h = header.width;
  const auto s = static_cast<std::uint16_t>(std::min<std::size_t>(tk::str_width(suffix), h));
  const std::uint16_t title_room = s == h ? 0 : static_cast<std::uint16_t>(h - s - (s == 0 ? 0 : 1));
  buffer.set_stringn(header.x, header.y, truncate_to_width(pane_title(info, app), title_room), title_room,
                     theme.to_style(ThemeToken::facet_chrome));
  if (s == 0) return;
  std::uint16_t x = static_cast<std::uint16_t>(header.right() - s);
  std::size_t used = 0;
  tk::GraphemeCursor cursor(suffix);
  tk::Grapheme g;
  const tk::Style muted = theme.to_style(ThemeToken::muted);
  const tk::Style indicator = theme.to_style(ThemeToken::sidebar_pane_state_indicator);
  while (cursor.next(g)) {
    if (used + g.width > s) break;
    const bool last = cursor.offset() == suffix.size();
    buffer.set_stringn(x, header.y, g.bytes, g.width, last ? indicator : muted);
    x = static_cast<std::uint16_t>(x + g.width);
    used += g.width;
  }
}

}  // namespace

void SessionPane::render(tk::Rect body, tk::Buffer& buffer, const AppState& app, const tui_theme::Theme& theme) const {
  render_session_body(body, buffer, {app, theme, {}});
}
void FlaggedFilesPane::render(tk::Rect body, tk::Buffer& buffer, const AppState& app,
                              const tui_theme::Theme& theme) const {
  render_flagged_body(body, buffer, {app, theme, {session_dir_, false}});
}
void JobsPane::render(tk::Rect body, tk::Buffer& buffer, const AppState& app, const tui_theme::Theme& theme) const {
  render_jobs_body(body, buffer, {app, theme, {std::nullopt, unavailable_}});
}
void TodosPane::render(tk::Rect body, tk::Buffer& buffer, const AppState& app, const tui_theme::Theme& theme) const {
  render_todos_body(body, buffer, {app, theme, {}});
}

Sidebar::Sidebar(const AppState& app, const config::TuiKeyboardConfig& keyboard, const tui_theme::Theme& theme,
                 SidebarGeometry geometry, SidebarExtras extras)
    : flagged_(extras.session_dir),
      jobs_(extras.jobs_unavailable),
      panes_{&session_, &flagged_, &jobs_, &todos_},
      app_(app),
      keyboard_(keyboard),
      theme_(theme),
      geometry_(geometry),
      extras_(std::move(extras)) {}

void Sidebar::render(tk::Rect area, tk::Buffer& buffer) const {
  area = area.intersection(buffer.area());
  if (area.is_empty()) return;
  clear_rect(buffer, area, theme_.to_style(ThemeToken::app_background));
  buffer.set_style(area, theme_.to_style(ThemeToken::body));
  const bool right = geometry_.side == config::TuiSidebarSide::right;
  const tk::Style border = theme_.to_style(ThemeToken::border);

  if (geometry_.state == SidebarState::collapsed) {
    const tk::Rect strip = sidebar_collapse_strip(area);
    const std::uint16_t line_col = right ? 0 : 1;
    const std::uint16_t glyph_col = right ? 1 : 0;
    const auto mid = static_cast<std::uint16_t>(strip.y + strip.height / 2);
    if (line_col < strip.width)
      for (std::uint16_t y = strip.y; y < strip.bottom(); ++y)
        buffer.set_stringn(static_cast<std::uint16_t>(strip.x + line_col), y, "│", 1, border);
    if (glyph_col < strip.width)
      buffer.set_stringn(static_cast<std::uint16_t>(strip.x + glyph_col), mid, right ? "<" : ">", 1,
                         theme_.to_style(ThemeToken::facet_chrome));
    return;
  }

  const auto sep_x = static_cast<std::uint16_t>(right ? area.x : area.right() - 1);
  for (std::uint16_t y = area.y; y < area.bottom(); ++y) buffer.set_stringn(sep_x, y, "│", 1, border);

  for (const auto& p : layout_sidebar_panes(sidebar_content_rect(area, geometry_.side), app_)) {
    const auto& info = kSidebarPanes[static_cast<std::size_t>(p.kind)];
    render_header(p.header, buffer, info,
                  pane_is_open(app_.sidebar_sections_expanded.expanded, static_cast<std::uint8_t>(p.kind)), app_,
                  keyboard_, theme_);
    if (!p.has_body || p.body.is_empty()) continue;
    panes_[p.pane_index]->render(p.body, buffer, app_, theme_);
  }
}

// --- Regions ----------------------------------------------------------------------------

void register_sidebar_regions(LayoutHitMap& hit_map, const AppState& app, tk::Rect sidebar, SidebarGeometry geometry,
                              const SidebarExtras& extras) {
  if (sidebar.is_empty()) return;
  if (geometry.state == SidebarState::collapsed) {
    hit_map.push_region(sidebar_collapse_strip(sidebar), HitTarget{HitTargetKind::SidebarToggle});
    return;
  }
  const tk::Rect content = sidebar_content_rect(sidebar, geometry.side);
  if (content.is_empty()) return;
  const bool right = geometry.side == config::TuiSidebarSide::right;
  hit_map.push_region({static_cast<std::uint16_t>(right ? sidebar.x : sidebar.right() - 1), sidebar.y, 1, sidebar.height},
                      HitTarget{HitTargetKind::SidebarToggle});
  const auto row_rect = [](tk::Rect body, std::size_t row) {
    return tk::Rect{body.x, static_cast<std::uint16_t>(body.y + row), body.width, 1};
  };
  for (const auto& p : layout_sidebar_panes(content, app)) {
    hit_map.push_region(p.header, HitTarget{HitTargetKind::SidebarPaneHeader, static_cast<std::uint32_t>(p.pane_index)});
    if (!p.has_body) continue;
    switch (p.kind) {
      case SidebarPaneKind::session:
        if (p.body.height > 1) hit_map.push_region(row_rect(p.body, 0), HitTarget{HitTargetKind::SidebarSessionLine});
        break;
      case SidebarPaneKind::flagged_files: {
        // Only the count matters here, so the session directory is not looked up.
        const auto rows = flagged_file_rows(app.flagged_files, std::nullopt, p.body.width, p.body.height);
        for (std::size_t i = 0; i < rows.size(); ++i)
          hit_map.push_region(row_rect(p.body, i), HitTarget{HitTargetKind::SidebarFlaggedFile, static_cast<std::uint32_t>(i)});
        break;
      }
      case SidebarPaneKind::todos: {
        const auto m = todos_pane_model(app);
        for (std::size_t i = 0; i < m.pending.size() && i < kSidebarTodoRows && i + 1 < p.body.height; ++i)
          hit_map.push_region(row_rect(p.body, i + 1),
                              HitTarget{HitTargetKind::SidebarTodo, static_cast<std::uint32_t>(i),
                                        static_cast<std::uint32_t>(m.pending[i].id)});
        break;
      }
      case SidebarPaneKind::jobs: {
        const auto m = jobs_pane_model(app, extras, p.body.height);
        for (std::size_t i = 0; i < m.rows.size(); ++i) {
          const tk::Rect r = row_rect(p.body, i + 1);
          hit_map.push_region(r, HitTarget{HitTargetKind::SidebarJob, static_cast<std::uint32_t>(i)});
          const auto& job = m.rows[i];
          const bool link = job.service_state &&
                            std::holds_alternative<core::ServiceState::Running>(job.service_state->v) && job.has_copy_url;
          // The marker sits after the 3-column glyph and its blank.
          if (link && r.width > 4)
            hit_map.push_region({static_cast<std::uint16_t>(r.x + 4), r.y, std::min<std::uint16_t>(2, r.width - 4), 1},
                                HitTarget{HitTargetKind::SidebarJobLink, static_cast<std::uint32_t>(i)});
        }
        break;
      }
    }
  }
}

}  // namespace ow::cli::tui
