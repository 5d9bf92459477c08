// The detail side of the jobs viewer: a job's header with its output page or retained result,
// and a sub-agent's status header with its conversation drawn by the conversation surface. The job pane's body is wrapped once per content and width.
#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "cli/tui/jobs_viewer/render.hpp"
#include "cli/tui/popup_chrome/scroll.hpp"
#include "cli/tui/state/jobs_viewer_selection.hpp"
#include "cli/tui/surface/surface_frame.hpp"
#include "cli/tui/surface/truncate.hpp"
#include "tui_text/sanitize.hpp"
#include "tui_text/wrap/wrap.hpp"

namespace ow::cli::tui::jobs_viewer {

namespace tk = ::ow::tui;
using tui_theme::ThemeToken;

namespace jobs_detail {

std::uint16_t detail_u16(std::uint64_t v) { return static_cast<std::uint16_t>(std::min<std::uint64_t>(v, 65535)); }

struct StyledText {
  std::string text;
  ThemeToken token = ThemeToken::body;
};

std::vector<std::string_view> split_view(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::vector<tk::Line> wrap_lines(const std::vector<StyledText>& lines, std::uint16_t width, const tui_theme::Theme& theme) {
  tk::Text text;
  text.lines.reserve(lines.size());
  for (const StyledText& l : lines) {
    text.lines.push_back(tk::Line{{tk::Span{l.text, theme.to_style(l.token)}}, {}, std::nullopt});
  }
  std::vector<tk::Line> out;
  for (tui_text::WrappedRow& row : tui_text::wrap_text(text, width)) out.push_back(tk::Line{std::move(row.spans), {}, std::nullopt});
  return out;
}

std::vector<StyledText> body_lines(const JobsViewerMk2State& v, const core::JobSnapshot& job,
                                   std::optional<std::uint32_t> sub) {
  std::vector<StyledText> lines;
  const auto kind = job.kind.known();
  if (sub || !job_kind_has_output(job.kind)) {
    if (kind == core::KnownJobKind::ToolFlow && !sub) {
      if (!v.result) {
        lines.push_back({v.result_error ? "retained result unavailable: " + tui_text::sanitize(*v.result_error)
                                        : std::string("retained result loading...")});
      } else {
        lines.push_back({std::string("retained result: ") + (v.result->is_error ? "error" : "complete")});
        const std::string document = result_content_text(v.result->content);
        for (std::string_view line : split_view(document)) lines.push_back({tui_text::sanitize(line)});
      }
    } else {
      lines.push_back({"stdout/stderr not applicable for this job"});
    }
    return lines;
  }
  const bool err = v.output_channel == core::JobOutputChannel::Stderr;
  const std::string_view channel = err ? "stderr" : "stdout";
  const ThemeToken token = err ? ThemeToken::warning : ThemeToken::body;
  lines.push_back({fmt::format("{} @ {}", channel, v.output_offset), token});
  if (!v.output_page) {
    lines.push_back({v.output_error ? "output unavailable: " + tui_text::sanitize(*v.output_error)
                                    : std::string("output loading...")});
    return lines;
  }
  const core::JobOutputPage& page = *v.output_page;
  const std::uint64_t size = page.content.size();
  const std::uint64_t end = page.offset > UINT64_MAX - size ? UINT64_MAX : page.offset + size;
  lines.push_back({fmt::format("{}: bytes {}-{} of {}", channel, page.offset, end, page.total)});
  if (v.has_output_below()) lines.push_back({"-- new output below (End to resume) --", ThemeToken::warning});
  lines.push_back({});
  if (page.content.empty()) {
    lines.push_back({"(empty)", token});
  } else {
    std::vector<std::string_view> content = split_view(page.content);
    // The newline that ends the last line opens no line of its own.
    if (content.size() > 1 && content.back().empty()) content.pop_back();
    for (std::string_view line : content) lines.push_back({tui_text::sanitize(line), token});
  }
  std::vector<std::string> paths;
  for (const core::JobOutputChannelSnapshot& c : job.output_channels) {
    if (c.path) paths.push_back(tui_text::sanitize(*c.path));
  }
  if (!paths.empty()) lines.push_back({fmt::format("log: {}", fmt::join(paths, ", "))});
  return lines;
}

std::uint64_t body_hash(const std::vector<StyledText>& lines) {
  std::uint64_t h = 1469598103934665603ull;
  for (const StyledText& l : lines) {
    h ^= std::hash<std::string_view>{}(l.text) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    h ^= static_cast<std::uint64_t>(l.token) * 1099511628211ull;
  }
  return h;
}

// Lines from `scroll` on, one per row.
void draw_lines(const std::vector<tk::Line>& head, const std::vector<tk::Line>& body, std::size_t scroll, tk::Rect area,
                std::uint16_t width, tk::Buffer& buffer) {
  for (std::uint16_t y = 0; y < area.height; ++y) {
    const std::size_t i = scroll + y;
    const tk::Line* line = i < head.size() ? &head[i] : (i - head.size() < body.size() ? &body[i - head.size()] : nullptr);
    if (!line) break;
    buffer.set_line(area.x, static_cast<std::uint16_t>(area.y + y), *line, width);
  }
}

}  // namespace jobs_detail
using namespace jobs_detail;

void render_job_detail(AppState& state, const core::JobSnapshot& job, std::optional<std::uint32_t> sub, tk::Rect area,
                       tk::Buffer& buffer, const tui_theme::Theme& theme, base::Timestamp now) {
  if (area.is_empty()) return;
  JobsViewerMk2State& v = state.jobs_viewer;
  const std::uint16_t width = std::max<std::uint16_t>(1, area.width - 1);
  std::vector<StyledText> head_text;
  for (std::string& line : job_detail_header_lines(job, now)) head_text.push_back({std::move(line)});
  const std::vector<tk::Line> head = wrap_lines(head_text, width, theme);

  const std::vector<StyledText> body_text = body_lines(v, job, sub);
  const std::uint64_t hash = body_hash(body_text);
  const bool below = v.has_output_below();
  if (!v.body_cache || v.body_cache->content_hash != hash || v.body_cache->output_below != below ||
      v.body_cache->width != width || v.body_cache->handle != job.handle || v.body_cache->sub != sub) {
    v.body_cache = JobDetailBodyCache{hash, below, width, job.handle, sub, wrap_lines(body_text, width, theme)};
  }
  const std::vector<tk::Line>& body = v.body_cache->lines;

  const std::uint64_t total = head.size() + body.size();
  const std::uint64_t max_scroll = total > area.height ? total - area.height : 0;
  v.detail_scroll = detail_u16(std::min<std::uint64_t>(v.detail_scroll, max_scroll));
  draw_lines(head, body, v.detail_scroll, area, width, buffer);
  render_scrollbar(area, total, v.detail_scroll, area.height, buffer, theme);
  const bool scrolls = total > area.height;
  if (scrolls) {
    state.viewport.hit_map.push_region(tk::Rect{static_cast<std::uint16_t>(area.right() - 1), area.y, 1, area.height},
                                       HitTarget{HitTargetKind::JobsDetailScrollbar,
                                                 static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX))});
  }
  state.viewport.hit_map.push_region(tk::Rect{area.x, area.y, scrolls ? width : area.width, area.height},
                                     HitTarget{HitTargetKind::JobsDetail, 0});
}

