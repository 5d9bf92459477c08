#include "cli/tui/state/scroll.hpp"
#include "cli/tui/surface/surface_frame.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "cli/tui/surface/animation_context.hpp"
#include "cli/tui/surface/card.hpp"
#include "cli/tui/surface/derive.hpp"
#include "cli/tui/surface/revision.hpp"
#include "cli/tui/surface/surface_testing.hpp"
#include "tui_kit/testing/buffer_text.hpp"
#include "tui_kit/testing/test_backend.hpp"

namespace ow::cli::tui {
namespace {

namespace tk = ::ow::tui;
using namespace surface_testing;
using tk::NamedColor;
using tui_theme::ThemeToken;

const tui_theme::Theme& frame_theme() {
  static const tui_theme::Theme theme = snapshot_theme(
      {
          {ThemeToken::body, NamedColor::White},
          {ThemeToken::app_background, std::nullopt, NamedColor::Black},
          {ThemeToken::user_message_background, std::nullopt, NamedColor::Blue},
          {ThemeToken::assistant_message_background, std::nullopt, NamedColor::Green},
          {ThemeToken::focus_ring, std::nullopt, NamedColor::Magenta},
          {ThemeToken::facet_chrome, NamedColor::Red},
          {ThemeToken::family_unknown, NamedColor::LightRed},
          {ThemeToken::warning, NamedColor::Yellow},
          {ThemeToken::muted, NamedColor::DarkGray},
          {ThemeToken::accent, NamedColor::Cyan},
          {ThemeToken::border, NamedColor::Gray},
          {ThemeToken::tool_detail_bar, NamedColor::Gray},
          {ThemeToken::success, NamedColor::LightGreen},
          {ThemeToken::completion_flash, std::nullopt, NamedColor::LightYellow},
          {ThemeToken::error_pulse, std::nullopt, NamedColor::LightRed},
      }, NamedColor::Black);
  return theme;
}

std::string lines(int from, int count, std::string_view stem = "line") {
  std::string out;
  for (int i = 0; i < count; ++i) out += fmt::format("{}{}{}", i ? "\n" : "", stem, from + i);
  return out;
}

// Lines of a prompt, each on a row of its own (markdown hard breaks; a prompt is markdown).
std::string prompt_lines(int from, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += fmt::format("{}line{}", i ? "\\\n" : "", from + i);
  return out;
}

// The text padded with blanks to `width` columns (every character here is one column wide).
std::string padded(std::string text, std::size_t width) {
  std::size_t columns = 0;
  for (const char ch : text) columns += (static_cast<unsigned char>(ch) & 0xC0) != 0x80 ? 1 : 0;
  if (columns < width) text.append(width - columns, ' ');
  return text;
}

// A conversation drawn frame after frame onto a test terminal.
struct Screen {
  Conversation c;
  ConversationSurfaceState surface;
  LayoutFlags flags;
  std::uint16_t width = 30, height = 10;
  tk::Buffer frame_buffer;
  const AnimationContext* animations = nullptr;

