#include "cli/tui/surface/card_identity.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/record/api.hpp"
#include "cli/tui/reducer/reducer.hpp"
#include "cli/tui/reducer/snapshots.hpp"
#include "cli/tui/surface/derive.hpp"
#include "cli/tui/surface/surface_snapshot.hpp"
#include "cli/tui/surface/surface_testing.hpp"

namespace ow::cli::tui {
namespace {

using namespace surface_testing;

const CardIdentityMap kNone;

CardIdentity call_identity(std::string id) { return CardIdentity{CardIdentity::ToolCall{std::move(id)}}; }

TEST(CardIdentityMap, ToolCallsAndGroups) {
  Conversation c;
  c.call("a", "shell_exec");
  c.call("dup", "shell_exec");
  c.call("dup", "shell_exec");
  c.call("r1", "file_read");
  c.result("r1", "x");
  c.call("r2", "grep");
  c.call("z", "shell_exec");
  c.call("d1", "glob");
  c.call("d1", "shell_exec");  // shares the glob's id: that group has no identity
  const ConversationView view = c.view();
  const std::vector<CardSlot> slots = card_keys(view, {});
  const CardIdentityMap map = identity_map_for_slots(slots, view);
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(identity_of_key({map, kNone}, CardKey::entry(0, 4)), call_identity("a"));
  EXPECT_FALSE(identity_of_key({map, kNone}, CardKey::entry(1, 4)));
  EXPECT_FALSE(identity_of_key({map, kNone}, CardKey::entry(2, 4)));
  const CardIdentity group{CardIdentity::ToolGroup{"r1", {"r1", "r2"}}};
  EXPECT_EQ(identity_of_key({map, kNone}, CardKey::tool_group(3, 1, 4)), group);
  EXPECT_EQ(identity_of_key({map, kNone}, CardKey::entry(6, 4)), call_identity("z"));
  EXPECT_FALSE(identity_of_key({map, kNone}, CardKey::tool_group(7, 1, 4)));
  EXPECT_FALSE(identity_of_key({map, kNone}, CardKey::entry(8, 4)));
}

TEST(CardIdentityMap, StaleSlotsHaveNoIdentity) {
  Conversation c;
  c.call("a", "file_read");
  CardSlot stale;
  stale.entry_index = 40;
  stale.kind = CardKind::Tool;
  CardSlot group = stale;
  group.entry_index = 0;
  group.sub = 1;
  group.group_end_index = 1000;  // past the end: the walk stops at the last entry
  CardSlot segment = stale;
  segment.kind = CardKind::AgentResponse;
  segment.range_start = 0;
  const std::vector<CardSlot> slots{stale, group, segment};
  const CardIdentityMap map = identity_map_for_slots(slots, c.view());
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->second, (CardIdentity{CardIdentity::ToolGroup{"a", {"a"}}}));
}

TEST(UniqueKeyForIdentity, NoneWhenTwoKeysCarryIt) {
  CardIdentityMap settled{{CardKey::entry(1, 4), call_identity("x")}, {CardKey::entry(2, 4), call_identity("y")}};
  CardIdentityMap streaming{{CardKey::entry(3, 4), call_identity("y")}};
  EXPECT_EQ(unique_key_for_identity({settled, streaming}, call_identity("x")), CardKey::entry(1, 4));
  EXPECT_FALSE(unique_key_for_identity({settled, streaming}, call_identity("y")));
  EXPECT_FALSE(unique_key_for_identity({settled, streaming}, call_identity("z")));
}

// The carry's rows over hand-made maps: keys A, B, C of tool calls.
TEST(CarryCardState, Rows) {
  const CardKey a = CardKey::entry(1, 4), b = CardKey::entry(2, 4), c = CardKey::entry(3, 4), p = CardKey::entry(0, 0);
  const CardIdentity x = call_identity("x"), y = call_identity("y");

  {  // Two expanded cards whose keys trade places stay expanded at their own identities.
    CardExpansion e{{a, b}, {}, 0};
    std::optional<CardKey> focus = a;
    const CardIdentityMap before{{a, x}, {b, y}}, after{{a, y}, {b, x}};
    carry_card_state_by_identity(e, focus, {before, kNone}, {after, kNone});
    EXPECT_EQ(e.expanded, (std::set<CardKey>{a, b}));
    EXPECT_EQ(focus, b);
  }
  {  // Only one of them expanded: it follows its identity, the other stays collapsed.
    CardExpansion e{{a}, {b}, 0};
    std::optional<CardKey> focus;
    const CardIdentityMap before{{a, x}, {b, y}}, after{{a, y}, {b, x}};
    carry_card_state_by_identity(e, focus, {before, kNone}, {after, kNone});
    EXPECT_EQ(e.expanded, (std::set<CardKey>{b}));
    EXPECT_EQ(e.collapsed, (std::set<CardKey>{a}));
    EXPECT_EQ(e.revision, 4u);  // each key moved twice, through its temporary key
  }
  {  // An identity held by two keys afterwards cannot be placed: forgotten, focus cleared.
    CardExpansion e{{a}, {}, 0};
    std::optional<CardKey> focus = a;
    const CardIdentityMap before{{a, x}}, after{{b, x}, {c, x}};
    carry_card_state_by_identity(e, focus, {before, kNone}, {after, kNone});
    EXPECT_TRUE(e.expanded.empty());
    EXPECT_FALSE(focus);
    EXPECT_EQ(e.revision, 1u);
  }
  {  // Held by two keys before: the same.
    CardExpansion e{{a}, {}, 0};
    std::optional<CardKey> focus;
    const CardIdentityMap before{{a, x}, {c, x}}, after{{b, x}};
    carry_card_state_by_identity(e, focus, {before, kNone}, {after, kNone});
    EXPECT_TRUE(e.expanded.empty());
  }
  {  // A focus in neither set moves with its identity.
    CardExpansion e;
    std::optional<CardKey> focus = a;
    const CardIdentityMap before{{a, x}}, after{{c, x}};
    carry_card_state_by_identity(e, focus, {before, kNone}, {after, kNone});
    EXPECT_EQ(focus, c);
    EXPECT_EQ(e.revision, 0u);
  }
  {  // A key whose card has no identity (a prompt) is forgotten at every carry.
    CardExpansion e{{p, a}, {}, 0};
    std::optional<CardKey> focus = p;
    const CardIdentityMap same{{a, x}};
    carry_card_state_by_identity(e, focus, {same, kNone}, {same, kNone});
    EXPECT_EQ(e.expanded, (std::set<CardKey>{a}));
    EXPECT_FALSE(focus);
  }
  {  // A key new since the old maps stays when its identity is placed on both sides.
    CardExpansion e{{c}, {}, 0};
    std::optional<CardKey> focus;
    const CardIdentityMap before{{a, x}}, after{{c, x}};
    carry_card_state_by_identity(e, focus, {before, kNone}, {after, kNone});
    EXPECT_EQ(e.expanded, (std::set<CardKey>{c}));
  }
  {  // Temporary keys skip every key already in use, including real language-server cards.
    const CardKey lsp0{CardKeyTag::LspStatusRecord, 0, 0, 0, 20};
    CardExpansion e{{a, b, lsp0}, {}, 0};
    std::optional<CardKey> focus;
    const CardIdentityMap before{{a, x}, {b, y}}, after{{b, x}, {a, y}, {lsp0, call_identity("l")}};
    const CardIdentityMap lsp_before{{lsp0, call_identity("l")}};
    carry_card_state_by_identity(e, focus, {before, lsp_before}, {after, kNone});
    EXPECT_EQ(e.expanded, (std::set<CardKey>{a, b, lsp0}));
  }
}

TEST(CardIdentity, StreamingSegmentAndItsCommittedSegmentAreOneCard) {
  const core::PromptId p = prompt(1);
  Conversation c;
  c.add(entry::UserPrompt{"q"}, p);
  c.message({text("earlier")}, p);  // an earlier message of the same turn: ordinal 0
  c.state.current_turn = InFlightTurn{p, {}, 0};
  c.state.current_turn->finished_blocks = {{0, thinking("t")}, {1, text("a")}};
  const ConversationView streaming_view = c.view();
  const CardIdentityTables tables = card_identity_tables(streaming_view);
  const CardIdentityMap streaming = card_identity_map(derive_in_flight_slots(streaming_view), tables, streaming_view);

  c.state.current_turn.reset();
  c.message({thinking("t"), text("a")}, p);
  const ConversationView committed_view = c.view();
  const CardIdentityMap committed = identity_map_for_slots(settled_slots(committed_view, {true, false}), committed_view);

  const CardKey streaming_key{CardKeyTag::StreamingRange, 1, 0, 0, 10};
  const CardKey committed_key = CardKey::entry_range(2, 0, 1, 1);
  EXPECT_NE(streaming_key, committed_key);
  const auto identity = identity_of_key({kNone, streaming}, streaming_key);
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity, (CardIdentity{CardIdentity::ThinkingSegment{p, 1, 0}}));
  EXPECT_EQ(identity_of_key({committed, kNone}, committed_key), identity);
  EXPECT_EQ(identity_of_key({committed, kNone}, CardKey::entry_range(2, 1, 0, 1)),
            (CardIdentity{CardIdentity::TextSegment{p, 1, 1}}));
  // Once nothing streams, the streaming key stands for no card and has no identity.
  const CardIdentityMap nothing_streaming =
      card_identity_map(derive_in_flight_slots(committed_view), card_identity_tables(committed_view), committed_view);
  EXPECT_TRUE(nothing_streaming.empty());
  EXPECT_FALSE(identity_of_key({committed, nothing_streaming}, streaming_key));
  // A message without a recorded turn has no segment identities.
  Conversation orphan;
  orphan.message({text("x")});
  EXPECT_TRUE(identity_map_for_slots(settled_slots(orphan.view(), {}), orphan.view()).empty());
}

