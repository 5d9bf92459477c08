#include "cli/tui/layout/updates_bar.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cli/tui/state/app_state.hpp"
#include "tui_theme/default_theme.hpp"

namespace ow::cli::tui::updates_bar_test {
namespace {

namespace tk = ::ow::tui;

// 2026-12-20 10:00:00 UTC, with the zone two hours east.
const LocalNow kNow{1797760800, 7200};

core::ConversationUpdateV1 update(std::string text, std::int64_t unix_seconds) {
  core::ConversationUpdateV1 u;
  u.text = *core::ConversationUpdateText::make(text);
  u.emitted_at = base::Timestamp::from_unix_millis(unix_seconds * 1000);
  return u;
}

std::string line_text(const tk::Line& line) {
  std::string out;
  for (const auto& s : line.spans) out += s.content;
  return out;
}

std::string row_text(const tk::Buffer& b, std::uint16_t y) {
  std::string out;
  for (std::uint16_t x = b.area().x; x < b.area().right(); ++x) out += b.at(x, y).symbol.view();
  return out;
}

const tui_theme::Theme& theme() {
  static const tui_theme::Theme t = tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor);
  return t;
}

TEST(UpdatesBar, EntryShowsTheTimeTodayAndTheDateOtherwise) {
  const auto today = update_entry_lines(update("built", kNow.unix_seconds - 60), 80, kNow, theme());
  ASSERT_EQ(today.size(), 1u);
  EXPECT_EQ(line_text(today[0]), "11:59:00: built");
  const auto earlier = update_entry_lines(update("older", kNow.unix_seconds - 2 * 86400), 80, kNow, theme());
  EXPECT_EQ(line_text(earlier[0]), "2026-12-18 12:00:00: older");
  // Just after local midnight counts as today even though UTC is still on the day before.
  const LocalNow past_midnight{1797724800 - 3600, 7200};  // 2026-12-19 23:00 UTC, 01:00 local
  EXPECT_EQ(line_text(update_entry_lines(update("x", past_midnight.unix_seconds - 600), 80, past_midnight, theme())[0]),
            "00:50:00: x");
}

TEST(UpdatesBar, RuleMarksAndRegions) {
  struct Row {
    std::uint16_t width;
    std::string text;
  };
  const Row rows[] = {
      {7, "────↓──"},
      {8, "──X──↓──"},
      {40, "──X" + [] { std::string s; for (int i = 0; i < 34; ++i) s += "─"; return s; }() + "↓──"},
      {1, "↓"},
      {0, ""},
  };
  for (const Row& r : rows) EXPECT_EQ(line_text(update_bar_rule(r.width, theme(), false)), r.text) << r.width;
  EXPECT_EQ(line_text(update_bar_rule(8, theme(), true)), "──X──↑──");

  LayoutHitMap wide;
  record_update_rule_regions(wide, tk::Rect{0, 2, 40, 1});
  EXPECT_EQ(wide.hit_test(2, 2).kind, HitTargetKind::UpdatesDismiss);
  EXPECT_EQ(wide.hit_test(0, 2).kind, HitTargetKind::UpdatesBarEdge);
  EXPECT_EQ(wide.hit_test(37, 2).kind, HitTargetKind::UpdatesToggle);
  LayoutHitMap narrow;
  record_update_rule_regions(narrow, tk::Rect{0, 2, 7, 1});
  ASSERT_EQ(narrow.regions().size(), 1u);
  EXPECT_EQ(narrow.hit_test(2, 2).kind, HitTargetKind::UpdatesToggle);
}

TEST(UpdatesBar, PanelHeights) {
  const std::pair<std::uint16_t, std::uint16_t> rows[] = {{30, 10}, {60, 15}, {8, 6}, {4, 3}, {2, 1}};
  for (const auto& [conversation, panel] : rows) EXPECT_EQ(updates_panel_height(conversation), panel) << conversation;
}

TEST(UpdatesBar, CollapsedShowsTwoLinesTheSecondCutWithAnEllipsis) {
  UpdatesBarCaches caches;
  const std::vector<core::ConversationUpdateV1> list{
      update("first", kNow.unix_seconds - 10),
      update("aaaa bbbb cccc dddd eeee ffff gggg", kNow.unix_seconds)};
  const auto& lines = collapsed_update_lines(caches, list, 16, kNow, 0, theme());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(line_text(lines[0]), "12:00:00: aaaa");
  EXPECT_EQ(line_text(lines[1]), "bbbb cccc dddd…");
  EXPECT_EQ(line_text(lines[2]), line_text(update_bar_rule(16, theme(), false)));
  // A steady frame reuses the lines; a new theme generation builds them again.
  const auto* before = lines.data();
  EXPECT_EQ(collapsed_update_lines(caches, list, 16, kNow, 0, theme()).data(), before);
  const auto key = *caches.collapsed.key;
  collapsed_update_lines(caches, list, 16, kNow, 1, theme());
  EXPECT_NE(*caches.collapsed.key, key);
  EXPECT_TRUE(collapsed_update_lines(caches, {}, 16, kNow, 1, theme()).empty());
}

TEST(UpdatesBar, ScrolledPanelStaysOnItsLinesWhenUpdatesArrive) {
  AppState s;
  s.theme = tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor);
  s.conversation_updates_seen.state = 2;
  s.conversation_updates_open = true;
  for (int i = 0; i < 20; ++i) s.conversation_updates.push_back(update(fmt::format("update {}", i), kNow.unix_seconds));
  UpdatesBarCaches caches;
  const tk::Rect conversation{0, 0, 40, 30};
  tk::Buffer buffer(conversation);
  render_expanded_updates_panel(caches, conversation, buffer, s, kNow, theme());
  EXPECT_EQ(s.conversation_updates_scroll, 0u);
  EXPECT_EQ(s.frame_overlays.overlay_rects, (std::vector<tk::Rect>{{0, 0, 40, 10}}));
  EXPECT_EQ(row_text(buffer, 8).substr(0, 19), "12:00:00: update 19");

  s.conversation_updates_scroll = 5;
  buffer = tk::Buffer(conversation);
  render_expanded_updates_panel(caches, conversation, buffer, s, kNow, theme());
  const std::string top_row = row_text(buffer, 0);
  // One more update adds three lines: the empty line before it and two rows of text.
  s.conversation_updates.push_back(update("update 20 is a little longer than one row of text", kNow.unix_seconds));
  buffer = tk::Buffer(conversation);
  s.frame_overlays.overlay_rects.clear();
  render_expanded_updates_panel(caches, conversation, buffer, s, kNow, theme());
  EXPECT_EQ(s.conversation_updates_scroll, 8u);
  EXPECT_EQ(row_text(buffer, 0), top_row);
  EXPECT_EQ(s.viewport.hit_map.hit_test(39, 3).kind, HitTargetKind::UpdatesScrollbar);
  EXPECT_EQ(s.viewport.hit_map.hit_test(10, 3).kind, HitTargetKind::UpdatesPanel);
}

}  // namespace
}  // namespace ow::cli::tui::updates_bar_test