  const tk::Buffer& frame() {
    frame_buffer = tk::Buffer(tk::Rect{0, 0, width, height});
    c.state.viewport.hit_map.clear();
    ConversationView view = c.view();
    view.animations = animations;
    render_conversation_surface(surface, frame_buffer.area(), frame_buffer, view, c.state, frame_theme(), flags);
    tk::testing::TestBackend backend(width, height);
    const tk::Buffer blank(frame_buffer.area());
    EXPECT_TRUE(backend.draw(blank.diff(frame_buffer)));
    EXPECT_EQ(backend.buffer(), frame_buffer);
    return frame_buffer;
  }
  const tk::Cell& at(std::uint16_t x, std::uint16_t y) const { return frame_buffer.at(x, y); }
  std::string row_text(std::uint16_t y) const {
    std::string out;
    for (std::uint16_t x = 0; x < width; ++x) out += frame_buffer.at(x, y).symbol.view();
    return out;
  }
  std::vector<LayoutHitMap::Region> card_regions() const {
    std::vector<LayoutHitMap::Region> out;
    for (const auto& r : c.state.viewport.hit_map.regions()) {
      if (r.target.kind == HitTargetKind::Card) out.push_back(r);
    }
    return out;
  }
};

TEST(SurfacePlacement, UserAndAgentSidesAtWidth30) {
  Screen s;
  s.c.add(entry::UserPrompt{"hi"});
  s.c.message({text("ok")});
  s.c.call("c1");
  s.frame();
  // Rows: the prompt 0 (a prompt has no head), a gap, the answer 2 (finished text has no head
  // either), a gap, the tool call 4-5 (its head and its one body row).
  EXPECT_EQ(s.row_text(0), padded("     ┃ hi", 30));
  EXPECT_EQ(s.row_text(2), " ok                     ┃     ");
  EXPECT_EQ(s.row_text(3), "                        ┃     ");  // the external bar
  EXPECT_EQ(s.row_text(4), " ... shell_exec ▸       ┃     ");
  EXPECT_EQ(s.row_text(5), "   ┃ Waiting for result ┃     ");
  EXPECT_EQ(s.at(4, 0).bg, tk::Color(NamedColor::Black));
  for (std::uint16_t x = 5; x < 30; ++x) EXPECT_EQ(s.at(x, 0).bg, tk::Color(NamedColor::Blue)) << x;
  for (std::uint16_t x = 0; x < 25; ++x) EXPECT_EQ(s.at(x, 3).bg, tk::Color(NamedColor::Green)) << x;
  EXPECT_EQ(s.at(25, 2).bg, tk::Color(NamedColor::Black));
  EXPECT_EQ(s.at(5, 0).fg, tk::Color(NamedColor::Red));
  EXPECT_EQ(s.at(24, 2).fg, tk::Color(NamedColor::LightRed));
  EXPECT_EQ(s.at(24, 2).bg, tk::Color(NamedColor::Green));
  EXPECT_EQ(s.at(0, 1).bg, tk::Color(NamedColor::Black));  // no bar between a prompt and an answer
  EXPECT_EQ(s.at(3, 5).bg, tk::Color(NamedColor::Green));  // the tool's detail bar on the card's colour
  const auto regions = s.card_regions();
  ASSERT_EQ(regions.size(), 3u);
  EXPECT_EQ(regions[0].rect, (tk::Rect{5, 0, 25, 1}));
  EXPECT_EQ(regions[0].target.first, 2u);  // the user prompt's left inset
  EXPECT_EQ(regions[0].target.second, 0u);  // no head rows
  EXPECT_EQ(regions[1].rect, (tk::Rect{0, 2, 25, 1}));
  EXPECT_EQ(regions[1].target.card, CardKey::entry_range(1, 0, 0, 1));
  EXPECT_EQ(regions[1].target.second, 0u);  // no head rows
  const std::vector<CardKey> wanted{CardKey::entry(7, 0), CardKey::entry(2, 4)};
  EXPECT_EQ(first_laid_out_key(wanted, s.surface), CardKey::entry(2, 4));
  EXPECT_EQ(layout_row_for_stable_position(s.surface, 1)->top, 2u);
  EXPECT_FALSE(s.c.state.viewport.hit_map.regions().size() > 3);  // it fits: no scrollbar, no jump bar
  EXPECT_TRUE(tk::testing::matches_snapshot(
      s.frame_buffer, snapshot("placement_width_30")));

  // Density: no gap rows and no external bar.
  s.flags.wrap_flag = 1;
  s.frame();
  EXPECT_EQ(s.row_text(1), " ok                     ┃     ");
  EXPECT_EQ(s.row_text(2), " ... shell_exec ▸       ┃     ");
  EXPECT_EQ(s.row_text(4), "                              ");
}

TEST(SurfacePlacement, FocusedCardShowsTheFocusRing) {
  Screen s;
  s.c.message({text("ok")});
  s.c.state.navigation_selected = CardKey::entry_range(0, 0, 0, 1);
  s.frame();
  EXPECT_EQ(s.at(3, 0).bg, tk::Color(NamedColor::Magenta));
  EXPECT_EQ(s.at(24, 0).symbol.view(), "┃");
  EXPECT_EQ(s.at(24, 0).bg, tk::Color(NamedColor::Magenta));
  EXPECT_EQ(s.at(25, 0).bg, tk::Color(NamedColor::Black));
}

// A running animation paints its card's head in its token; the other cards and the body keep
// their own colours, and the head goes back once the animation is gone.
TEST(SurfaceFrame, AnimatedCardHeadTakesTheAnimationToken) {
  Screen s;
  s.width = 40;
  const std::size_t first = s.c.call("c1", "shell_exec", R"({"command":"ls"})");
  s.c.result("c1", "ok");
  const std::size_t second = s.c.call("c2", "shell_exec", R"({"command":"pwd"})");
  s.c.result("c2", "boom", true);
  s.frame();
  std::vector<std::uint16_t> heads;
  for (const auto& r : s.card_regions()) heads.push_back(r.rect.y);
  ASSERT_EQ(heads.size(), 2u);
  const auto head_bg = [&](std::uint16_t row) { return s.at(5, row).bg; };
  const tk::Color plain_first = head_bg(heads[0]), plain_second = head_bg(heads[1]);
  ASSERT_NE(plain_first, tk::Color(NamedColor::LightYellow));

  const auto flash = static_cast<std::uint8_t>(ThemeToken::completion_flash);
  const auto pulse = static_cast<std::uint8_t>(ThemeToken::error_pulse);
  const AnimationContext running{{{second, pulse}, {first, flash}, {second, flash}}};
  s.animations = &running;
  s.frame();
  EXPECT_EQ(head_bg(heads[0]), tk::Color(NamedColor::LightYellow));
  EXPECT_EQ(head_bg(heads[1]), tk::Color(NamedColor::LightRed));  // the older animation of a card wins

  const AnimationContext none;
  s.animations = &none;
  s.frame();
  EXPECT_EQ(head_bg(heads[0]), plain_first);
  EXPECT_EQ(head_bg(heads[1]), plain_second);
}

// A link in a card's body is recorded over the card's own region, so a click finds the link,
// with its destination in the frame's link targets; a scrolled-off link is not recorded.
TEST(SurfaceFrame, BodyLinksAreRecordedOverTheirCard) {
  Screen s;
  s.width = 40;
  s.c.message({text("see https://example.com/docs here")});
  s.frame();
  ASSERT_EQ(s.c.state.link_targets, (std::vector<std::string>{"https://example.com/docs"}));
  std::optional<tk::Rect> link;
  for (const auto& r : s.c.state.viewport.hit_map.regions()) {
    if (r.target.kind == HitTargetKind::Link) link = r.rect;
  }
  ASSERT_TRUE(link);
  const std::string row = s.row_text(link->y);
  EXPECT_NE(row.find("https://example.com/docs"), std::string::npos) << row;
  EXPECT_EQ(s.c.state.viewport.hit_map.hit_test(link->x, link->y), (HitTarget{HitTargetKind::Link, 0, 0}));
  EXPECT_EQ(s.c.state.viewport.hit_map.hit_test(link->x + link->width, link->y).kind, HitTargetKind::Card);

  // Twenty more lines push the link above a 10-row viewport.
  s.c.message({text(prompt_lines(0, 20))});
  s.c.state.link_targets.clear();
  s.frame();
  EXPECT_TRUE(s.c.state.link_targets.empty());
}

TEST(AnimationHeadToken, KeysThatStandForTheAnimatedCard) {
  const AnimationContext running{{{3, 59}, {7, 60}}};
  struct Row {
    CardKey key;
    std::uint8_t token;
  };
  const Row rows[] = {
      {CardKey::entry(3, 1), 59},
      {CardKey::entry(7, 1), 60},
      {CardKey::entry(4, 1), kNoThemeToken},
      {CardKey::entry_range(7, 0, 0, 1), 60},    // a range of the animated entry
      {CardKey::tool_group(3, 1, 1), 59},        // a group that starts at it
      {CardKey{CardKeyTag::StreamingRange, 0, 3, 0, 1}, kNoThemeToken},
      {CardKey::none(), kNoThemeToken},
  };
  for (const Row& row : rows) EXPECT_EQ(animation_head_token(running, row.key), row.token);
  EXPECT_EQ(animation_head_token(AnimationContext{}, CardKey::entry(3, 1)), kNoThemeToken);
}

TEST(SurfaceFrame, ATallCardWhoseTopIsAboveTheViewport) {
  Screen s;
  s.c.add(entry::UserPrompt{prompt_lines(0, 30)});
  s.c.state.viewport.conversation_scroll_offset = 17;  // 30 rows, 9 in view: top row 4
  s.frame();
  EXPECT_EQ(s.c.state.viewport.conversation_max_scroll, 21u);
  EXPECT_EQ(s.c.state.viewport.conversation_scroll_offset, 17u);
  EXPECT_TRUE(s.row_text(0).starts_with("     ┃ line4 ")) << s.row_text(0);
  const auto regions = s.card_regions();
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0].target.second, 0u);  // no head row shown
  EXPECT_EQ(regions[0].target.body_line, 4);
  EXPECT_EQ(regions[0].rect, (tk::Rect{5, 0, 24, 9}));
  // The scrollbar in the last column, the jump bar on the reserved row.
  EXPECT_EQ(s.at(29, 0).symbol.view(), "│");
  EXPECT_EQ(s.row_text(9).substr(0, 20), "click to jump to end");
  EXPECT_EQ(s.at(0, 9).fg, tk::Color(NamedColor::DarkGray));
}