TEST(FirstLaidOutKey, TheFirstPresent) {
  const std::vector<CardKey> laid_out{CardKey::entry(2, 0), CardKey::entry(5, 0)};
  const std::vector<CardKey> keys{CardKey::entry(1, 0), CardKey::entry(5, 0), CardKey::entry(2, 0)};
  EXPECT_EQ(first_laid_out_key(keys, laid_out), CardKey::entry(5, 0));
  EXPECT_FALSE(first_laid_out_key(std::vector<CardKey>{CardKey::entry(9, 0)}, laid_out));
}

// --- On the reducer's own data ----------------------------------------------------------------

std::vector<std::string> recording_lines(const char* name) {
  std::ifstream in(std::filesystem::path(OW_SOURCE_DIR) / "src/cli/tui/reducer/testdata" / name);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

struct Replay {
  AppState state = new_demo(rt::Instant(std::chrono::seconds(1000)));
  rt::Instant now = rt::Instant(std::chrono::seconds(1000));
  base::Timestamp utc{1'767'225'600, 0};
  SurfaceSnapshotHolder surface;

  void reduce(const std::string& line) {
    now += std::chrono::milliseconds(1);
    ++utc.seconds;
    auto item = client::parse_sse_event(line);
    ASSERT_TRUE(item) << line;
    apply_client_event(state, *item, ReduceClock{now, utc});
  }
  RefreshWork frame() {
    return surface.refresh(ConversationView::from_app_state(state), DeriveOptions{true, false}, state.card_expansion,
                           state.navigation_selected);
  }
};

TEST(CarryOnRecordedStream, TheExpandedStreamingThinkingCardStaysExpandedOnceCommitted) {
  const std::vector<std::string> lines = recording_lines("thinking.jsonl");
  ASSERT_EQ(lines.size(), 11u);
  Replay r;
  const core::PromptId p = core::PromptId::parse("0190a5a4-0000-7000-8000-000000000102").value();
  apply_prompt_accepted_at(r.state, "hello", p, {}, r.now, r.utc);
  for (std::size_t i = 0; i < 3; ++i) r.reduce(lines[i]);  // message start, thinking start and delta
  EXPECT_EQ(r.frame(), RefreshWork::Rebuilt);
  const CardKey streaming_thinking{CardKeyTag::StreamingRange, 1, 0, 0, 10};
  ASSERT_EQ(derive_in_flight_slots(ConversationView::from_app_state(r.state)).size(), 1u);
  set_card_expanded(r.state.card_expansion, streaming_thinking, true);
  r.state.navigation_selected = streaming_thinking;
  EXPECT_EQ(r.frame(), RefreshWork::Unchanged);  // expanding is no stamp change

  r.reduce(lines[3]);  // the signature delta moves only the streaming message
  r.reduce(lines[4]);
  r.reduce(lines[5]);
  EXPECT_EQ(r.frame(), RefreshWork::StreamingOnly);
  EXPECT_TRUE(r.state.card_expansion.expanded.contains(streaming_thinking));
  for (std::size_t i = 6; i < lines.size(); ++i) r.reduce(lines[i]);
  EXPECT_EQ(r.frame(), RefreshWork::Rebuilt);

  const CardKey committed_thinking = CardKey::entry_range(1, 0, 1, 1);
  EXPECT_EQ(r.state.card_expansion.expanded, (std::set<CardKey>{committed_thinking}));
  EXPECT_EQ(r.state.navigation_selected, committed_thinking);
}

core::SessionHistorySnapshot history(std::string items) {
  const std::string text =
      R"({"session_id":"0k3a9z-amber","history_revision":7,"total_projected_items":0,"offset":0,"items":[)" + items + "]}";
  auto parsed = rl::try_from_json<core::SessionHistorySnapshot>(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : core::SessionHistorySnapshot{};
}

TEST(CarryOnHistorySnapshot, AnExpandedToolCardStaysExpandedAndThePromptsExpansionGoes) {
  // The live session: a note first (it shifts every index), then the prompt and its tool call.
  Replay r;
  const core::PromptId p = core::PromptId::parse("0190a5a4-0000-7000-8000-000000000001").value();
  push_runtime_note(r.state, NoteKind::notice, "attached");
  apply_prompt_accepted_at(r.state, "ls", p, {}, r.now, r.utc);
  r.reduce(R"({"seq":1,"emitted_at":"2026-01-01T00:00:00Z","session_id":"0h2m3k-quiet","event":{"type":"tool_call","prompt_id":"0190a5a4-0000-7000-8000-000000000001","call_id":"c1","name":"shell_exec","input":{"command":"ls"}}})");
  ASSERT_EQ(r.state.cards.size(), 3u);
  r.frame();
  const CardKey live_tool = CardKey::entry(2, 4), live_prompt = CardKey::entry(1, 0);
  set_card_expanded(r.state.card_expansion, live_tool, true);
  set_card_expanded(r.state.card_expansion, live_prompt, true);
  r.state.navigation_selected = live_prompt;

  const std::string meta = R"("raw_history_index":0,"item_id":"raw:0")";
  apply_history_snapshot(
      r.state,
      history(R"({"type":"user","projected_index":0,)" + meta +
              R"(,"prompt_id":"0190a5a4-0000-7000-8000-000000000001","content":"ls","emitted_at":"2026-01-01T00:00:00Z"},)"
              R"({"type":"assistant","projected_index":1,)" + meta +
              R"(,"prompt_id":"0190a5a4-0000-7000-8000-000000000001","blocks":[{"type":"tool_use","id":"c1","name":"shell_exec","input":{"command":"ls"}}],"emitted_at":"2026-01-01T00:00:00Z"})"));
  ASSERT_EQ(r.state.cards.size(), 2u);
  EXPECT_EQ(r.state.card_expansion.expanded, (std::set<CardKey>{CardKey::entry(1, 4)}));
  EXPECT_FALSE(r.state.navigation_selected);
  EXPECT_EQ(r.state.check_invariants(), std::vector<std::string>{});
  // The surface takes the new epoch as it is: nothing is carried twice.
  EXPECT_EQ(r.frame(), RefreshWork::Rebuilt);
  EXPECT_EQ(r.state.card_expansion.expanded, (std::set<CardKey>{CardKey::entry(1, 4)}));
}

}  // namespace
}  // namespace ow::cli::tui
