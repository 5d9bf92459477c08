#include "cli/tui/state/card_list.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cli/tui/state/state_testing.hpp"

namespace ow::cli::tui {
namespace {

using testing::uuid_of;

ConversationEntry prompt(std::string text) { return entry::UserPrompt{std::move(text)}; }

std::vector<std::string> texts(const CardList& list) {
  std::vector<std::string> out;
  for (const ConversationEntry& e : list) out.push_back(e.get_if<entry::UserPrompt>()->text);
  return out;
}

// a(1) b c(1) d(2): two cards of the first id, one card without.
CardList four_cards() {
  CardList list;
  list.push(prompt("a"), CardMeta{"code", "m1"}, uuid_of(1), HistoryItemIdentity{"i-a", 0});
  list.push(prompt("b"), CardMeta{}, std::nullopt);
  list.push(prompt("c"), CardMeta{}, uuid_of(1));
  list.push(prompt("d"), CardMeta{std::nullopt, "m2"}, uuid_of(2), HistoryItemIdentity{"i-d", 3});
  return list;
}

TEST(CardList, EveryChangeKeepsTheListsInStepAndTheFirstCardOfEachId) {
  struct Row {
    const char* what;
    std::function<void(CardList&)> change;
    std::vector<std::string> cards;
    std::optional<std::size_t> first_of_1, first_of_2, first_of_3;
  };
  const Row rows[] = {
      {"as pushed: a repeated id names its first card", [](CardList&) {}, {"a", "b", "c", "d"}, 0, 3, std::nullopt},
      {"truncate past the first card of an id", [](CardList& l) { l.truncate(2); }, {"a", "b"}, 0, std::nullopt,
       std::nullopt},
      {"truncate longer than the list", [](CardList& l) { l.truncate(9); }, {"a", "b", "c", "d"}, 0, 3, std::nullopt},
      {"removing the first card of an id moves it to the next", [](CardList& l) { l.retain({false, true, true, true}); },
       {"b", "c", "d"}, 1, 2, std::nullopt},
      {"removing every card of an id drops it", [](CardList& l) { l.retain({true, true, true, false}); },
       {"a", "b", "c"}, 0, std::nullopt, std::nullopt},
      {"the newest card moved to the top", [](CardList& l) { l.move_newest_to(0); }, {"d", "a", "b", "c"}, 1, 0,
       std::nullopt},
      {"the newest card moved to where it is", [](CardList& l) { l.move_newest_to(3); }, {"a", "b", "c", "d"}, 0, 3,
       std::nullopt},
      {"an id given to a card without one", [](CardList& l) { l.set_id(1, uuid_of(3)); }, {"a", "b", "c", "d"}, 0, 3, 1},
      {"an id given to an earlier card becomes its first", [](CardList& l) { l.set_id(1, uuid_of(2)); },
       {"a", "b", "c", "d"}, 0, 1, std::nullopt},
      {"the first card of an id takes another: the next one is first", [](CardList& l) { l.set_id(0, uuid_of(3)); },
       {"a", "b", "c", "d"}, 2, 3, 0},
      {"an id past the end changes nothing", [](CardList& l) { l.set_id(7, uuid_of(3)); }, {"a", "b", "c", "d"}, 0, 3,
       std::nullopt},
      {"clear", [](CardList& l) { l.clear(); }, {}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    CardList list = four_cards();
    row.change(list);
    EXPECT_EQ(texts(list), row.cards) << row.what;
    EXPECT_EQ(list.check(), std::vector<std::string>{}) << row.what;
    EXPECT_EQ(list.find(uuid_of(1)), row.first_of_1) << row.what;
    EXPECT_EQ(list.find(uuid_of(2)), row.first_of_2) << row.what;
    EXPECT_EQ(list.find(uuid_of(3)), row.first_of_3) << row.what;
  }
}

TEST(CardList, WhatACardCarriesMovesWithIt) {
  CardList list = four_cards();
  list.move_newest_to(1);
  EXPECT_EQ(list.meta(1), (CardMeta{std::nullopt, "m2"}));
  EXPECT_EQ(list.history_item(1), (HistoryItemIdentity{"i-d", 3}));
  EXPECT_EQ(list.id(1), uuid_of(2));
  list.retain({false, true, false, true});
  EXPECT_EQ(texts(list), (std::vector<std::string>{"d", "c"}));
  EXPECT_EQ(list.meta(0), (CardMeta{std::nullopt, "m2"}));
  EXPECT_EQ(list.history_item(1), std::nullopt);
  EXPECT_EQ(list.id(1), uuid_of(1));
}

TEST(CardList, OnlyTheFirstCardOfAnIdOwnsIt) {
  const CardList list = four_cards();
  EXPECT_EQ(list.first_card_id(0), uuid_of(1));
  EXPECT_EQ(list.first_card_id(1), std::nullopt) << "no id";
  EXPECT_EQ(list.first_card_id(2), std::nullopt) << "a later card of the id";
  EXPECT_EQ(list.first_card_id(3), uuid_of(2));
  EXPECT_EQ(list.first_card_id(4), std::nullopt) << "past the end";
}

TEST(CardList, TheCheckNamesAnIndexThatLies) {
  CardList list = four_cards();
  CardListTestAccess::index_id_at(list, uuid_of(1), 2);
  CardListTestAccess::index_id_at(list, uuid_of(9), 1);
  const std::vector<std::string> broken = list.check();
  ASSERT_EQ(broken.size(), 2u);
  EXPECT_EQ(broken[0], "card_index_by_id maps card 0's id to 2");
  EXPECT_EQ(broken[1], "card_index_by_id holds " + uuid_of(9).to_string() + " at 1, which is not that card's id");
}

}  // namespace
}  // namespace ow::cli::tui