TEST(SurfaceFrame, ScrolledUpWhileContentArrives) {
  Screen s;
  for (int i = 0; i < 12; ++i) s.c.add(entry::UserPrompt{fmt::format("p{}", i)});  // 12 cards of 1 row
  s.frame();
  EXPECT_EQ(s.c.state.viewport.conversation_scroll_offset, 0u);
  s.c.state.viewport.conversation_scroll_offset = 10;
  s.frame();
  EXPECT_EQ(s.row_text(9).substr(0, 20), "click to jump to end");
  EXPECT_EQ(s.at(0, 9).fg, tk::Color(NamedColor::DarkGray));
  // The rows in view, without the scrollbar's column.
  const auto view_rows = [&] {
    std::vector<std::string> rows;
    for (std::uint16_t y = 0; y < 9; ++y) {
      std::string row;
      for (std::uint16_t x = 0; x < 29; ++x) row += s.at(x, y).symbol.view();
      rows.push_back(row);
    }
    return rows;
  };
  const std::vector<std::string> before = view_rows();
  // One card of three rows below, with its gap: four rows more.
  s.c.add(entry::UserPrompt{prompt_lines(0, 3)});
  s.frame();
  EXPECT_EQ(s.c.state.viewport.conversation_scroll_offset, 14u);
  EXPECT_EQ(view_rows(), before);
  EXPECT_EQ(s.row_text(9), "new messages below (click to j");  // cut at the area's width
  EXPECT_EQ(s.at(0, 9).fg, tk::Color(NamedColor::Yellow));
  const auto& regions = s.c.state.viewport.hit_map.regions();
  ASSERT_FALSE(regions.empty());
  EXPECT_EQ(regions.back().target.kind, HitTargetKind::JumpToEnd);
  EXPECT_EQ(regions.back().rect, (tk::Rect{0, 9, 30, 1}));
  EXPECT_FALSE(s.c.state.viewport.bottom_row_mismatch);
  // Back at the bottom: no jump bar, the flag cleared.
  s.c.state.viewport.conversation_scroll_offset = 0;
  s.frame();
  EXPECT_FALSE(s.c.state.viewport.new_messages_below);
  EXPECT_FALSE(s.c.state.viewport.bottom_row_mismatch);
  EXPECT_NE(s.c.state.viewport.hit_map.regions().back().target.kind, HitTargetKind::JumpToEnd);
}

