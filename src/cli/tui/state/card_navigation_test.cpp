#include <gtest/gtest.h>

#include <vector>

#include "cli/tui/state/app_state.hpp"

namespace ow::cli::tui {
namespace {

const std::vector<CardKey> kKeys = {CardKey::entry(0, 0), CardKey::entry(2, 0), CardKey::entry(4, 0),
                                    CardKey::entry(6, 0), CardKey::entry(8, 0), CardKey::entry(10, 0),
                                    CardKey::entry(12, 0)};

TEST(CardNavigationState, StepsReportOnlyWhatChanged) {
  struct Row {
    const char* what;
    std::optional<CardKey> selected;
    bool active;
    CardNavigation action;
    CardKey expected;
    bool changed;
  };
  const Row rows[] = {
      {"page down from the second-to-last lands on the last", kKeys[5], true, CardNavigation::PageDown, kKeys[6], true},
      {"previous at the first stays and is no change", kKeys[0], true, CardNavigation::Previous, kKeys[0], false},
      {"the same step starting navigation is a change", kKeys[0], false, CardNavigation::Previous, kKeys[0], true},
      {"a removed card resumes at the first card after it", CardKey::entry(5, 0), true, CardNavigation::Next, kKeys[4], true},
      {"a card without a history position resumes at the last", CardKey{CardKeyTag::TurnFooter, 0, 0, 3, 2}, true, CardNavigation::Previous,
       kKeys[5], true},
      {"page up stops at the first", kKeys[3], true, CardNavigation::PageUp, kKeys[0], true},
  };
  for (const Row& r : rows) {
    AppState s;
    s.navigation_selected = r.selected;
    s.navigation_active = r.active;
    EXPECT_EQ(s.navigate_cards(r.action, kKeys), r.changed) << r.what;
    EXPECT_EQ(s.navigation_selected, r.expected) << r.what;
    EXPECT_EQ(s.pending_scroll_to_card, r.expected) << r.what;
    EXPECT_TRUE(s.navigation_active) << r.what;
  }
  AppState empty;
  EXPECT_FALSE(empty.navigate_cards(CardNavigation::Next, {}));
  EXPECT_FALSE(empty.navigation_active);
}

TEST(CardNavigationState, ExpandingAnExpandedSelectedCardIsNoChange) {
  AppState s;
  s.navigation_active = true;
  s.navigation_selected = kKeys[2];
  EXPECT_TRUE(s.navigate_cards(CardNavigation::Expand, kKeys));
  EXPECT_TRUE(is_card_expanded(s.card_expansion, kKeys[2], false));
  const std::uint64_t revision = s.card_expansion.revision;
  EXPECT_FALSE(s.navigate_cards(CardNavigation::Expand, kKeys));
  EXPECT_EQ(s.card_expansion.revision, revision);
  EXPECT_TRUE(s.navigate_cards(CardNavigation::Collapse, kKeys));
  EXPECT_FALSE(is_card_expanded(s.card_expansion, kKeys[2], false));
}

TEST(CardNavigationState, EnterStartsAtTheSelectionTheFreshAnchorOrTheLast) {
  struct Row {
    const char* what;
    std::optional<CardKey> selected;
    std::optional<std::pair<CardKey, std::uint64_t>> anchor;
    CardKey expected;
  };
  const Row rows[] = {
      {"the focused card", kKeys[1], std::pair{kKeys[3], 0}, kKeys[1]},
      {"the card at the top of the last frame", std::nullopt, std::pair{kKeys[3], 0}, kKeys[3]},
      {"a stale anchor (cards came or went since) is not used", std::nullopt, std::pair{kKeys[3], 9}, kKeys[6]},
      {"no anchor", std::nullopt, std::nullopt, kKeys[6]},
  };
  for (const Row& r : rows) {
    AppState s;
    s.navigation_selected = r.selected;
    s.viewport_anchor_card = r.anchor;
    EXPECT_TRUE(s.enter_navigation(kKeys)) << r.what;
    EXPECT_EQ(s.navigation_selected, r.expected) << r.what;
    EXPECT_TRUE(s.navigation_active) << r.what;
    EXPECT_TRUE(s.exit_navigation()) << r.what;
    EXPECT_FALSE(s.navigation_selected) << r.what;
    EXPECT_FALSE(s.pending_scroll_to_card) << r.what;
    EXPECT_FALSE(s.exit_navigation()) << "leaving twice: " << r.what;
  }
  AppState empty;
  EXPECT_FALSE(empty.enter_navigation({}));
  EXPECT_FALSE(empty.navigation_active);
}

}  // namespace
}  // namespace ow::cli::tui
