#include "cli/tui/layout/layout_areas.hpp"

#include <gtest/gtest.h>

#include "cli/tui/state/app_state.hpp"

namespace ow::cli::tui {
namespace {

using ::ow::tui::Rect;

config::TuiSidebarConfig sidebar(std::uint16_t width = 40, config::TuiSidebarSide side = config::TuiSidebarSide::right) {
  config::TuiSidebarConfig c;
  c.width = width;
  c.side = side;
  return c;
}

TEST(LayoutAreas, WideFrameWithOpenSidebarOnTheRight) {
  const LayoutAreas a = compute_layout_areas(Rect{0, 0, 120, 40}, 1, TypeaheadKind::None, sidebar(), false, {});
  EXPECT_FALSE(a.mini_mode);
  EXPECT_EQ(a.status_line, (Rect{0, 39, 120, 1}));
  EXPECT_EQ(a.bottom_block, (Rect{0, 36, 120, 3}));
  EXPECT_EQ(a.rule_above_input, (Rect{0, 36, 120, 1}));
  EXPECT_EQ(a.prompt_input, (Rect{0, 37, 120, 1}));
  EXPECT_EQ(a.rule_below_input, (Rect{0, 38, 120, 1}));
  EXPECT_EQ(a.conversation, (Rect{0, 0, 80, 36}));
  EXPECT_EQ(a.sidebar, (Rect{80, 0, 40, 36}));
  EXPECT_EQ(a.sidebar_state, SidebarLayoutState::open);
  EXPECT_TRUE(a.completion_menu.is_empty());
}

TEST(LayoutAreas, SidebarWidthIsClampedAndCollapsesToTwoColumns) {
  struct Row {
    std::uint16_t configured;
    bool collapsed;
    config::TuiSidebarSide side;
    Rect sidebar, conversation;
  };
  const Row rows[] = {
      {100, false, config::TuiSidebarSide::right, {60, 0, 60, 36}, {0, 0, 60, 36}},
      {10, false, config::TuiSidebarSide::right, {90, 0, 30, 36}, {0, 0, 90, 36}},
      {40, true, config::TuiSidebarSide::right, {118, 0, 2, 36}, {0, 0, 118, 36}},
      {40, true, config::TuiSidebarSide::left, {0, 0, 2, 36}, {2, 0, 118, 36}},
      {40, false, config::TuiSidebarSide::left, {0, 0, 40, 36}, {40, 0, 80, 36}},
  };
  for (const Row& r : rows) {
    const LayoutAreas a = compute_layout_areas(Rect{0, 0, 120, 40}, 1, TypeaheadKind::None, sidebar(r.configured, r.side), r.collapsed, {});
    EXPECT_EQ(a.sidebar, r.sidebar) << r.configured << " " << r.collapsed;
    EXPECT_EQ(a.conversation, r.conversation) << r.configured << " " << r.collapsed;
    EXPECT_EQ(a.sidebar_state, r.collapsed ? SidebarLayoutState::collapsed : SidebarLayoutState::open);
  }
}

TEST(LayoutAreas, NarrowFrameIsMiniModeWithAGutterBesideTheBlock) {
  const LayoutAreas hidden = compute_layout_areas(Rect{0, 0, 70, 30}, 1, TypeaheadKind::None, sidebar(), true, {});
  EXPECT_TRUE(hidden.mini_mode);
  EXPECT_EQ(hidden.sidebar_state, SidebarLayoutState::hidden);
  EXPECT_TRUE(hidden.sidebar.is_empty());
  EXPECT_EQ(hidden.conversation, (Rect{0, 0, 70, 26}));
  EXPECT_EQ(hidden.bottom_block, (Rect{0, 26, 67, 3}));
  EXPECT_EQ(hidden.mini_gutter, (Rect{67, 26, 3, 3}));
  EXPECT_EQ(hidden.status_line, (Rect{0, 29, 70, 1}));

  const LayoutAreas open = compute_layout_areas(Rect{0, 0, 70, 30}, 1, TypeaheadKind::None, sidebar(), false, {});
  EXPECT_EQ(open.sidebar_state, SidebarLayoutState::open);
  EXPECT_EQ(open.conversation, (Rect{0, 0, 70, 26}));
  EXPECT_EQ(open.sidebar, (Rect{30, 0, 40, 26}));

  const LayoutAreas left = compute_layout_areas(Rect{0, 0, 70, 30}, 1, TypeaheadKind::None, sidebar(40, config::TuiSidebarSide::left), false, {});
  EXPECT_EQ(left.sidebar, (Rect{0, 0, 40, 26}));
  EXPECT_EQ(left.bottom_block, (Rect{3, 26, 67, 3}));
  EXPECT_EQ(left.mini_gutter, (Rect{0, 26, 3, 3}));
}

TEST(LayoutAreas, PromptHeightRequests) {
  struct Row {
    InputHeightRequest request;
    std::uint16_t available;
    std::uint16_t rows;
  };
  const Row rows[] = {
      {12, 60, 8},  {0, 60, 1},   {1, 60, 1},    {8, 60, 8},    {29, 60, 29},  {37, 60, 37},
      {65534, 60, 55}, {65535, 3, 1}, {65532, 20, 10}, {65532, 5, 7}, {65533, 40, 18}, {65533, 10, 7},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(prompt_height_for_request(r.request, r.available), r.rows) << r.request << " of " << r.available;
  }
  // The goal proposal's request of 12 gets 8 rows; on a 10-row frame every request ends at 9.
  EXPECT_EQ(compute_layout_areas(Rect{0, 0, 120, 60}, 12, TypeaheadKind::None, sidebar(), false, {}).prompt_input.height, 8);
  EXPECT_EQ(compute_layout_areas(Rect{0, 0, 120, 60}, 29, TypeaheadKind::None, sidebar(), false, {}).prompt_input.height, 29);
  for (const InputHeightRequest request : {1, 8, 12, 29, 37, 65532, 65533, 65534, 65535}) {
    const LayoutAreas a = compute_layout_areas(Rect{0, 0, 120, 10}, request, TypeaheadKind::None, sidebar(), false, {});
    EXPECT_LE(a.prompt_input.height, 9) << request;
    EXPECT_EQ(a.status_line, (Rect{0, 9, 120, 1}));
  }
}

TEST(LayoutAreas, CompletionRowsFollowTheFrameHeight) {
  const LayoutAreas short_frame = compute_layout_areas(Rect{0, 0, 120, 39}, 1, TypeaheadKind::Model, sidebar(), false, {});
  EXPECT_EQ(short_frame.completion_menu.height, 6);
  EXPECT_EQ(short_frame.completion_menu.y, short_frame.bottom_block.y);
  const LayoutAreas exact = compute_layout_areas(Rect{0, 0, 120, 40}, 1, TypeaheadKind::Model, sidebar(), false, {});
  EXPECT_EQ(exact.completion_menu.height, 8);
  const LayoutAreas tall = compute_layout_areas(Rect{0, 0, 120, 41}, 1, TypeaheadKind::Model, sidebar(), false, {});
  EXPECT_EQ(tall.completion_menu.height, 10);
  EXPECT_EQ(tall.bottom_block.height, 13);
  EXPECT_EQ(tall.prompt_input.height, 1);
}

TEST(LayoutAreas, StripsTakeRowsAboveTheBlock) {
  struct Row {
    std::uint16_t height;  // the frame: rows above the block are height - 4
    bool queued, images;
    std::uint16_t attachment, queued_rows, conversation;
  };
  const Row rows[] = {
      {8, true, true, 1, 0, 2},   // 4 rows above: attachment strip only
      {9, true, true, 1, 1, 1},   // 5 rows above: both, the conversation keeps 1
      {6, true, true, 0, 0, 2},   // 2 rows above: neither
      {7, true, false, 0, 1, 1},  // 3 rows above: the queued preview
      {6, false, true, 0, 0, 2},  // 2 rows above: no room for the strip
      {7, false, true, 1, 0, 1},
  };
  for (const Row& r : rows) {
    const LayoutAreas a = compute_layout_areas(Rect{0, 0, 120, r.height}, 1, TypeaheadKind::None, sidebar(), false,
                                               LayoutFlagsForSplit{r.queued, r.images, false});
    EXPECT_EQ(a.attachment_strip.height, r.attachment) << r.height << r.queued << r.images;
    EXPECT_EQ(a.queued_preview.height, r.queued_rows) << r.height << r.queued << r.images;
    EXPECT_EQ(a.conversation.height, r.conversation) << r.height << r.queued << r.images;
    if (r.attachment) {
      EXPECT_EQ(a.attachment_strip.y, a.bottom_block.y - 1);
    }
    if (r.queued_rows) {
      EXPECT_EQ(a.queued_preview.y, a.conversation.bottom() + 1);
    }
  }
}

TEST(LayoutAreas, OddSizesStayInsideTheFrame) {
  const LayoutAreas tiny = compute_layout_areas(Rect{0, 0, 10, 3}, 1, TypeaheadKind::None, sidebar(), true, {});
  EXPECT_EQ(tiny.rule_above_input, (Rect{0, 0, 7, 1}));
  EXPECT_EQ(tiny.prompt_input, (Rect{0, 1, 7, 1}));
  EXPECT_TRUE(tiny.rule_below_input.is_empty());
  EXPECT_EQ(tiny.status_line, (Rect{0, 2, 10, 1}));
  EXPECT_EQ(tiny.mini_gutter, (Rect{7, 0, 3, 2}));

  const Rect frames[] = {{0, 0, 0, 0}, {0, 0, 1, 1}, {0, 0, 3, 200}, {0, 0, 200, 1}, {65530, 65530, 5, 5}};
  for (const Rect frame : frames) {
    for (const bool collapsed : {false, true}) {
      const LayoutAreas a = compute_layout_areas(frame, 65535, TypeaheadKind::Model, sidebar(), collapsed, {true, true, true});
      for (const Rect r : {a.conversation, a.sidebar, a.bottom_block, a.completion_menu, a.rule_above_input,
                           a.prompt_input, a.rule_below_input, a.status_line, a.mini_gutter, a.queued_preview,
                           a.attachment_strip}) {
        if (r.is_empty()) continue;
        EXPECT_EQ(frame.intersection(r), r) << frame.width << "x" << frame.height;
      }
    }
  }
}

TEST(MiniModeLatch, EnteringMiniModeStartsCollapsedAndOpeningSticks) {
  AppState s;
  s.sidebar_visible = true;
  EXPECT_FALSE(apply_mini_mode_latch(s, 120, 82));
  s.sidebar_overlay_open = true;  // stale from an earlier narrow stretch
  EXPECT_TRUE(apply_mini_mode_latch(s, 70, 82));
  EXPECT_TRUE(s.sidebar_narrow);
  EXPECT_FALSE(s.sidebar_overlay_open);
  s.sidebar_overlay_open = true;  // the user opens it from the gutter
  EXPECT_FALSE(apply_mini_mode_latch(s, 70, 82));
  EXPECT_FALSE(apply_mini_mode_latch(s, 82, 82));
  EXPECT_FALSE(s.sidebar_narrow);
  EXPECT_FALSE(s.sidebar_overlay_open);
  s.sidebar_visible = false;
  EXPECT_TRUE(apply_mini_mode_latch(s, 200, 82));
}

}  // namespace
}  // namespace ow::cli::tui