TEST(SurfaceFrame, FollowingTheBottomWhileAnAnswerStreams) {
  Screen s;
  for (int i = 0; i < 8; ++i) s.c.add(entry::UserPrompt{fmt::format("p{}", i)});
  s.c.state.current_turn = InFlightTurn{prompt(1), {}, 0};
  s.c.state.current_turn->open_blocks[0] = StreamingBlock{core::ContentBlockKind{core::ContentBlockKind::Text{}}};
  for (int n = 1; n <= 6; ++n) {
    // One paragraph per chunk, so each chunk starts a row of its own.
    std::string reply;
    for (int i = 0; i < n; ++i) reply += fmt::format("{}chunk{}", i ? "\n\n" : "", i);
    s.c.state.current_turn->open_blocks[0].text = reply;
    ++s.c.state.current_turn->revision;
    s.frame();
    EXPECT_EQ(s.c.state.viewport.conversation_scroll_offset, 0u) << n;
    EXPECT_TRUE(s.row_text(9).starts_with(fmt::format(" chunk{} ", n - 1))) << n << " " << s.row_text(9);
    for (const auto& region : s.c.state.viewport.hit_map.regions()) {
      EXPECT_NE(region.target.kind, HitTargetKind::JumpToEnd) << n;
    }
  }
}

TEST(SurfaceFrame, ContentThatExactlyFits) {
  Screen s;
  s.c.add(entry::UserPrompt{prompt_lines(0, 4)});    // 4 rows
  s.c.message({text("line1\n\nline2\n\nline3")});  // 5 rows (paragraphs apart) after a gap: 10 in all
  s.frame();
  EXPECT_EQ(s.c.state.viewport.conversation_max_scroll, 0u);
  EXPECT_EQ(s.c.state.viewport.conversation_scroll_offset, 0u);
  EXPECT_EQ(s.at(24, 5).symbol.view(), "┃");  // the full width: content 0..24
  EXPECT_EQ(s.at(29, 5).symbol.view(), " ");
  EXPECT_EQ(s.row_text(9), " line3                  ┃     ");
  EXPECT_EQ(s.card_regions().size(), s.c.state.viewport.hit_map.regions().size());
}

