// Drawing one card of a small conversation for the card tests: head and body at a width, as
// the terminal shows them, with the rows as plain text and the buffer for golden screens.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/tui/surface/card.hpp"
#include "cli/tui/surface/derive.hpp"
#include "cli/tui/surface/surface_testing.hpp"
#include "tui_kit/testing/buffer_text.hpp"
#include "tui_kit/testing/test_backend.hpp"

namespace ow::cli::tui::surface_testing {

inline const tui_theme::Theme& card_theme() {
  using tui_theme::ThemeToken;
  using ::ow::tui::NamedColor;
  static const tui_theme::Theme theme = snapshot_theme({
      {ThemeToken::body, NamedColor::White},
      {ThemeToken::muted, NamedColor::DarkGray},
      {ThemeToken::dim, NamedColor::Gray},
      {ThemeToken::error, NamedColor::Red},
      {ThemeToken::warning, NamedColor::Yellow},
      {ThemeToken::success, NamedColor::Green},
      {ThemeToken::accent, NamedColor::Cyan},
      {ThemeToken::focus_ring, NamedColor::LightMagenta},
      {ThemeToken::plugin_accent, NamedColor::Magenta},
      {ThemeToken::tool_detail_bar, NamedColor::Blue},
      {ThemeToken::expansion_indicator, NamedColor::LightGreen},
  });
  return theme;
}

struct DrawnCard {
  ::ow::tui::Buffer buffer;
  std::vector<std::string> rows;
  std::uint16_t body_height = 0;
};

inline std::vector<std::string> buffer_rows(const ::ow::tui::Buffer& b) {
  std::vector<std::string> out;
  for (std::uint16_t y = 0; y < b.area().height; ++y) {
    std::string row;
    for (std::uint16_t x = 0; x < b.area().width; ++x) row += b.cell({x, y})->symbol.view();
    while (!row.empty() && row.back() == ' ') row.pop_back();
    out.push_back(row);
  }
  return out;
}

struct DrawOptions {
  bool expanded = false;
  bool focused = false;
  bool all_reminders = true;  // quiet reminders have cards too
};

// The conversation's only card, head and body, at `width`.
inline DrawnCard draw_only_card(const Conversation& c, std::uint16_t width, DrawOptions options = {}) {
  namespace tk = ::ow::tui;
  const ConversationView view = c.view();
  const std::vector<CardSlot> slots = card_keys(view, DeriveOptions{false, options.all_reminders});
  EXPECT_EQ(slots.size(), 1u);
  if (slots.empty()) return {tk::Buffer(tk::Rect{0, 0, width, 1}), {}, 0};
  const std::unique_ptr<Card> card = make_card(slots.at(0), &view);
  CardRenderContext context;
  context.theme = &card_theme();
  context.view = &view;
  context.expanded = options.expanded ? 1 : 0;
  context.focused = options.focused ? 1 : 0;
  const std::uint16_t rows = card->body_height(width, 0, context);
  tk::Buffer buffer(tk::Rect{0, 0, width, static_cast<std::uint16_t>(1 + rows)});
  card->render_head({0, 0, width, 1}, buffer, context);
  card->render_body({0, 1, width, rows}, buffer, context);
  tk::testing::TestBackend backend(width, buffer.area().height);
  EXPECT_TRUE(backend.draw(tk::Buffer(buffer.area()).diff(buffer)));
  return {backend.buffer(), buffer_rows(backend.buffer()), rows};
}

inline DrawnCard draw_entry_card(ConversationEntry e, std::uint16_t width, DrawOptions options = {}) {
  Conversation c;
  c.add(std::move(e));
  return draw_only_card(c, width, options);
}

}  // namespace ow::cli::tui::surface_testing
