// The help overlay and the document viewer driven as a person drives them: real bytes through
// the decoder and the dispatch, the screen drawn by the production handlers so that clicks land
// on the regions it recorded.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cli/tui/render_loop/screen_handlers.hpp"
#include "cli/tui/render_loop/testing/session_testing.hpp"

namespace ow::cli::tui::help_window_keys_test {
namespace {

namespace tk = ::ow::tui;
using testing::routes;

constexpr std::string_view kF1 = "\x1bOP", kUp = "\x1b[A", kDown = "\x1b[B", kPageUp = "\x1b[5~",
                           kPageDown = "\x1b[6~", kEsc = "\x1b";

std::string mouse(int code, int column, int row, char end) {
  return "\x1b[<" + std::to_string(code) + ";" + std::to_string(column + 1) + ";" + std::to_string(row + 1) + end;
}

struct DrawingHandlers final : ScreenRenderLoopHandlers {
  using ScreenRenderLoopHandlers::ScreenRenderLoopHandlers;
  TerminalAction handle_event(AppState&, const tk::Event&) override { return {TerminalAction::NoAction{}}; }
  DispatchFlags handle_terminal_event(AppState&, const TerminalAction&) override { return {}; }
};

struct Screen {
  explicit Screen(std::uint16_t w = 120, std::uint16_t h = 40) : area{0, 0, w, h} {}
  testing::KeySession s{routes({})};
  tk::Rect area;
  tk::Buffer buffer;
  AppState& state() { return s.link.state; }
  void type(std::string_view bytes) { s.type(bytes); }
  std::string draw() {
    DrawingHandlers handlers(s.config);
    buffer = tk::Buffer(area);
    tk::Frame frame(area, buffer);
    state().viewport.hit_map.clear();
    handlers.render(state(), frame);
    std::string out;
    for (std::uint16_t y = 0; y < area.height; ++y) {
      for (std::uint16_t x = 0; x < area.width; ++x) out += buffer.at(x, y).symbol.view();
      out += '\n';
    }
    return out;
  }
  // Where the screen shows `text`, found row by row.
  std::optional<tk::Position> find(std::string_view text) {
    const std::string shown = draw();
    std::size_t row_start = 0;
    for (std::uint16_t y = 0; y < area.height; ++y) {
      const std::size_t row_end = shown.find('\n', row_start);
      const std::string row = shown.substr(row_start, row_end - row_start);
      if (const std::size_t at = row.find(text); at != std::string::npos) {
        // Columns count cells: every cell's symbol of a drawn row is one glyph here.
        std::uint16_t column = 0;
        for (std::size_t i = 0; i < at; ++i) column += (static_cast<unsigned char>(row[i]) & 0xC0) != 0x80;
        return tk::Position{column, y};
      }
      row_start = row_end + 1;
    }
    return std::nullopt;
  }
};

TEST(HelpWindowKeys, ScopesAndSelection) {
  Screen sc;
  sc.type(kF1);
  ASSERT_EQ(sc.state().floating_window, FloatingWindow::HelpOverlay) << "the help key opens help";
  struct Step {
    std::string_view bytes;
    std::uint8_t scope;
    std::uint64_t selected;
  };
  const Step steps[] = {
      {kDown, 1, 0},     {kDown, 2, 0}, {kDown, 3, 0},     {kDown, 4, 0},   {kDown, 5, 0},  // Slash palette
      {kPageDown, 5, 5}, {kPageDown, 5, 6}, {kPageUp, 5, 1}, {kPageUp, 5, 0}, {kUp, 4, 0},
      {kPageDown, 4, 4},  // Help has five commands
      {kUp, 3, 0},       {kUp, 2, 0},   {kUp, 1, 0},       {kUp, 0, 0},     {kUp, 16, 0},  // wraps
      {kDown, 0, 0},
  };
  for (const Step& step : steps) {
    sc.type(step.bytes);
    sc.draw();
    EXPECT_EQ(int{sc.state().help.scope}, int{step.scope});
    EXPECT_EQ(sc.state().help.selected, step.selected) << "scope " << int{step.scope};
  }
  sc.type("x");
  EXPECT_EQ(sc.state().floating_window, FloatingWindow::HelpOverlay) << "a key help does not take leaves it open";
  sc.type(kEsc);
  EXPECT_EQ(sc.state().floating_window, FloatingWindow::None);
}

TEST(HelpWindowKeys, TheMarkedCommandAndItsDescription) {
  Screen sc;
  sc.type("/help\r");
  ASSERT_EQ(sc.state().floating_window, FloatingWindow::HelpOverlay);
  for (int i = 0; i < 5; ++i) sc.type(kDown);
  sc.type(kPageDown);
  const std::string screen = sc.draw();
  EXPECT_NE(screen.find("> Slash palette"), std::string::npos) << screen;
  // The key column is as wide as the scope's longest chords (up to half the list).
  EXPECT_TRUE(std::regex_search(screen, std::regex("> Esc {2,}Cancel"))) << screen;
  EXPECT_NE(screen.find("Close the list without choosing."), std::string::npos) << screen;
}

TEST(HelpWindowKeys, HelpOverTheViewerBringsItBack) {
  Screen sc;
  sc.type("/license\r");
  ASSERT_EQ(sc.state().floating_window, FloatingWindow::LicenseViewer);
  sc.type(kDown);
  sc.type(kF1);
  EXPECT_EQ(sc.state().floating_window, FloatingWindow::HelpOverlay);
  EXPECT_EQ(sc.state().window_under_help, FloatingWindow::LicenseViewer);
  EXPECT_NE(sc.draw().find("\u250cScopes"), std::string::npos) << "only the top window is drawn";
  sc.type(kEsc);
  EXPECT_EQ(sc.state().floating_window, FloatingWindow::LicenseViewer);
  EXPECT_EQ(sc.state().license_viewer_selected, 1u) << "the covered viewer comes back as it was";
  EXPECT_NE(sc.draw().find("\u250cPrivacy Policy"), std::string::npos);
}

TEST(HelpWindowKeys, ViewerKeys) {
  struct Step {
    std::string_view bytes;
    std::uint16_t selected, scroll;
  };
  const Step steps[] = {
      {kUp, 0, 0},       {kPageDown, 0, 3}, {kPageDown, 0, 6}, {kPageUp, 0, 3}, {kDown, 1, 0},
      {kPageDown, 1, 3}, {kDown, 2, 0},     {kPageDown, 2, 3}, {kDown, 2, 0},   // stays on the last
      {kPageUp, 2, 0},   {kPageUp, 2, 0},   {kUp, 1, 0},
  };
  Screen sc;
  sc.type("/license\r");
  for (const Step& step : steps) {
    sc.type(step.bytes);
    EXPECT_EQ(sc.state().license_viewer_selected, step.selected);
    EXPECT_EQ(sc.state().license_viewer_scroll, step.scroll) << "document " << step.selected;
  }
  sc.state().license_viewer_scroll = 65534;
  sc.type(kPageDown);
  EXPECT_EQ(sc.state().license_viewer_scroll, 65535) << "the scroll stops at its largest value";
  sc.type("x");
  EXPECT_EQ(sc.state().floating_window, FloatingWindow::LicenseViewer) << "a key the viewer does not take leaves it open";
  sc.type(kEsc);
  EXPECT_EQ(sc.state().floating_window, FloatingWindow::None);
}

TEST(HelpWindowKeys, ReboundCloseChordsClose) {
  Screen sc;
  sc.s.config.keyboard.commands["license-close"] = config::TuiCommandKeyBinding{{"q"}};
  sc.s.config.keyboard.commands["help-close"] = config::TuiCommandKeyBinding{{"ctrl+w"}};
  sc.type("/license\r");
  EXPECT_NE(sc.draw().find("[Q] Close"), std::string::npos) << "the footer names the chord";
  sc.type("q");
  EXPECT_EQ(sc.state().floating_window, FloatingWindow::None);
  sc.type(kF1);
  sc.type("\x17");  // Ctrl+W
  EXPECT_EQ(sc.state().floating_window, FloatingWindow::None);
}

TEST(HelpWindowKeys, ViewerMouse) {
  Screen sc(200, 60);  // the viewer's window is 188 × 56 at (6, 2)
  sc.type("/license\r");
  const auto title = sc.find("Privacy Policy");
  ASSERT_TRUE(title);
  sc.state().license_viewer_scroll = 9;
  sc.type(mouse(0, title->x + 2, title->y, 'M'));
  EXPECT_EQ(sc.state().floating_window, FloatingWindow::LicenseViewer) << "a press on a title keeps the viewer open";
  EXPECT_EQ(sc.state().license_viewer_selected, 0u) << "the release selects";
  sc.type(mouse(0, title->x + 2, title->y, 'm'));
  EXPECT_EQ(sc.state().license_viewer_selected, 1u);
  EXPECT_EQ(sc.state().license_viewer_scroll, 0u);

  const auto pane = sc.find("# Ostrawind Privacy Policy");
  ASSERT_TRUE(pane);
  sc.type(mouse(65, pane->x, pane->y + 3, 'M'));
  sc.type(mouse(65, pane->x, pane->y + 3, 'M'));
  EXPECT_EQ(sc.state().license_viewer_scroll, 6u) << "three lines a notch";
  sc.type(mouse(64, pane->x, pane->y, 'M'));
  EXPECT_EQ(sc.state().license_viewer_scroll, 3u);
  sc.draw();
  sc.type(mouse(65, title->x + 2, title->y, 'M'));
  EXPECT_EQ(sc.state().license_viewer_scroll, 3u) << "the wheel over the titles does nothing";

  sc.type(mouse(0, 1, 1, 'M'));
  EXPECT_EQ(sc.state().floating_window, FloatingWindow::None) << "a press outside the viewer closes it";
}

}  // namespace
}  // namespace ow::cli::tui::help_window_keys_test