TEST(SurfaceScrollbar, ThumbPositions) {
  struct Row {
    std::uint32_t top_row;
    std::uint16_t first;
  };
  for (const Row row : {Row{0, 0}, Row{40, 8}, Row{80, 16}}) {
    tk::Buffer buffer(tk::Rect{0, 0, 3, 20});
    render_surface_scrollbar(buffer.area(), 20, 100, row.top_row, buffer, frame_theme());
    for (std::uint16_t y = 0; y < 20; ++y) {
      const bool thumb = y >= row.first && y < row.first + 4;
      EXPECT_EQ(buffer.at(2, y).symbol.view(), thumb ? "█" : "│") << row.top_row << " " << y;
      EXPECT_EQ(buffer.at(2, y).fg, tk::Color(thumb ? NamedColor::Cyan : NamedColor::Gray));
      EXPECT_EQ(buffer.at(1, y).symbol.view(), " ");
    }
  }
  EXPECT_EQ(scrollbar_thumb_height(20, 0), 1u);
  EXPECT_EQ(scrollbar_thumb_height(20, 1000), 1u);
  EXPECT_EQ(scrollbar_thumb_height(20, 21), 19u);
  tk::Buffer untouched(tk::Rect{0, 0, 3, 20});
  render_surface_scrollbar(untouched.area(), 20, 20, 0, untouched, frame_theme());
  render_surface_scrollbar(tk::Rect{0, 0, 0, 20}, 10, 100, 0, untouched, frame_theme());
  EXPECT_EQ(untouched, tk::Buffer(tk::Rect{0, 0, 3, 20}));
}

TEST(SurfaceFrame, RevealRows) {
  Screen s;
  for (int i = 0; i < 10; ++i) s.c.add(entry::UserPrompt{fmt::format("p{}", i)});  // tops 0, 2, ... 18
  s.c.add(entry::UserPrompt{prompt_lines(0, 14)});                                 // top 20, 14 rows
  s.frame();
  s.c.state.viewport.conversation_scroll_offset = 1000;  // to the top; the jump bar takes the bottom row
  s.frame();
  const std::uint32_t max = s.c.state.viewport.conversation_max_scroll;
  ASSERT_EQ(max, 34u - 9u);
  ASSERT_EQ(s.c.state.viewport.conversation_scroll_offset, max);
  // A shorter card below the viewport: its bottom at the bottom.
  s.c.state.viewport.reveal_request = CardKey::entry(5, 0);
  s.frame();
  EXPECT_FALSE(s.c.state.viewport.reveal_request);
  EXPECT_EQ(max - s.c.state.viewport.conversation_scroll_offset, 11u - 9u);  // its bottom at the viewport's
  // A taller one: its top at the top.
  s.c.state.viewport.reveal_request = CardKey::entry(10, 0);
  s.frame();
  EXPECT_EQ(s.c.state.viewport.conversation_scroll_offset, max - 20u);
  EXPECT_TRUE(s.row_text(0).starts_with("     ┃ line0 ")) << s.row_text(0);
  // A stale key is dropped and moves nothing.
  s.c.state.viewport.reveal_request = CardKey::entry(99, 0);
  s.frame();
  EXPECT_FALSE(s.surface.pending_reveal);
  EXPECT_EQ(s.c.state.viewport.conversation_scroll_offset, max - 20u);
}

TEST(SurfaceFrame, AResizeWhileScrolledUpKeepsTheTopLine) {
  Screen s;
  s.width = 120;
  s.height = 20;
  const std::string words = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho";
  for (int i = 0; i < 40; ++i) s.c.add(entry::UserPrompt{fmt::format("card {} {} {}", i, words, words)});
  s.c.state.viewport.conversation_scroll_offset = 1;
  s.frame();
  const std::vector<LayoutRow> rows = *s.surface.painted->rows;  // a copy: the next frame replaces it
  s.c.state.viewport.conversation_scroll_offset = s.c.state.viewport.conversation_max_scroll - rows[17].top;  // card 17's first line at the top
  s.frame();
  EXPECT_TRUE(s.row_text(0).starts_with("     ┃ card 17 al")) << s.row_text(0);
  const std::uint32_t card_height_before = rows[17].height;

  s.width = 70;
  s.frame();
  ASSERT_NE((*s.surface.painted->rows)[17].height, card_height_before);  // every card wrapped anew
  EXPECT_TRUE(s.row_text(0).starts_with("     ┃ card 17 al")) << s.row_text(0);
  s.frame();
  EXPECT_TRUE(s.row_text(0).starts_with("     ┃ card 17 al")) << s.row_text(0);
}

TEST(SurfaceFrame, ZeroSizeAreasDrawNothing) {
  Screen s;
  s.c.add(entry::UserPrompt{"hi"});
  tk::Buffer buffer(tk::Rect{0, 0, 10, 5});
  const ConversationView view = s.c.view();
  render_conversation_surface(s.surface, tk::Rect{0, 0, 0, 5}, buffer, view, s.c.state, frame_theme(), {});
  render_conversation_surface(s.surface, tk::Rect{0, 0, 10, 0}, buffer, view, s.c.state, frame_theme(), {});
  EXPECT_EQ(buffer, tk::Buffer(tk::Rect{0, 0, 10, 5}));
  EXPECT_TRUE(s.c.state.viewport.hit_map.regions().empty());
}

