#include "cli/tui/surface/local_command_card.hpp"

#include <gtest/gtest.h>

#include "cli/tui/surface/derive.hpp"
#include "cli/tui/surface/surface_testing.hpp"
#include "tui_kit/testing/buffer_text.hpp"
#include "tui_kit/testing/test_backend.hpp"

namespace ow::cli::tui::local_command_card_test {
namespace {

namespace tk = ::ow::tui;
using namespace surface_testing;
using tk::NamedColor;
using tui_theme::ThemeToken;

const tui_theme::Theme& command_theme() {
  static const tui_theme::Theme theme = snapshot_theme({
      {ThemeToken::body, NamedColor::White},
      {ThemeToken::muted, NamedColor::DarkGray},
      {ThemeToken::muted_emphasis, NamedColor::Gray},
      {ThemeToken::error, NamedColor::Red},
      {ThemeToken::warning, NamedColor::Yellow},
      {ThemeToken::tool_detail_bar, NamedColor::Blue},
  });
  return theme;
}

tk::Buffer draw(const entry::LocalCommand& command, std::uint16_t width = 30) {
  Conversation c;
  c.add(command);
  const ConversationView view = c.view();
  const std::vector<CardSlot> slots = card_keys(view, {});
  EXPECT_EQ(slots.size(), 1u);
  const std::unique_ptr<Card> card = make_card(slots.at(0), &view);
  EXPECT_NE(dynamic_cast<const LocalCommandCard*>(card.get()), nullptr);
  CardRenderContext context;
  context.theme = &command_theme();
  context.view = &view;
  const std::uint16_t rows = card->body_height(width, 0, context);
  tk::Buffer buffer(tk::Rect{0, 0, width, static_cast<std::uint16_t>(1 + rows)});
  card->render_head({0, 0, width, 1}, buffer, context);
  card->render_body({0, 1, width, rows}, buffer, context);
  tk::testing::TestBackend backend(width, buffer.area().height);
  EXPECT_TRUE(backend.draw(tk::Buffer(buffer.area()).diff(buffer)));
  return backend.buffer();
}

std::vector<std::string> rows_of(const tk::Buffer& b) {
  std::vector<std::string> out;
  for (std::uint16_t y = 0; y < b.area().height; ++y) {
    std::string row;
    for (std::uint16_t x = 0; x < b.area().width; ++x) row += b.cell({x, y})->symbol.view();
    while (!row.empty() && row.back() == ' ') row.pop_back();
    out.push_back(row);
  }
  return out;
}

TEST(LocalCommandCard, GoldenScreens) {
  struct Case {
    const char* snap;
    entry::LocalCommand command;
  };
  const std::vector<Case> cases{
      {"local_command_both_streams", {"echo out; echo err >&2", "out\n", "err\n", 0, false}},
      {"local_command_shared_failure", {"false", "", "", 1, true}},
      {"local_command_killed", {"sleep 60", "", "Killed\n", std::nullopt, false}},
  };
  for (const Case& k : cases) {
    EXPECT_TRUE(tk::testing::matches_snapshot(draw(k.command), snapshot(k.snap))) << k.snap;
  }
}

TEST(LocalCommandCard, BlocksAndWrapping) {
  struct Case {
    const char* name;
    entry::LocalCommand command;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases{
      {"nothing printed: the command, the exit and the visibility",
       {"true", "", "", 0, true},
       {"!! true", "┃ Command:", "┃ true", "", "┃ Exit status: 0 (success)", "", "┃ Agent can see this output"}},
      {"each output line wraps on its own, line breaks kept",
       {"printf", "a\n" + std::string(30, 'b') + "\n\nc", "", 3, false},
       {"! printf", "┃ Command:", "┃ printf", "", "┃ stdout:", "┃ a", "┃ " + std::string(28, 'b'), "┃ bb", "┃", "┃ c", "",
        "┃ Exit status: 3", "", "┃ Agent cannot see this output"}},
      {"a command of two lines keeps both under the bar and reads as one in the head",
       {"echo a\necho b", "", "", 0, false},
       {"! echo a echo b", "┃ Command:", "┃ echo a", "┃ echo b", "", "┃ Exit status: 0 (success)", "",
        "┃ Agent cannot see this output"}},
      {"escape sequences reach no cell",
       {"ls", "\x1b[31mred\x1b[0m\n", "", 0, false},
       {"! ls", "┃ Command:", "┃ ls", "", "┃ stdout:", "┃ \uFFFD[31mred\uFFFD[0m", "", "┃ Exit status: 0 (success)", "",
        "┃ Agent cannot see this output"}},
  };
  for (const Case& k : cases) EXPECT_EQ(rows_of(draw(k.command)), k.rows) << k.name;
}

}  // namespace
}  // namespace ow::cli::tui::local_command_card_test
