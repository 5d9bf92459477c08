#include "cli/tui/layout/floating_windows.hpp"

#include <fmt/format.h>

#include "cli/tui/jobs_viewer/render.hpp"
#include "cli/tui/layout/todo_viewer.hpp"
#include "cli/tui/popup_chrome/popup_chrome.hpp"
#include "cli/tui/state/app_state.hpp"
#include "tui_kit/widgets/paragraph.hpp"
#include "tui_text/sanitize.hpp"

namespace ow::cli::tui {

namespace {

namespace tk = ::ow::tui;
using tui_theme::ThemeToken;

std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, seen = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (seen++ == n) break;
  }
  return std::string(s.substr(0, i));
}

void draw_content(tk::Rect content, tk::Buffer& buffer, tk::Text text) {
  tk::Paragraph p;
  p.text = std::move(text);
  p.wrap = true;
  p.render(content, buffer);
}

tk::Line dim_line(const tui_theme::Theme& theme, std::string_view text) {
  return tk::Line{{tk::Span{std::string(text), theme.to_style(ThemeToken::dim)}}, {}, std::nullopt};
}

}  // namespace

bool is_large_floating_window(FloatingWindow kind) {
  switch (kind) {
    case FloatingWindow::TodoViewer:
    case FloatingWindow::JobsViewer:
    case FloatingWindow::InputDebug:
    case FloatingWindow::RewindPicker:
    case FloatingWindow::LicenseViewer:
    case FloatingWindow::PluginsViewer:
      return true;
    default:
      return false;
  }
}

tk::Rect floating_window_rect(tk::Rect frame, FloatingWindow kind) {
  if (kind >= FloatingWindow::None) return tk::Rect{frame.x, frame.y, 0, 0};
  return centered_rect(frame, is_large_floating_window(kind) ? kLargeWindowPreset : kSmallWindowPreset);
}

void render_floating_window(FloatingWindow kind, tk::Rect frame, tk::Rect window, tk::Buffer& buffer, AppState& state,
                            const tui_theme::Theme& theme, const config::TuiKeyboardConfig& keyboard,
                            WindowDrawer* drawer, std::uint16_t collapse_threshold, LayoutFlags conversation_flags) {
  const FloatingWindow which = kind;
  if (kind >= FloatingWindow::None) return;
  switch (which) {
    case FloatingWindow::RewindConfirmation:
    case FloatingWindow::QuitConfirmation:
    case FloatingWindow::ErrorDialog:
    case FloatingWindow::RewindPicker:
      // Their own renderers draw (and size) them; without one nothing is drawn.
      if (drawer) {
        if (const auto extra = drawer->draw(kind, frame, window, buffer, state, theme, keyboard)) {
          state.viewport.hit_map.push_region(*extra, HitTarget::window(kind));
        }
      }
      return;
    default:
      break;
  }
  clear_rect(buffer, window, theme.to_style(ThemeToken::floating_window_background));
  if (window.is_empty()) return;
  if (which == FloatingWindow::TodoViewer) {
    render_todo_viewer(state, window, buffer, theme, keyboard);
  } else if (which == FloatingWindow::JobsViewer) {
    jobs_viewer::render_jobs_viewer(state, window, buffer, theme, jobs_viewer::ViewerSettings{&keyboard, collapse_threshold, conversation_flags});
  } else if (which == FloatingWindow::InputDebug) {
    render_input_debug(window, buffer, state, theme);
  } else if (which == FloatingWindow::PluginsViewer) {
    render_plugins_view(window, buffer, state, theme);
  } else if (drawer) {
    drawer->draw(kind, frame, window, buffer, state, theme, keyboard);
  }
}

void render_input_debug(tk::Rect window, tk::Buffer& buffer, const AppState& state, const tui_theme::Theme& theme) {
  titled_block_with_footer("Input Debug", theme, tk::Line{{tk::Span{"Esc to close", {}}}, {}, std::nullopt})
      .render(window, buffer);
  const tk::Rect content = window.inner(tk::Margin{1, 1});
  if (content.is_empty()) return;
  tk::Text text;
  if (state.key_event_log.empty()) {
    text.lines.push_back(dim_line(theme, "No key events recorded yet."));
  } else {
    std::size_t n = 0;
    for (const std::string& event : state.key_event_log) {
      text.lines.push_back(tk::Line{{tk::Span{fmt::format("{:>2}. ", ++n), theme.to_style(ThemeToken::dim)},
                                     tk::Span{tui_text::sanitize(event), theme.to_style(ThemeToken::body)}},
                                    {},
                                    std::nullopt});
    }
  }
  draw_content(content, buffer, std::move(text));
}

void render_plugins_view(tk::Rect window, tk::Buffer& buffer, const AppState& state, const tui_theme::Theme& theme) {
  titled_block_with_footer("Plugins", theme, key_hint_line({KeyHint{{"Esc"}, "Close", false}}, window.width, 0, theme))
      .render(window, buffer);
  const tk::Rect content = window.inner(tk::Margin{1, 1});
  if (content.is_empty()) return;
  tk::Text text;
  if (!state.plugin_status) {
    text.lines.push_back(dim_line(theme, "Plugin status has not been fetched yet."));
  } else if (state.plugin_status->plugins.empty() && state.plugin_status->refused.empty()) {
    text.lines.push_back(dim_line(theme, "No plugins published."));
  } else {
    for (const core::PluginStatusEntry& p : state.plugin_status->plugins) {
      const auto known = p.state.known();
      const std::string_view status = !known ? "unknown"
                                      : *known == core::PluginRuntimeStateKnown::ready ? "ready"
                                                                                       : "invalidated";
      text.lines.push_back(tk::Line{
          {tk::Span{fmt::format("{} ", tui_text::sanitize(p.name)), theme.to_style(ThemeToken::body)},
           tk::Span{fmt::format("v{} [{}] digest {}… · {} tool(s), {} skill(s), {} facet(s), {} subagent(s)",
                                tui_text::sanitize(p.version), status,
                                first_chars(tui_text::sanitize(p.package_digest), 12), p.tool_names.size(),
                                p.skill_count, p.facet_count, p.subagent_count),
                    theme.to_style(ThemeToken::dim)}},
          {},
          std::nullopt});
    }
    // Refused packages follow, each with the stage and reason of its load failure.
    for (const core::PluginRefusalEntry& r : state.plugin_status->refused) {
      text.lines.push_back(tk::Line{
          {tk::Span{fmt::format("{} ", tui_text::sanitize(r.name.value_or("package"))), theme.to_style(ThemeToken::body)},
           tk::Span{fmt::format("[refused: {}] {}", tui_text::sanitize(core::to_wire(r.stage).text),
                                tui_text::sanitize(r.reason)),
                    theme.to_style(ThemeToken::dim)}},
          {},
          std::nullopt});
    }
  }
  draw_content(content, buffer, std::move(text));
}

}  // namespace ow::cli::tui
