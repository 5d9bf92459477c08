#include "cli/tui/surface/convergence.hpp"

#include <gtest/gtest.h>

#include "cli/tui/surface/derive.hpp"
#include "cli/tui/surface/surface_testing.hpp"

namespace ow::cli::tui {
namespace {

using namespace surface_testing;

CardSlot entry_slot(std::uint64_t index, CardKind kind = CardKind::UserPrompt) {
  CardSlot s;
  s.entry_index = index;
  s.kind = kind;
  return s;
}

CardSlot footer_slot() {
  CardSlot s;
  s.anchor = CardSlot::kSideItem;
  s.kind = CardKind::AgentTurnStatus;
  return s;
}

// Three prompts of 5, 3 and 10 rows with a turn footer between the second and the third, gaps
// of one row: tops 0, 6, 10 (footer, 1 row), 12.
struct Fixture {
  std::vector<CardSlot> slots{entry_slot(0), entry_slot(1), footer_slot(), entry_slot(2)};
  std::vector<LayoutRow> rows{{1, 0, 0, 0, 5}, {1, 1, 1, 6, 3}, {0, 2, 2, 10, 1}, {1, 2, 3, 12, 10}};
  std::uint32_t total = 22;
};

TEST(ScrollAnchor, CaptureAndRestore) {
  const Fixture f;
  struct Row {
    std::uint32_t top_row;
    std::uint32_t stable_position;
    std::int64_t offset;
  };
  const Row rows[] = {
      {0, 0, 0},    // the first card's top
      {3, 0, 3},    // inside it
      {5, 1, -1},   // the gap above the second card: one row above it
      {10, 2, -2},  // on the footer: skipped for the card after it
      {21, 2, 9},
  };
  for (const Row& row : rows) {
    const auto anchor = capture_scroll_anchor(f.rows, f.slots, row.top_row, 4);
    ASSERT_TRUE(anchor) << row.top_row;
    EXPECT_EQ(anchor->stable_position, row.stable_position) << row.top_row;
    EXPECT_EQ(anchor->row_offset, row.offset) << row.top_row;
    EXPECT_EQ(anchor->key, card_key_of(f.slots[f.rows[row.stable_position == 2 ? 3 : row.stable_position].card_position]));
    // Laid out again unchanged, the same top row comes back (offset from the bottom), as far
    // as the content reaches.
    const std::uint32_t largest_top = f.total - 4;
    EXPECT_EQ(restore_scroll_anchor(f.rows, f.slots, f.total, 4, 1000, *anchor),
              largest_top - std::min(row.top_row, largest_top))
        << row.top_row;
  }
  EXPECT_FALSE(capture_scroll_anchor(f.rows, f.slots, 22, 4));
  EXPECT_FALSE(capture_scroll_anchor({}, {}, 0, 4));
}

TEST(ScrollAnchor, RestoreAfterTheLayoutMoved) {
  Fixture f;
  const ScrollAnchor in_gap = *capture_scroll_anchor(f.rows, f.slots, 5, 4);
  const ScrollAnchor inside = *capture_scroll_anchor(f.rows, f.slots, 8, 4);
  // The first card grew by 10 rows: the anchored rows move down with their cards.
  for (std::size_t i = 1; i < f.rows.size(); ++i) f.rows[i].top += 10;
  f.total += 10;
  EXPECT_EQ(restore_scroll_anchor(f.rows, f.slots, f.total, 4, 1000, in_gap), 32 - 4 - 15u);
  EXPECT_EQ(restore_scroll_anchor(f.rows, f.slots, f.total, 4, 1000, inside), 32 - 4 - 18u);
  // An offset past the card's end is clamped to its last row; the result to the largest offset.
  ScrollAnchor far = inside;
  far.row_offset = 50;
  EXPECT_EQ(restore_scroll_anchor(f.rows, f.slots, f.total, 4, 1000, far), 32 - 4 - 18u);
  EXPECT_EQ(restore_scroll_anchor(f.rows, f.slots, f.total, 4, 3, inside), 3u);
  // The card at the anchored stable position has another key now: the anchor is lost.
  f.slots[1] = entry_slot(7);
  EXPECT_FALSE(restore_scroll_anchor(f.rows, f.slots, f.total, 4, 1000, inside));
  ScrollAnchor gone = inside;
  gone.stable_position = 9;
  EXPECT_FALSE(restore_scroll_anchor(f.rows, f.slots, f.total, 4, 1000, gone));
}

TEST(MeasurementCandidates, UnsettledStableCardsWithABody) {
  Conversation c;
  c.add(entry::UserPrompt{"a"});
  c.add(entry::UserPrompt{"b"});
  c.add(entry::PluginCard{});
  c.add(entry::UserPrompt{"c"});
  const std::vector<CardSlot> slots{entry_slot(0), entry_slot(1), footer_slot(), entry_slot(2, CardKind::PluginCard),
                                    entry_slot(3)};
  const std::vector<LayoutRow> rows{
      {1, 0, 0, 0, 5}, {1, 1, 1, 6, 3}, {0, 2, 2, 10, 1}, {1, 2, 3, 12, 2}, {1, 3, 4, 15, 10}};
  const std::vector<std::uint8_t> settled{0, 1, 0, 0};
  EXPECT_EQ(measurement_candidates(rows, slots, c.view(), settled, 7),
            (std::vector<MeasurementCandidate>{{0, 2, 0}, {4, 8, 3}}));
  // Without tier-1 data every stable card with a body qualifies; spanning the middle is distance 0.
  EXPECT_EQ(measurement_candidates(rows, slots, c.view(), {}, 7),
            (std::vector<MeasurementCandidate>{{0, 2, 0}, {1, 0, 1}, {4, 8, 3}}));
}

TEST(CardHasBody, AndContentCaching) {
  Conversation c;
  c.add(entry::SystemReminder{"d", reminder_reason("output_loop_mild"), "", "b"});
  c.add(entry::SystemReminder{"d", reminder_reason("session_start"), "", "b"});
  const ConversationView view = c.view();
  EXPECT_TRUE(card_has_body(entry_slot(0, CardKind::SystemReminder), view));
  EXPECT_FALSE(is_content_cacheable(entry_slot(0, CardKind::SystemReminder), view));
  EXPECT_TRUE(is_content_cacheable(entry_slot(1, CardKind::SystemReminder), view));
  EXPECT_FALSE(card_has_body(footer_slot(), view));
  EXPECT_FALSE(card_has_body(entry_slot(5, CardKind::LspStatus), view));
  EXPECT_FALSE(is_content_cacheable(entry_slot(5, CardKind::GoalStatus), view));
}

}  // namespace
}  // namespace ow::cli::tui
