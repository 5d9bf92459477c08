#include <gtest/gtest.h>

#include <functional>

#include "cli/tui/state/card_pushes.hpp"
#include "cli/tui/state/state_testing.hpp"
#include "cli/tui/state/turn_timers.hpp"

namespace ow::cli::tui {
namespace {

using namespace ow::cli::tui::testing;

std::string interrogative_note(const std::string& word, const core::InterrogativeId& id) {
  return word + " " + id.to_string() + " is waiting for an answer";
}

// Each remover selects its cards by name; the rest of the mixed list stays, in order.
TEST(CardRemoval, EachRemoverSelectsItsCards) {
  const std::vector<ConversationEntry> mixed = {
      entry::PluginCard{"p", "transient", "1", "t", false},
      entry::PluginCard{"p", "durable", "2", "t", true},
      entry::SkillLoadWarning{"keep me", "bad front matter"},
      entry::SkillLoadWarning{"stale", "bad front matter"},
      entry::ProviderNotice{"k1", "notice one"},
      entry::ProviderNotice{"k2", "notice two"},
      entry::SymlinkWarning{"/a", "link"},
      entry::ConfigPrecedenceWarning{"kept precedence", "m"},
      entry::ConfigPrecedenceWarning{"stale precedence", "m"},
      note(NoteKind::interrogative_pending, interrogative_note("Interrogative", iid(1))),
      note(NoteKind::interrogative_pending, interrogative_note("Question", iid(1))),
      note(NoteKind::notice, interrogative_note("Question", iid(1))),          // another category
      entry::SkillLoadWarning{interrogative_note("Question", iid(1)), ""},          // another kind
      note(NoteKind::interrogative_pending, interrogative_note("Question", iid(2))),
  };
  struct Row {
    const char* what;
    std::function<bool(AppState&)> remove;
    std::vector<std::size_t> removed;
  };
  const std::vector<Row> rows = {
      {"transient notes", [](AppState& s) { return s.remove_transient_notes(); }, {0}},
      {"stale skill warnings", [](AppState& s) { return s.remove_stale_skill_load_warnings({"keep me"}); }, {3, 12}},
      {"stale provider notices", [](AppState& s) { return s.remove_stale_provider_notices({"k2"}); }, {4}},
      {"symlink warnings", [](AppState& s) { return s.remove_symlink_warnings(); }, {6}},
      {"stale precedence warnings",
       [](AppState& s) { return s.remove_stale_config_precedence_warnings({"kept precedence"}); }, {8}},
      {"parent interrogative notes", [](AppState& s) { return s.remove_parent_interrogative_note(iid(1)); }, {9, 10}},
  };
  for (const Row& row : rows) {
    AppState s = fresh();
    for (const auto& c : mixed) push_client_card(s, c);
    EXPECT_TRUE(row.remove(s)) << row.what;
    std::vector<ConversationEntry> expected;
    for (std::size_t i = 0; i < mixed.size(); ++i) {
      if (std::find(row.removed.begin(), row.removed.end(), i) == row.removed.end()) expected.push_back(mixed[i]);
    }
    EXPECT_EQ(s.cards.entries(), expected) << row.what;
    EXPECT_TRUE(s.check_invariants().empty()) << row.what;
  }
}

TEST(CardRemoval, RepairsPositionsAndIds) {
  AppState s = fresh();
  push_client_card(s, entry::SymlinkWarning{"/a", "link"});
  apply_prompt_accepted_at(s, "p2", pid(2), {}, at_ms(0), utc(1));
  push_client_card(s, entry::ToolResult{"c", "out", std::nullopt, std::nullopt, false});
  after_card_push(s, pid(2));
  s.thinking_durations = {{0, {1}}, {2, {3}}};
  s.card_index_marks = {{0, "m0"}, {2, "m2"}};
  s.card_anchored_items = {{CardAnchoredItem::Kind::model_options, 2, 1, ""},
                           {CardAnchoredItem::Kind::lsp_status, 0, 2, ""},
                           {CardAnchoredItem::Kind::lsp_status, 99, 3, ""}};
  s.stream_error_note = StreamErrorNote{"e", 2, 1};
  s.card_lookaside["docs"] = McpStatusRecord{1, {"x"}, 0};
  s.store_wrapped_body(CardKey::entry(1, 0), {CardKey::entry(1, 0), 1, 80, 0},
                       std::make_shared<const tui_text::CachedBody>());
  const auto cards_revision = s.cards_revision;
  const auto view_revision = s.view_revision;

  ASSERT_TRUE(s.remove_symlink_warnings());
  EXPECT_EQ(s.cards.size(), 2u);
  EXPECT_EQ(s.card_anchored_items[0].position, 1u) << "position 2 moves to 1";
  EXPECT_EQ(s.card_anchored_items[1].position, 0u);
  EXPECT_EQ(s.card_anchored_items[2].position, 2u) << "a position past the end is clamped";
  EXPECT_EQ(s.thinking_durations, (std::map<std::size_t, std::vector<std::uint64_t>>{{1, {3}}}));
  EXPECT_EQ(s.card_index_marks, (std::map<std::size_t, std::string>{{1, "m2"}})) << "the last card's entry follows it";
  EXPECT_EQ(s.cards.find(pid(2).uuid()), 0u);
  EXPECT_EQ(s.tool_results_by_call_id.at("c").position, 1u);
  EXPECT_FALSE(s.stream_error_note.has_value());
  EXPECT_TRUE(s.card_lookaside.empty());
  EXPECT_TRUE(s.viewport.wrapped_body_cache.empty());
  EXPECT_EQ(s.viewport.wrapped_body_cache_bytes, 0u);
  EXPECT_GT(s.cards_revision, cards_revision);
  EXPECT_GT(s.view_revision, view_revision);
  EXPECT_TRUE(s.turn_timers.contains(pid(2)));
  EXPECT_TRUE(s.check_invariants().empty());
}

TEST(CardRemoval, DropsTheTimerOfARemovedPromptCard) {
  AppState s = fresh();
  push_client_card(s, entry::UserPrompt{"kept"});
  push_prompt_card(s, pid(5), entry::ProviderNotice{"gone", "notice of a prompt"}, utc(1));
  start_agent_turn_timer(s, pid(5), at_ms(0));
  s.released_prompt_ids.insert(pid(5));
  s.late_error_prompt_ids.insert(pid(5));
  ASSERT_EQ(s.running_turn_timers, 1u);
  ASSERT_TRUE(s.remove_stale_provider_notices({}));
  EXPECT_FALSE(s.turn_timers.contains(pid(5)));
  EXPECT_EQ(s.running_turn_timers, 0u);
  EXPECT_TRUE(s.released_prompt_ids.empty());
  EXPECT_TRUE(s.late_error_prompt_ids.empty());
  EXPECT_TRUE(s.first_seen_at_by_id.empty());
  EXPECT_TRUE(s.cards.index_by_id().empty());
}

TEST(CardRemoval, NoMatchChangesNoRevision) {
  AppState s = fresh();
  push_client_card(s, entry::UserPrompt{"x"});
  const auto before = s.debug_dump();
  EXPECT_FALSE(s.remove_symlink_warnings());
  EXPECT_FALSE(s.remove_parent_interrogative_note(iid(3)));
  EXPECT_EQ(dump_difference(before, s.debug_dump()), "");
}

TEST(CardRemoval, DropTransientNotesAdvancesTheView) {
  AppState s = fresh();
  push_client_card(s, entry::PluginCard{"p", "t", "1", "t", false});
  const auto view = s.view_revision;
  EXPECT_TRUE(drop_transient_notes(s));
  EXPECT_GT(s.view_revision, view);
  const auto after = s.view_revision;
  EXPECT_FALSE(drop_transient_notes(s));
  EXPECT_EQ(s.view_revision, after);
}

}  // namespace
}  // namespace ow::cli::tui
