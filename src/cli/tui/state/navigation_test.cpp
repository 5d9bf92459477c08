#include <gtest/gtest.h>

#include <set>
#include <unordered_set>
#include <vector>

#include "cli/tui/state/card_key.hpp"
#include "cli/tui/state/navigation.hpp"

namespace ow::cli::tui {
namespace {

CardKey key(CardKeyTag tag, std::uint8_t sub, std::uint32_t v32, std::uint64_t v64, std::uint8_t kind) {
  return CardKey{tag, sub, v32, v64, kind};
}

TEST(CardKey, EqualityLooksOnlyAtTheFieldsOfItsTag) {
  struct Row {
    const char* what;
    CardKey a, b;
    bool equal;
  };
  using T = CardKeyTag;
  const std::vector<Row> rows = {
      {"entry ignores sub and u32", key(T::Entry, 1, 7, 5, 3), key(T::Entry, 2, 9, 5, 3), true},
      {"entry compares u64", key(T::Entry, 0, 0, 5, 3), key(T::Entry, 0, 0, 6, 3), false},
      {"kind byte always counts", key(T::Entry, 0, 0, 5, 3), key(T::Entry, 0, 0, 5, 4), false},
      {"range compares the low 32 bits of its start", key(T::EntryRange, 1, 4, 0x1'0000'0002, 1),
       key(T::EntryRange, 1, 4, 0x2, 1), true},
      {"range compares sub", key(T::EntryRange, 1, 4, 2, 1), key(T::EntryRange, 0, 4, 2, 1), false},
      {"tool group ignores u64", key(T::ToolGroup, 1, 4, 8, 8), key(T::ToolGroup, 1, 4, 9, 8), true},
      {"tool group compares sub", key(T::ToolGroup, 1, 4, 0, 8), key(T::ToolGroup, 2, 4, 0, 8), false},
      {"streaming range ignores u64", key(T::StreamingRange, 1, 0, 1, 10), key(T::StreamingRange, 1, 0, 2, 10), true},
      {"unanchored always equal", key(T::Unanchored, 1, 2, 3, 10), key(T::Unanchored, 4, 5, 6, 10), true},
      {"footer compares u64 only", key(T::TurnFooter, 1, 2, 3, 2), key(T::TurnFooter, 4, 5, 3, 2), true},
      {"different tags", key(T::ModelOptionsRecord, 0, 0, 1, 19), key(T::LspStatusRecord, 0, 0, 1, 19), false},
      {"none keys", CardKey::none(), key(T::None, 3, 3, 3, 3), true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.a == row.b, row.equal) << row.what;
    EXPECT_EQ(row.a <=> row.b == 0, row.equal) << row.what;
    if (row.equal) {
      EXPECT_EQ(CardKeyHash{}(row.a), CardKeyHash{}(row.b)) << row.what;
    }
    std::set<CardKey> ordered{row.a, row.b};
    std::unordered_set<CardKey> hashed{row.a, row.b};
    EXPECT_EQ(ordered.size(), row.equal ? 1u : 2u) << row.what;
    EXPECT_EQ(hashed.size(), row.equal ? 1u : 2u) << row.what;
  }
}

TEST(LayoutHitMap, LaterRegionsWinAndEmptyRectanglesAreNotRecorded) {
  LayoutHitMap map;
  map.push_region({0, 0, 10, 10}, {HitTargetKind::Conversation, 0, 0});
  map.push_region({5, 5, 10, 10}, HitTarget::window(FloatingWindow::RewindConfirmation));
  map.push_region({0, 0, 0, 5}, {HitTargetKind::Link, 1, 0});
  map.push_region({0, 0, 5, 0}, {HitTargetKind::Link, 2, 0});
  EXPECT_EQ(map.regions().size(), 2u);
  struct Row {
    std::uint16_t x, y;
    HitTargetKind kind;
  };
  for (const Row& row : std::vector<Row>{{1, 1, HitTargetKind::Conversation},
                                         {6, 6, HitTargetKind::FloatingWindow},
                                         {9, 9, HitTargetKind::FloatingWindow},
                                         {14, 14, HitTargetKind::FloatingWindow},
                                         {15, 15, HitTargetKind::None},
                                         {10, 2, HitTargetKind::None}}) {
    EXPECT_EQ(map.hit_test(row.x, row.y).kind, row.kind) << row.x << "," << row.y;
  }
}

TEST(CardExpansion, SetsRenamesForgetsAndCountsOnlyChanges) {
  CardExpansion e;
  const CardKey a = CardKey::entry(1, 8);
  const CardKey b = CardKey::entry(2, 8);
  std::optional<CardKey> selected = a;

  EXPECT_TRUE(is_card_expanded(e, a, true));
  set_card_expanded(e, a, false);
  EXPECT_FALSE(is_card_expanded(e, a, true)) << "collapsed by hand beats the default";
  EXPECT_EQ(e.revision, 1u);
  set_card_expanded(e, a, false);
  EXPECT_EQ(e.revision, 1u) << "setting the state it has is no change";
  set_card_expanded(e, a, true);
  EXPECT_TRUE(e.collapsed.empty());
  EXPECT_TRUE(is_card_expanded(e, a, false));
  EXPECT_EQ(e.revision, 2u);

  rename_card(e, a, b, selected);
  EXPECT_EQ(e.expanded, std::set<CardKey>{b});
  EXPECT_EQ(selected, b);
  EXPECT_EQ(e.revision, 3u);
  rename_card(e, b, b, selected);
  EXPECT_EQ(e.revision, 3u);

  EXPECT_EQ(expansion_keys(e), std::vector<CardKey>{b});
  retain_cards(e, [](const CardKey&) { return true; });
  EXPECT_EQ(e.revision, 3u);
  forget_card(e, b, selected);
  EXPECT_TRUE(e.expanded.empty());
  EXPECT_FALSE(selected.has_value());
  EXPECT_EQ(e.revision, 4u);
}

TEST(Navigation, StepIndex) {
  struct Row {
    std::size_t index;
    NavStep step;
    std::size_t count, expected;
  };
  for (const Row& row : std::vector<Row>{{0, NavStep::Up, 10, 0},
                                         {8, NavStep::PageDown, 10, 9},
                                         {3, NavStep::Down, 0, 0},
                                         {9, NavStep::Down, 10, 9},
                                         {4, NavStep::PageUp, 10, 0},
                                         {7, NavStep::PageUp, 10, 2},
                                         {5, static_cast<NavStep>(9), 10, 5},
                                         {SIZE_MAX, NavStep::PageDown, 10, 9}}) {
    EXPECT_EQ(step_index(row.index, row.step, row.count), row.expected)
        << row.index << " step " << static_cast<int>(row.step) << " of " << row.count;
  }
}

TEST(Navigation, NearestCardAndStartCard) {
  const std::vector<CardKey> keys = {CardKey::entry(2, 0), CardKey::entry(5, 0), CardKey::tool_group(8, 1, 3),
                                     CardKey::entry(12, 0)};
  struct Row {
    const char* what;
    CardKey key;
    NearestCard expected;
  };
  const std::vector<Row> rows = {
      {"present", CardKey::entry(5, 0), {true, 1}},
      {"none key", CardKey::none(), {true, 0}},
      {"removed between two cards gives the later", CardKey::entry(3, 0), {true, 1}},
      {"tag 1 by its 32-bit position", CardKey::entry_range(7, 0, 0, 1), {true, 2}},
      {"past the end gives the last", CardKey::entry(99, 0), {true, 3}},
      {"a key without history position gives the last", CardKey{CardKeyTag::TurnFooter, 0, 0, 1, 2}, {true, 3}},
  };
  for (const Row& row : rows) EXPECT_EQ(nearest_card_index(row.key, keys), row.expected) << row.what;
  EXPECT_EQ(nearest_card_index(CardKey::entry(1, 0), {}), NearestCard{});

  const CardKey stale = CardKey::entry(40, 0);
  EXPECT_EQ(choose_start_card(keys[1], keys[2], keys), keys[1]);
  EXPECT_EQ(choose_start_card(stale, keys[2], keys), keys[2]);
  EXPECT_EQ(choose_start_card(stale, CardKey::none(), keys), keys.back());
  EXPECT_TRUE(choose_start_card(keys[1], keys[2], {}).is_none());
}

}  // namespace
}  // namespace ow::cli::tui
