#include "cli/tui/surface/system_event_card.hpp"

#include <gtest/gtest.h>

#include "cli/tui/surface/derive.hpp"
#include "cli/tui/surface/surface_testing.hpp"
#include "cli/tui/surface/truncate.hpp"

namespace ow::cli::tui {
namespace {

namespace tk = ::ow::tui;
using namespace surface_testing;
using tk::NamedColor;
using tui_theme::ThemeToken;

const tui_theme::Theme& event_theme() {
  static const tui_theme::Theme theme = snapshot_theme(
      {
          {ThemeToken::warning, NamedColor::Yellow},
          {ThemeToken::error, NamedColor::Red},
          {ThemeToken::info, NamedColor::Blue},
          {ThemeToken::muted, NamedColor::DarkGray},
          {ThemeToken::expansion_indicator, NamedColor::Cyan},
      });
  return theme;
}

struct Drawn {
  std::vector<std::string> rows;
  std::optional<tk::Color> head_fg;
};

// The note drawn at width 40: its head row, then its body rows.
Drawn draw(NoteKind kind, std::string text, bool expanded) {
  Conversation c;
  c.add(entry::SystemEvent{kind, std::move(text)});
  const ConversationView view = c.view();
  const std::vector<CardSlot> slots = card_keys(view, {});
  EXPECT_EQ(slots.size(), 1u);
  const std::unique_ptr<Card> card = make_card(slots[0], &view);
  CardRenderContext context;
  context.theme = &event_theme();
  context.view = &view;
  context.expanded = expanded ? 1 : 0;
  const std::uint16_t body = card->body_height(40, 0, context);
  tk::Buffer buffer(tk::Rect{0, 0, 40, static_cast<std::uint16_t>(1 + body)});
  card->render_head({0, 0, 40, 1}, buffer, context);
  card->render_body({0, 1, 40, body}, buffer, context);
  Drawn d;
  d.head_fg = buffer.cell({0, 0})->fg;
  for (std::uint16_t y = 0; y < buffer.area().height; ++y) {
    std::string row;
    for (std::uint16_t x = 0; x < 40; ++x) row += buffer.cell({x, y})->symbol.view();
    while (!row.empty() && row.back() == ' ') row.pop_back();
    d.rows.push_back(row);
  }
  return d;
}

TEST(SystemEventCard, KindsCollapsedAndExpanded) {
  struct Case {
    const char* name;
    NoteKind kind;
    const char* text;
    bool expanded;
    std::vector<std::string> rows;
    NamedColor head;
  };
  const std::vector<Case> cases{
      {"kind 0, a stream gap", NoteKind::stream_gap, "events were skipped", false, {"events were skipped"}, NamedColor::Yellow},
      {"kind 1, a failure", NoteKind::failure, "request failed", false, {"request failed"}, NamedColor::Red},
      {"kind 4, collapsed has no indicator and shows the body", NoteKind::model_switched,
       "Model switched\n  from: a\n  to: b", false, {"Model switched", "  from: a", "  to: b"}, NamedColor::Blue},
      {"a notice of several lines is kind 4", NoteKind::notice, "Title\nmore", false, {"Title", "more"}, NamedColor::Blue},
      {"kind 11 collapsed", NoteKind::mcp_disconnected, "server gone\nreason: eof", false, {"server gone ▸"},
       NamedColor::Yellow},
      {"kind 11 expanded", NoteKind::mcp_disconnected, "server gone\nreason: eof", true,
       {"server gone ▾", "reason: eof"}, NamedColor::Yellow},
      {"kind 11 with a blank body has no indicator", NoteKind::mcp_disconnected, "server gone\n  ", false,
       {"server gone"}, NamedColor::Yellow},
  };
  for (const Case& k : cases) {
    const Drawn d = draw(k.kind, k.text, k.expanded);
    EXPECT_EQ(d.rows, k.rows) << k.name;
    EXPECT_EQ(d.head_fg, tk::Color(k.head)) << k.name;
  }
  EXPECT_EQ(system_event_kind(NoteKind::caution, "x"), 0);
  EXPECT_EQ(system_event_kind(NoteKind::malformed_frame, "x"), 1);
  EXPECT_EQ(system_event_kind(NoteKind::daemon_link, "x"), 2);
}

TEST(SystemEventCard, AMalformedFrameHeadlineIsCutWithAnEllipsis) {
  const Drawn d = draw(NoteKind::malformed_frame, "malformed frame: " + std::string(100, 'x') + "\x1b[2J", false);
  ASSERT_EQ(d.rows.size(), 1u);
  EXPECT_EQ(d.rows[0], "malformed frame: " + std::string(22, 'x') + "…");
  EXPECT_EQ(d.head_fg, tk::Color(NamedColor::Red));
}

TEST(Truncate, ByColumnsAndWholeGraphemes) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string ellipsis, dots;
  };
  const std::vector<Case> cases{
      {"hello", 5, "hello", "hello"},   // fits: unchanged
      {"hello", 4, "hel…", "h..."},
      {"hello", 1, "…", "."},           // the marker itself cut
      {"hello", 0, "", ""},
      {"中文字", 4, "中…", "..."},      // a wide character is not split
      {"e\u0301e\u0301e\u0301", 2, "e\u0301…", ".."},  // combining marks stay with their base
  };
  for (const Case& k : cases) {
    EXPECT_EQ(truncate_with_ellipsis(k.text, k.limit), k.ellipsis) << k.text << " " << k.limit;
    EXPECT_EQ(truncate_with_dots(k.text, k.limit), k.dots) << k.text << " " << k.limit;
  }
}

}  // namespace
}  // namespace ow::cli::tui