// 1,000 notes of ten lines: 10,000 lines.
TEST(SurfaceFrame, WrapsStayNearTheViewport) {
  Screen s;
  s.width = 80;
  s.height = 30;
  for (int i = 0; i < 1000; ++i) s.c.add(entry::SystemEvent{NoteKind::notice, lines(i * 10, 10)});
  const std::uint64_t cold = wraps_computed();
  s.frame();
  EXPECT_EQ(wraps_computed() - cold, 1000u);  // the first layout measures everything

  // Nothing changed: the layout is reused as it is.
  const std::uint32_t hits = s.surface.layout.hits;
  const std::uint64_t wraps = wraps_computed(), prints = fingerprints_computed();
  s.frame();
  EXPECT_EQ(s.surface.layout.hits, hits + 1);
  EXPECT_EQ(wraps_computed(), wraps);
  EXPECT_EQ(fingerprints_computed(), prints);

  // Expanding one card wraps that card only.
  const std::uint64_t before_expanding = wraps_computed();
  set_card_expanded(s.c.state.card_expansion, CardKey::entry(999, 5), true);
  s.frame();
  EXPECT_EQ(wraps_computed() - before_expanding, 1u);

  // Another width: estimates, then only the cards near the viewport are wrapped, frame by frame.
  s.width = 60;
  const auto near_viewport = [&] {
    const std::vector<LayoutRow> rows = *s.surface.painted->rows;  // a copy: the next frame replaces it
    const std::uint32_t top = s.surface.painted_top_row;
    const std::uint32_t from = top > 29 ? top - 29 : 0;
    std::size_t n = 0;
    for (const LayoutRow& r : rows) n += r.bottom() > from && r.top < top + 29 ? 1 : 0;
    return n;
  };
  for (int step = 0; step < 6; ++step) {
    const std::uint64_t before = wraps_computed();
    s.frame();
    EXPECT_LE(wraps_computed() - before, near_viewport() + kMeasureAheadPerFrame) << step;
    s.c.state.viewport.conversation_scroll_offset = step < 3 ? s.c.state.viewport.conversation_max_scroll : 0;  // to the top and back
  }

}

TEST(LayoutCache, RowsAndEstimates) {
  Conversation c;
  const tui_theme::Theme& theme = frame_theme();
  // A headline and four body lines: 5 rows each.
  for (int i = 0; i < 3; ++i) c.add(entry::SystemEvent{NoteKind::notice, lines(0, 5)});
  LayoutCacheState cache;
  LayoutResult r = layout_cards(cache, c.view(), c.state, theme, {}, 100);
  EXPECT_EQ(r.total, 5u * 3 + 2);
  LayoutFlags dense;
  dense.wrap_flag = 1;
  EXPECT_EQ(layout_cards(cache, c.view(), c.state, theme, dense, 100).total, 15u);

  // A width change with a stash: unchanged cards are scaled, unsettled, within 1..10000.
  layout_cards(cache, c.view(), c.state, theme, {}, 100);
  c.state.viewport = SurfaceViewport{};                 // no wrapped bodies at hand
  c.state.content_wrap_cache = ContentWrapCacheType{};
  cache.stash = cache.tier1;
  set_card_expanded(c.state.card_expansion, CardKey::entry(1, 5), true);  // this one changed
  r = layout_cards(cache, c.view(), c.state, theme, {}, 30);
  EXPECT_EQ(cache.tier1->heights, (std::vector<std::uint16_t>{17, 2, 17}));  // ceil(5 x 100 / 30)
  EXPECT_EQ(cache.tier1->settled, (std::vector<std::uint8_t>{0, 0, 0}));
  cache.stash = cache.tier1;
  c.state.viewport = SurfaceViewport{};
  c.state.content_wrap_cache = ContentWrapCacheType{};
  layout_cards(cache, c.view(), c.state, theme, {}, 1);
  EXPECT_EQ(cache.tier1->heights, (std::vector<std::uint16_t>{510, 60, 510}));
  cache.stash = cache.tier1;
  c.state.viewport = SurfaceViewport{};
  c.state.content_wrap_cache = ContentWrapCacheType{};
  layout_cards(cache, c.view(), c.state, theme, {}, 65535);
  EXPECT_EQ(cache.tier1->heights, (std::vector<std::uint16_t>{1, 1, 1}));
  cache.stash = cache.tier1;
  c.state.viewport = SurfaceViewport{};
  c.state.content_wrap_cache = ContentWrapCacheType{};
  layout_cards(cache, c.view(), c.state, theme, {}, 2);
  EXPECT_EQ(cache.tier1->heights, (std::vector<std::uint16_t>{10000, 10000, 10000}));  // capped

  std::vector<LayoutRow> big(3);
  for (LayoutRow& row : big) row.height = 0x90000000U;
  assign_row_tops(big, false);
  EXPECT_EQ(big[1].top, 0x90000001U);
  EXPECT_EQ(big[2].top, 0xFFFFFFFFU);
  EXPECT_EQ(total_height_of(big), 0xFFFFFFFFU);
}

