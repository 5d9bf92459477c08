#include "cli/tui/layout/floating_windows.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cli/tui/state/app_state.hpp"
#include "tui_theme/default_theme.hpp"
#include "tui_kit/testing/buffer_text.hpp"

namespace ow::cli::tui::floating_windows_test {
namespace {

namespace tk = ::ow::tui;


std::string row_text(const tk::Buffer& b, std::uint16_t y) {
  std::string out;
  for (std::uint16_t x = b.area().x; x < b.area().right(); ++x) out += b.at(x, y).symbol.view();
  return out;
}

TEST(FloatingWindows, RectanglesBySizeClass) {
  struct Row {
    FloatingWindow kind;
    tk::Rect frame, window;
  };
  const Row rows[] = {
      {FloatingWindow::TodoViewer, {0, 0, 100, 30}, {0, 0, 100, 30}},
      {FloatingWindow::TodoViewer, {0, 0, 200, 60}, {6, 2, 188, 56}},
      {FloatingWindow::PluginsViewer, {0, 0, 200, 60}, {6, 2, 188, 56}},
      {FloatingWindow::HelpOverlay, {0, 0, 200, 60}, {25, 7, 150, 45}},
      {FloatingWindow::HelpOverlay, {0, 0, 90, 24}, {5, 0, 80, 24}},
      {FloatingWindow::QuitConfirmation, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {FloatingWindow::None, {0, 0, 200, 60}, {0, 0, 0, 0}},
  };
  for (const Row& r : rows) EXPECT_EQ(floating_window_rect(r.frame, r.kind), r.window) << int(r.kind);
}

TEST(FloatingWindows, InputDebugNumbersTheLastTenEvents) {
  AppState s;
  s.theme = tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor);
  const tk::Rect window{0, 0, 40, 14};
  tk::Buffer empty(window);
  render_floating_window(FloatingWindow::InputDebug, window, window, empty, s, s.theme, {}, nullptr);
  EXPECT_NE(row_text(empty, 0).find("Input Debug"), std::string::npos);
  EXPECT_NE(row_text(empty, 13).find("Esc to close"), std::string::npos);
  EXPECT_EQ(row_text(empty, 1).substr(3, 27), "No key events recorded yet.");

  for (int i = 1; i <= 10; ++i) s.key_event_log.push_back(fmt::format("Ctrl+{}", i));
  tk::Buffer full(window);
  render_floating_window(FloatingWindow::InputDebug, window, window, full, s, s.theme, {}, nullptr);
  EXPECT_EQ(row_text(full, 1).substr(3, 10), " 1. Ctrl+1");
  EXPECT_EQ(row_text(full, 10).substr(3, 11), "10. Ctrl+10");
}

TEST(FloatingWindows, PluginsViewStates) {
  AppState s;
  s.theme = tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor);
  const tk::Rect window{0, 0, 100, 6};
  const auto draw = [&] {
    tk::Buffer b(window);
    render_floating_window(FloatingWindow::PluginsViewer, window, window, b, s, s.theme, {}, nullptr);
    return row_text(b, 1);
  };
  EXPECT_NE(draw().find("Plugin status has not been fetched yet."), std::string::npos);
  s.plugin_status.emplace();
  EXPECT_NE(draw().find("No plugins published."), std::string::npos);
  core::PluginStatusEntry p;
  p.name = "lint";
  p.version = "1.2.0";
  p.package_digest = std::string("0123456789abcdef") + std::string(24, 'f');
  p.state = core::PluginRuntimeStateV1::unknown("paused");
  p.tool_names = {"a", "b"};
  p.skill_count = 1;
  s.plugin_status->plugins.push_back(p);
  EXPECT_NE(draw().find("lint v1.2.0 [unknown] digest 0123456789ab… · 2 tool(s), 1 skill(s), 0 facet(s), 0 subagent(s)"),
            std::string::npos);
}

struct RecordingDrawer final : WindowDrawer {
  std::vector<FloatingWindow> drawn;
  std::optional<tk::Rect> dialog;
  std::optional<tk::Rect> draw(FloatingWindow kind, tk::Rect, tk::Rect, tk::Buffer&, AppState&, const tui_theme::Theme&,
                               const config::TuiKeyboardConfig&) override {
    drawn.push_back(kind);
    return dialog;
  }
  std::optional<tk::Position> feedback_cursor(tk::Rect, const AppState&) const override { return std::nullopt; }
};

TEST(FloatingWindows, DispatchClearsViewersAndLeavesDialogsToTheirRenderers) {
  AppState s;
  s.theme = tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor);
  const tk::Rect frame{0, 0, 30, 10}, window{5, 2, 20, 6};
  tk::Buffer buffer(frame);
  for (std::uint16_t y = 0; y < 10; ++y) buffer.set_string(0, y, std::string(30, '#'), {});

  // A viewer without a drawer: cleared to the window background and left blank.
  render_floating_window(FloatingWindow::LicenseViewer, frame, window, buffer, s, s.theme, {}, nullptr);
  EXPECT_EQ(row_text(buffer, 3), std::string(5, '#') + std::string(20, ' ') + std::string(5, '#'));
  EXPECT_EQ(buffer.at(5, 3).bg, s.theme.to_style(tui_theme::ThemeToken::floating_window_background).bg.value_or(tk::Color{}));

  // A dialog draws itself over the frame; its rectangle gets one more region.
  RecordingDrawer drawer;
  drawer.dialog = tk::Rect{8, 4, 10, 3};
  tk::Buffer untouched(frame);
  render_floating_window(FloatingWindow::QuitConfirmation, frame, window, untouched, s, s.theme, {}, &drawer);
  EXPECT_EQ(untouched, tk::Buffer(frame));
  EXPECT_EQ(drawer.drawn, (std::vector<FloatingWindow>{FloatingWindow::QuitConfirmation}));
  EXPECT_EQ(s.viewport.hit_map.hit_test(9, 5).kind, HitTargetKind::FloatingWindow);
}

}  // namespace
}  // namespace ow::cli::tui::floating_windows_test
