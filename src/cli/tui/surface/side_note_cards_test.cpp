#include "cli/tui/surface/side_note_cards.hpp"

#include <gtest/gtest.h>

#include "cli/tui/surface/card_drawing_testing.hpp"

namespace ow::cli::tui::side_note_cards_test {
namespace {

namespace tk = ::ow::tui;
using namespace surface_testing;
using Rows = std::vector<std::string>;

entry::CacheWarmResult refresh(std::string outcome, std::optional<std::uint32_t> tokens = std::nullopt,
                               std::optional<std::string> category = std::nullopt,
                               std::optional<std::string> subagent = std::nullopt) {
  return entry::CacheWarmResult{"fast", std::move(category), std::move(subagent), tokens, std::move(outcome)};
}

entry::CacheWarmPaused paused(std::string reason, std::uint32_t refreshes = 0) {
  return entry::CacheWarmPaused{"fast", std::nullopt, refreshes, std::move(reason)};
}

TEST(CacheWarmCards, Sentences) {
  struct Case {
    ConversationEntry entry;
    Rows rows;
  };
  const std::vector<Case> cases{
      {refresh("completed"), {"Prompt cache refresh", "┃ Cache refresh completed · fast · cache usage unavailable"}},
      {refresh("completed", 0), {"Prompt cache refresh", "┃ Cache refresh completed · fast · no cache hit reported"}},
      {refresh("completed", 1200), {"Prompt cache refresh", "┃ Cache refresh · fast · 1200 cached input tokens"}},
      {refresh("failed"), {"Prompt cache refresh failed", "┃ Cache refresh failed · fast · unknown error category"}},
      {refresh("failed", std::nullopt, "rate_limited"),
       {"Prompt cache refresh failed", "┃ Cache refresh failed · fast · rate_limited"}},
      {refresh("sideways"), {"Prompt cache refresh", "┃ Cache refresh · fast · outcome not recognized"}},
      {refresh("completed", 5, std::nullopt, "sa-1"),
       {"Prompt cache refresh", "┃ Cache refresh · fast · 5 cached input tokens", "┃ subagent: sa-1"}},
      {paused("refresh_limit_reached", 3),
       {"Cache warming paused", "┃ Cache warming paused · fast · 3 refreshes without activity"}},
      {paused("cache_miss"), {"Cache warming paused", "┃ Cache warming paused · fast · cache miss"}},
      {paused("consecutive_warm_failures"), {"Cache warming paused", "┃ Cache warming paused · fast · repeated warm failures"}},
      {paused("permanent_warm_error"),
       {"Cache warming paused", "┃ Cache warming paused · fast · warm error retrying cannot fix"}},
      {paused("unknown"), {"Cache warming paused", "┃ Cache warming paused · fast · reason not recognized"}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(draw_entry_card(k.entry, 100).rows, k.rows);
  }
}

TEST(CacheWarmCards, FailedRefreshIsAWarning) {
  const DrawnCard drawn = draw_entry_card(refresh("failed"), 80);
  EXPECT_EQ(drawn.buffer.cell({0, 0})->fg, tk::Color(tk::NamedColor::Yellow));
  EXPECT_EQ(drawn.buffer.cell({0, 1})->fg, tk::Color(tk::NamedColor::Blue));
  EXPECT_EQ(drawn.buffer.cell({2, 1})->fg, tk::Color(tk::NamedColor::Yellow));
  EXPECT_EQ(draw_entry_card(refresh("completed"), 80).buffer.cell({2, 1})->fg, tk::Color(tk::NamedColor::White));
}

TEST(CacheWarmCards, TenColumnsWrapAtEight) {
  const DrawnCard drawn = draw_entry_card(refresh("completed", 0, std::nullopt, "sa-1"), 10);
  for (std::size_t i = 1; i < drawn.rows.size(); ++i) EXPECT_TRUE(drawn.rows[i].starts_with("┃ ")) << drawn.rows[i];
  EXPECT_EQ(drawn.rows.back(), "┃ : sa-1");
  EXPECT_TRUE(tk::testing::matches_snapshot(drawn.buffer, snapshot("cache_refresh_10")));
}

TEST(CacheWarmCards, OtherEntry) {
  Conversation c;
  c.add(entry::UserPrompt{"hi"});
  const ConversationView view = c.view();
  CardRenderContext context;
  context.view = &view;
  context.theme = &card_theme();
  const CacheWarmResultCard result(CardKey{}, 0);
  const CacheWarmPausedCard pause(CardKey{}, 0);
  EXPECT_FALSE(cache_warm_card_entry(result, view));
  EXPECT_EQ(result.body_height(40, 0, context), 0);
  EXPECT_EQ(pause.body_height(40, 0, context), 0);
  tk::Buffer buffer(tk::Rect{0, 0, 30, 2});
  result.render_head({0, 0, 30, 1}, buffer, context);
  pause.render_head({0, 1, 30, 1}, buffer, context);
  // The paused card still names itself.
  EXPECT_EQ(buffer_rows(buffer), (Rows{"", "Cache warming paused"}));
}

entry::PluginCard plugin(std::string markdown) {
  return entry::PluginCard{"linter", std::move(markdown), "n1", "t", true};
}

TEST(PluginCard, HeadAndMarkdownBody) {
  const DrawnCard drawn = draw_entry_card(plugin("**Ship** it\n\n- one"), 40);
  EXPECT_EQ(drawn.rows, (Rows{"linter", "┃ Ship it", "┃", "┃ • one"}));
  EXPECT_EQ(drawn.buffer.cell({0, 0})->fg, tk::Color(tk::NamedColor::Magenta));
  EXPECT_EQ(draw_entry_card(plugin(""), 40).rows, (Rows{"linter", "┃ (empty)"}));
}

TEST(PluginCard, ThreeColumnsWrapAtOne) {
  const DrawnCard drawn = draw_entry_card(plugin("abc"), 3);
  EXPECT_EQ(drawn.rows, (Rows{"lin", "┃ a", "┃ b", "┃ c"}));
  EXPECT_TRUE(tk::testing::matches_snapshot(drawn.buffer, snapshot("plugin_card_3")));
}

TEST(PluginCard, LinksMoveWithTheBar) {
  Conversation c;
  c.add(plugin("see [docs](https://example.com/d)"));
  const ConversationView view = c.view();
  const std::vector<CardSlot> slots = card_keys(view, {});
  ASSERT_EQ(slots.size(), 1u);
  CardRenderContext context;
  context.theme = &card_theme();
  context.view = &view;
  const tui_text::CachedBody body = make_card(slots[0], &view)->wrap(40, card_theme(), 0, context);
  ASSERT_EQ(body.links.size(), 1u);
  ASSERT_EQ(body.rows.size(), 1u);
  ASSERT_EQ(body.rows[0].marks.size(), 1u);
  // "┃ see docs": the link's text starts at column 6.
  EXPECT_EQ(body.rows[0].marks[0].start_col, 6);
  EXPECT_EQ(body.rows[0].aux, 2u);
}

TEST(PluginCard, OtherEntry) {
  Conversation c;
  c.add(entry::UserPrompt{"hi"});
  const ConversationView view = c.view();
  EXPECT_EQ(plugin_card_entry(PluginCardCard(CardKey{}, 0), view).durable, 2);
  EXPECT_EQ(plugin_card_entry(PluginCardCard(CardKey{}, 5), view).durable, 2);
}

}  // namespace
}  // namespace ow::cli::tui::side_note_cards_test