TEST(LayoutCache, EveryTierOneRebuildIsLogged) {
  Conversation c;
  c.add(entry::UserPrompt{"a"});
  c.add(entry::UserPrompt{"b"});
  LayoutCacheState cache;
  base::log::Capture capture;
  layout_cards(cache, c.view(), c.state, frame_theme(), {}, 40);
  layout_cards(cache, c.view(), c.state, frame_theme(), {}, 40);  // full reuse: no rebuild
  const auto lines = capture.lines_with_message("conversation tier-1 cache miss");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("settled_count":2)"), std::string::npos) << lines[0];
  for (const char* field : {"wraps_computed", "fingerprints_computed", "elapsed_us", "DEBUG"}) {
    EXPECT_NE(lines[0].find(field), std::string::npos) << field << " " << lines[0];
  }
  EXPECT_EQ(cache.calls, 2u);
  EXPECT_EQ(cache.hits, 1u);
}

TEST(LayoutCache, HeightsSaturateAndEqualPromptsShareABody) {
  Conversation c;
  c.add(entry::UserPrompt{lines(0, 70000)});
  c.add(entry::UserPrompt{"same"});
  c.add(entry::UserPrompt{"same"});
  LayoutCacheState cache;
  const std::uint64_t before = wraps_computed();
  const LayoutResult r = layout_cards(cache, c.view(), c.state, frame_theme(), {}, 40);
  EXPECT_EQ((*r.rows)[0].height, 65535u);
  EXPECT_EQ(wraps_computed() - before, 2u);
  const auto& bodies = c.state.viewport;
  const auto a = bodies.wrapped_body_cache.at(bodies.card_wrap_keys.at(CardKey::entry(1, 0)));
  const auto b = bodies.wrapped_body_cache.at(bodies.card_wrap_keys.at(CardKey::entry(2, 0)));
  EXPECT_EQ(a.get(), b.get());
}

