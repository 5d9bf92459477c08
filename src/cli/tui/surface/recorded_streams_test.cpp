// The reducer's recorded daemon streams, reduced and drawn through the whole surface at 80x24:
// the screens a developer sees at the end of those turns.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/tui/reducer/recording.hpp"
#include "cli/tui/surface/surface_frame.hpp"
#include "cli/tui/surface/surface_testing.hpp"
#include "tui_kit/testing/buffer_text.hpp"
#include "tui_kit/testing/test_backend.hpp"

namespace ow::cli::tui {
namespace {

namespace tk = ::ow::tui;
using surface_testing::snapshot_theme;
using tk::NamedColor;
using tui_theme::ThemeToken;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

const tui_theme::Theme& screen_theme() {
  static const tui_theme::Theme theme = snapshot_theme(
      {
          {ThemeToken::body, NamedColor::White},
          {ThemeToken::app_background, std::nullopt, NamedColor::Black},
          {ThemeToken::user_message_background, std::nullopt, NamedColor::Blue},
          {ThemeToken::assistant_message_background, std::nullopt, NamedColor::Green},
          {ThemeToken::facet_chrome, NamedColor::Red},
          {ThemeToken::family_unknown, NamedColor::LightRed},
          {ThemeToken::muted, NamedColor::DarkGray},
          {ThemeToken::success, NamedColor::LightGreen},
          {ThemeToken::error, NamedColor::Red},
          {ThemeToken::warning, NamedColor::Yellow},
          {ThemeToken::info, NamedColor::Cyan},
          {ThemeToken::tool_detail_bar, NamedColor::Gray},
          {ThemeToken::expansion_indicator, NamedColor::Cyan},
          {ThemeToken::accent, NamedColor::Cyan},
          {ThemeToken::border, NamedColor::Gray},
      }, NamedColor::Black);
  return theme;
}

TEST(RecordedStreams, DrawnThroughTheSurfaceAt80x24) {
  const std::filesystem::path data = std::filesystem::path(OW_SOURCE_DIR) / "src/cli/tui/reducer/testdata";
  for (const char* name : {"hello", "thinking", "list_files"}) {
    ReplayResult r = replay_recording(read_file(data / (std::string(name) + ".jsonl")),
                                      read_file(data / (std::string(name) + ".prompt")));
    ASSERT_EQ(r.unparsed, 0u) << name;
    ConversationSurfaceState surface;
    tk::Buffer buffer(tk::Rect{0, 0, 80, 24});
    ConversationView view = ConversationView::from_app_state(r.state);
    // Well after the replay's last event, which ended each turn.
    view.now = rt::Instant(std::chrono::seconds(2000));
    view.utc_now = base::Timestamp{1'767'226'000, 0};
    render_conversation_surface(surface, buffer.area(), buffer, view, r.state, screen_theme(), {});
    tk::testing::TestBackend backend(80, 24);
    ASSERT_TRUE(backend.draw(tk::Buffer(buffer.area()).diff(buffer)));
    EXPECT_TRUE(tk::testing::matches_snapshot(
        backend.buffer(),
        surface_testing::snapshot(std::string("stream_") + name + "_80x24")))
        << name;
  }
}

}  // namespace
}  // namespace ow::cli::tui