namespace subagent_pane {

void render_conversation(AppState& state, SubagentViewState& view, tk::Rect area, tk::Buffer& buffer,
                         const tui_theme::Theme& theme, LayoutFlags flags, base::Timestamp now) {
  if (!view.surface) view.surface = std::make_shared<ConversationSurfaceState>();
  auto& surface = *std::static_pointer_cast<ConversationSurfaceState>(view.surface);
  ConversationView conversation = ConversationView::for_subagent(view, state);
  conversation.now = rt::current_clock().now();
  conversation.utc_now = now;
  SubagentViewportScope swapped(state, view);
  render_conversation_surface(surface, area, buffer, conversation, state, theme, flags);
}

}  // namespace subagent_pane

void render_subagent_detail(AppState& state, const core::JobSnapshot& job, tk::Rect area, tk::Buffer& buffer,
                            const tui_theme::Theme& theme, base::Timestamp now, LayoutFlags flags) {
  if (area.is_empty()) return;
  JobsViewerMk2State& v = state.jobs_viewer;
  const auto found = state.subagent_views.find(job.handle);
  SubagentViewState* view = found == state.subagent_views.end() ? nullptr : &found->second;
  const std::uint16_t width = std::max<std::uint16_t>(1, area.width - 1);
  std::optional<std::string> history;
  if (view) history = subagent_history_line(view->cards.size(), subagent_copy_bytes(*view), v.history_partial);
  std::vector<StyledText> head_text;
  for (std::string& line : subagent_header_lines(job, v.compact_header, now, history)) head_text.push_back({std::move(line)});
  // The wrapped header is kept while its text, the width and the theme stay the same.
  const std::uint64_t hash = body_hash(head_text);
  if (!v.header_cache || v.header_cache->content_hash != hash || v.header_cache->width != width ||
      v.header_cache->theme_revision != state.theme_revision) {
    v.header_cache = SubagentHeaderCache{hash, width, state.theme_revision, wrap_lines(head_text, width, theme)};
  }
  const std::vector<tk::Line>& header = v.header_cache->lines;

  tk::Rect rest = area;
  const bool titled = area.height >= 14;
  if (titled) {
    buffer.set_line(rest.x, rest.y, section_rule_line("Job status and progress", rest.width, theme), rest.width);
    ++rest.y;
    --rest.height;
  }
  const std::uint64_t h = std::min<std::uint64_t>(header.size(), (2 * std::uint64_t{rest.height}) / 5);
  const std::uint64_t max_scroll = header.size() > h ? header.size() - h : 0;
  v.header_scroll = detail_u16(std::min<std::uint64_t>(v.header_scroll, max_scroll));
  const tk::Rect header_area{rest.x, rest.y, rest.width, static_cast<std::uint16_t>(h)};
  draw_lines(header, {}, v.header_scroll, header_area, width, buffer);
  if (header.size() > h) {
    render_scrollbar(header_area, header.size(), v.header_scroll, h, buffer, theme);
    state.viewport.hit_map.push_region(
        tk::Rect{static_cast<std::uint16_t>(header_area.right() - 1), header_area.y, 1, header_area.height},
        HitTarget{HitTargetKind::JobsHeader, 1});
  }
  state.viewport.hit_map.push_region(header_area, HitTarget{HitTargetKind::JobsHeader, 0});
  rest.y = static_cast<std::uint16_t>(rest.y + h);
  rest.height = static_cast<std::uint16_t>(rest.height - h);
  if (h > 0 && rest.height > 0) {
    if (titled) {
      buffer.set_line(rest.x, rest.y, section_rule_line("Subagent conversation", rest.width, theme), rest.width);
    } else {
      std::string rule;
      for (std::uint16_t i = 0; i < rest.width; ++i) rule += "─";
      buffer.set_line(rest.x, rest.y, tk::Line{{tk::Span{std::move(rule), theme.to_style(ThemeToken::border)}}, {}, std::nullopt},
                      rest.width);
    }
    state.viewport.hit_map.push_region(tk::Rect{rest.x, rest.y, rest.width, 1}, HitTarget{HitTargetKind::JobsHistoryTitle, 0});
    ++rest.y;
    --rest.height;
  }
  if (rest.height == 0) return;
  state.viewport.hit_map.push_region(rest, HitTarget{HitTargetKind::JobsHistory, 0});
  if (view) {
    subagent_pane::render_conversation(state, *view, rest, buffer, theme, flags, now);
    return;
  }
  const std::string note = v.history_error ? "history unavailable: " + tui_text::sanitize(*v.history_error)
                           : v.history_loading ? std::string("history loading...")
                                               : std::string("history not loaded");
  buffer.set_line(rest.x, rest.y, tk::Line{{tk::Span{note, theme.to_style(ThemeToken::muted)}}, {}, std::nullopt},
                  rest.width);
}

}  // namespace ow::cli::tui::jobs_viewer