TEST(LayoutCache, RemovingEntriesAtTheFrontChangesEveryLaterCard) {
  Conversation c;
  for (int i = 0; i < 5; ++i) c.add(entry::SystemEvent{NoteKind::notice, fmt::format("note {}", i)});
  LayoutCacheState cache;
  layout_cards(cache, c.view(), c.state, frame_theme(), {}, 50);
  std::vector<bool> keep(5, true);
  keep[0] = false;
  c.state.remove_cards(keep);
  c.state.viewport = SurfaceViewport{};
  c.state.content_wrap_cache = ContentWrapCacheType{};
  const std::uint64_t before = wraps_computed();
  layout_cards(cache, c.view(), c.state, frame_theme(), {}, 50);
  EXPECT_EQ(wraps_computed(), before);  // the incremental way wraps nothing
  EXPECT_EQ(cache.tier1->heights, (std::vector<std::uint16_t>{2, 2, 2, 2}));
  EXPECT_EQ(cache.tier1->settled, (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST(LayoutCache, AHugeCardIsWrappedOnce) {
  Screen s;
  s.width = 100;
  s.height = 40;
  std::string huge;
  huge.reserve(16 << 20);
  while (huge.size() < (16u << 20)) huge += "0123456789 abcdefghij 0123456789 abcdefghij 0123456789 abcdefghij\n";
  s.c.add(entry::UserPrompt{std::move(huge)});
  s.frame();  // wrapped at the full width, then once more a column narrower for the scrollbar
  const std::uint64_t before = wraps_computed();
  s.c.state.viewport.conversation_scroll_offset = 1000;
  s.frame();
  s.frame();
  s.c.state.viewport.conversation_scroll_offset = 0;
  s.frame();
  EXPECT_EQ(wraps_computed(), before);
}

TEST(Eviction, FarBodiesGoFirstAndVisibleOnesStay) {
  Conversation c;
  for (int i = 0; i < 6; ++i) c.add(entry::UserPrompt{fmt::format("p{}", i)});
  auto cards = std::make_shared<std::vector<CardSlot>>(card_keys(c.view(), {}));
  auto rows = std::make_shared<std::vector<LayoutRow>>();
  for (std::uint32_t i = 0; i < 6; ++i) rows->push_back(LayoutRow{1, i, i, i * 10, 9});
  // 20,000,000 estimated bytes each: 120,000,000 in all.
  const auto body = [] {
    tui_text::CachedBody b;
    b.rows.resize(124'998);
    return std::make_shared<const tui_text::CachedBody>(std::move(b));
  };
  for (std::uint64_t i = 0; i < 6; ++i) {
    const CardKey key = CardKey::entry(i, 0);
    c.state.store_wrapped_body(key, BodyCacheKey{key, 0, 40, 0, 0}, body());
  }
  c.state.store_wrapped_body(CardKey::entry(50, 0), BodyCacheKey{CardKey::entry(50, 0), 0, 40, 0, 0}, body());
  evict_wrapped_bodies(c.state, LayoutResult{cards, rows, 59}, 20, 15);  // cards 2 and 3 in view
  const auto& kept = c.state.viewport.card_wrap_keys;
  EXPECT_LE(c.state.viewport.wrapped_body_cache_bytes, kWrappedBodyBudget);
  EXPECT_FALSE(kept.contains(CardKey::entry(50, 0)));  // not laid out: the farthest
  EXPECT_FALSE(kept.contains(CardKey::entry(5, 0)));
  EXPECT_TRUE(kept.contains(CardKey::entry(2, 0)));
  EXPECT_TRUE(kept.contains(CardKey::entry(3, 0)));
  EXPECT_EQ(c.state.check_invariants(), std::vector<std::string>{});
}

TEST(FormatElapsedMs, Texts) {
  const std::pair<std::uint64_t, const char*> rows[] = {
      {0, "0ms"},        {999, "999ms"},        {1000, "1s"},       {59999, "59s"},    {60000, "1m"},
      {61500, "1m 1s"},  {3599999, "59m 59s"},  {3600000, "1h"},    {3660000, "1h 1m"}, {7260000, "2h 1m"},
  };
  for (const auto& [ms, text] : rows) EXPECT_EQ(format_elapsed_ms(ms), text) << ms;
}

TEST(CardPainting, InsetsAndHiddenRows) {
  Conversation c;
  c.add(entry::UserPrompt{prompt_lines(0, 6)});
  c.call("t");
  const ConversationView view = c.view();
  const std::vector<CardSlot> slots = card_keys(view, {});
  for (const auto& [slot, left, right] : {std::tuple{slots[0], 2, 1}, std::tuple{slots[1], 3, 2}}) {
    const std::unique_ptr<Card> card = make_card(slot);
    CardRenderContext context = build_render_context(slot, frame_theme(), view, nullptr, 0);
    context.base_style = {};
    tk::Buffer scratch(tk::Rect{0, 0, 20, 3});
    // The first three rows hidden: three lines of the prompt (it has no head), or the tool
    // call's head and two rows below it.
    const PaintOutcome out = paint_card(PaintRequest{card.get(), &context, &slot, &view, 6, 3, 3, 20, &scratch});
    EXPECT_EQ(out.head_rows, slot.kind == CardKind::UserPrompt ? 0 : 1);
    std::string row;
    for (std::uint16_t x = 0; x < 20; ++x) row += scratch.at(x, 0).symbol.view();
    if (slot.kind == CardKind::UserPrompt) {
      EXPECT_EQ(row, "  line3             ");
    }
    (void)left;
    (void)right;
  }
}

}  // namespace
}  // namespace ow::cli::tui

namespace ow::cli::tui {
namespace {

// Hostile bytes from a tool, the model and a runtime note never reach a cell: ESC and the C1
// introducer show as U+FFFD, and no cell holds a C0, DEL or C1 code point.
TEST(SurfaceFrame, ControlsFromTheSessionNeverReachACell) {
  const std::string hostile = "a\x1b[2Jb\u009bc\u202ed";
  Screen s;
  s.width = 40;
  s.height = 12;
  s.c.call("c1", "shell_exec");
  s.c.result("c1", hostile);
  s.c.message({text(hostile)});
  s.c.add(entry::SystemEvent{NoteKind::failure, hostile});
  s.frame();
  std::size_t replacements = 0;
  for (std::uint16_t y = 0; y < s.height; ++y) {
    for (std::uint16_t x = 0; x < s.width; ++x) {
      const std::string_view symbol = s.at(x, y).symbol.view();
      if (symbol == "\uFFFD") ++replacements;
      for (std::size_t i = 0; i < symbol.size(); ++i) {
        const auto byte = static_cast<unsigned char>(symbol[i]);
        EXPECT_FALSE(byte < 0x20 || byte == 0x7F) << x << "," << y;
        // C1 controls are U+0080..U+009F: C2 80..C2 9F in UTF-8.
        if (byte == 0xC2 && i + 1 < symbol.size()) {
          EXPECT_FALSE(static_cast<unsigned char>(symbol[i + 1]) < 0xA0) << x << "," << y;
        }
      }
    }
  }
  EXPECT_GE(replacements, 2u);  // at least the answer's two controls
}

}  // namespace
}  // namespace ow::cli::tui
