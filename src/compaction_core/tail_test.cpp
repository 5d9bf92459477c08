// The continuation projection over small logs: where the tail starts and what the fencepost
// before it passes on, how turns are assembled, which turns stay recent, and the verbatim
// window with its cutoff marker.
#include <gtest/gtest.h>

#include "base/record/api.hpp"
#include "compaction_core/tail.hpp"
#include "compaction_core/test_messages.hpp"

namespace ow::compaction_core {
namespace {

using namespace test;
using Item = core::ProjectedItem;

core::ProjectedTurn turn(std::uint32_t epoch, std::uint32_t ordinal, std::string user_text,
                         std::vector<Item> items = {}) {
  return core::ProjectedTurn{epoch, ordinal, std::move(user_text), std::move(items)};
}

core::CompactionProjection stored(std::uint32_t epoch) {
  core::CompactionProjection p;
  p.version = 1;
  p.compaction_epoch = epoch;
  return p;
}

// "ordinal:transcript" per turn, so that a row shows what each turn holds.
std::vector<std::string> described(const std::vector<core::ProjectedTurn>& turns) {
  std::vector<std::string> out;
  for (const core::ProjectedTurn& t : turns) out.push_back(std::to_string(t.source_ordinal) + ":" + render_projected_turn(t));
  return out;
}

M portable(const M& fence) {
  M::PortableContextTransitionV1 transition;
  transition.transition.portable_fence = rl::to_value(fence);
  return M{std::move(transition)};
}

TEST(ContinuationProjection, AnEmptyLog) {
  const ContinuationProjection p = build_continuation_projection({}, std::nullopt);
  EXPECT_EQ(p.projection.version, 1u);
  EXPECT_EQ(p.projection.compaction_epoch, 0u);
  EXPECT_TRUE(p.projection.recent_turns.empty());
  EXPECT_TRUE(p.projection.earlier_user_entries.empty());
  EXPECT_TRUE(p.projection.literal_messages.empty());
  EXPECT_EQ(p.projection.literal_message_count, 0u);
  EXPECT_EQ(p.projection.literal_cutoff_marker, "literal-cutoff:0:0");
  EXPECT_FALSE(p.previous_summary.has_value());
  EXPECT_TRUE(p.previous_literal_messages.empty());
}

TEST(ContinuationProjection, TheEpochIsOneAboveEveryStoredOne) {
  struct Row {
    std::vector<M> log;
    std::uint32_t epoch;
  };
  const Row rows[] = {
      {{fencepost("a", stored(3)), user("p"), fencepost("b", stored(1))}, 4},
      {{fencepost("a", stored(1)), user("p"), fencepost("b", stored(3))}, 4},
      {{fencepost("no projection"), user("p")}, 0},
      {{fencepost("a", stored(0))}, 1},
      // A portable transition's fence counts as a fencepost does.
      {{fencepost("a", stored(2)), portable(fencepost("b", stored(5)))}, 6},
  };
  for (const Row& row : rows) EXPECT_EQ(build_continuation_projection(row.log, std::nullopt).projection.compaction_epoch, row.epoch);
}

TEST(ContinuationProjection, WhatTheLastBoundaryPassesOn) {
  core::CompactionProjection carried = stored(2);
  carried.earlier_user_entries = {core::EarlierUserEntry{1, 4, "older prompt"}};
  carried.recent_turns = {turn(2, 9, "recent prompt", {Item{Item::Text{"answer"}}})};
  carried.literal_messages = {user("verbatim"), answer("kept")};
  carried.literal_message_count = 2;
  const M with_projection = fencepost("the summary", carried);

  struct Row {
    std::string name;
    std::vector<M> log;
    std::optional<std::string> previous_summary;
    std::size_t previous_literals;
    std::vector<std::string> turns;
  };
  const std::vector<std::string> carried_turns = {"4:user: older prompt\n", "9:user: recent prompt\nassistant: answer\n"};
  const Row rows[] = {
      {"a fencepost last", {user("x"), answer("y"), with_projection}, "the summary", 2, carried_turns},
      {"a fencepost, then a turn",
       {with_projection, user("new"), answer("reply")},
       "the summary",
       2,
       {"4:user: older prompt\n", "9:user: recent prompt\nassistant: answer\n", "2:user: new\nassistant: reply\n"}},
      {"a fencepost without projection", {user("x"), fencepost("only words")}, "only words", 0, {}},
      {"cleared after a fencepost", {with_projection, user("gone"), M{M::ContextCleared{}}}, std::nullopt, 0, {}},
      {"a native boundary after a fencepost",
       {with_projection, user("gone"), M{M::NativeCompactionBoundaryV1{}}},
       std::nullopt,
       0,
       {}},
      {"a portable transition's fence", {user("gone"), portable(with_projection)}, "the summary", 2, carried_turns},
      {"a portable transition whose fence is no fencepost", {user("gone"), portable(user("odd"))}, std::nullopt, 0, {}},
  };
  for (const Row& row : rows) {
    const ContinuationProjection p = build_continuation_projection(row.log, std::nullopt);
    EXPECT_EQ(p.previous_summary, row.previous_summary) << row.name;
    EXPECT_EQ(p.previous_literal_messages.size(), row.previous_literals) << row.name;
    EXPECT_EQ(described(p.projection.recent_turns), row.turns) << row.name;
  }

  // With the fencepost last the tail is empty: nothing verbatim, the cutoff is the log's end.
  const std::vector<M> last = {user("x"), answer("y"), with_projection};
  const ContinuationProjection p = build_continuation_projection(last, std::nullopt);
  EXPECT_EQ(p.projection.literal_cutoff_marker, "literal-cutoff:3:0");
  EXPECT_EQ(p.previous_literal_messages, carried.literal_messages);
  EXPECT_EQ(p.projection.compaction_epoch, 3u);
}

TEST(ContinuationProjection, DuplicateTurnsKeepTheFirst) {
  core::CompactionProjection carried = stored(1);
  carried.earlier_user_entries = {core::EarlierUserEntry{1, 5, "as an entry"}};
  carried.recent_turns = {turn(1, 5, "as a turn", {Item{Item::Text{"a"}}}), turn(1, 6, "other")};
  const std::vector<M> log = {fencepost("s", carried)};
  EXPECT_EQ(described(build_continuation_projection(log, std::nullopt).projection.recent_turns),
            (std::vector<std::string>{"5:user: as an entry\n", "6:user: other\n"}));
}

TEST(ContinuationProjection, TurnAssembly) {
  core::SystemReminderReason plan{core::KnownSystemReminderReason{core::KnownSystemReminderReason::ActivePlanUpdated{}}};
  M thinking_only = answer(std::vector<core::ContentBlock>{core::ContentBlock{core::ContentBlock::Thinking{"hmm", ""}}});
  M exposure{M::ToolExposureReminder{"tools changed", {}}};
  struct Row {
    std::string name;
    std::vector<M> log;
    std::vector<std::string> turns;
  };
  std::vector<M> padded(10, state_update());
  padded.push_back(user("late"));
  padded.push_back(notification({"ignored: no turn yet"}));
  padded.push_back(answer("reply"));
  const Row rows[] = {
      {"an answer before any prompt is no turn", {answer("orphan"), user("p"), answer("a")}, {"2:user: p\nassistant: a\n"}},
      {"a prompt followed by a prompt",
       {user("one"), user("two"), answer("a")},
       {"0:user: one\n", "2:user: two\nassistant: a\n"}},
      {"empty prompts", {user(""), user(""), state_update()}, {}},
      {"an unanswered prompt at the end", {user("p"), answer("a"), user("last")}, {"1:user: p\nassistant: a\n", "2:user: last\n"}},
      {"the answer's index names the turn", padded, {"12:user: late\nassistant: reply\n"}},
      {"what comes before an answer belongs to the turn before",
       {user("p1"), answer({call_block("c", "file_read", R"({"path":"f"})")}), user("p2"), reminder("r"),
        notification({"job", "done"}), result("c", "boom", true), exposure, answer("a2")},
       {"1:user: p1\n    - file_read on f (failed)\nharness reminder: r\nnotification: job done\ntool reminder: tools changed\n",
        "7:user: p2\nassistant: a2\n"}},
      {"reiterated prompts and plan reminders",
       {user("p"), answer("a"), user("keep going", core::MessageUserKind::reiterated), reminder("plan text", plan),
        notification({" "})},
       {"1:user: p\nassistant: a\ngoal continuation: keep going\n"}},
      {"later answers without a prompt are turns of their own",
       {user("p"), answer("a"), answer({text_block("  "), call_block("c", "glob")}), thinking_only},
       {"1:user: p\nassistant: a\n", "2:    - glob (incomplete)\n"}},
      {"a prompt answered by nothing readable",
       {user("p"), thinking_only},
       {"1:user: p\n"}},
  };
  for (const Row& row : rows)
    EXPECT_EQ(described(build_continuation_projection(row.log, std::nullopt).projection.recent_turns), row.turns) << row.name;
}

TEST(ContinuationProjection, BudgetsFollowTheContextWindow) {
  struct Row {
    std::optional<std::uint32_t> window;
    std::size_t budget;
  };
  const Row rows[] = {{std::nullopt, 12000}, {0, 12000},        {1, 1},           {8000, 8000},       {12000, 12000},
                      {12001, 12000},        {200000, 12000},   {200001, 16000},  {350000, 16000},    {350001, 20000},
                      {400000, 20000},       {400001, 28000},   {600000, 28000},  {600001, 32000},    {1000000, 32000}};
  for (const Row& row : rows) EXPECT_EQ(tail_byte_budget(row.window), row.budget) << row.window.value_or(0);
}

TEST(ContinuationProjection, RecentTurnsFillTheBudgetAndOlderPromptsRemain) {
  const std::string big(150, 'x');
  struct Row {
    std::string name;
    std::vector<M> log;
    std::vector<std::uint32_t> recent;
  };
  const Row rows[] = {
      {"one turn is recent whatever its size", {user(big), answer(big)}, {1}},
      {"the turn that passes the budget is still recent",
       {user("a"), answer("1"), user("b"), answer(big), user("c"), answer(big)},
       {3, 5}},
      {"a newest turn over the budget takes one more", {user("a"), answer("1"), user("b"), answer("2"), user(big)}, {3, 4}},
      {"small turns all fit", {user("a"), answer("1"), user("b"), answer("2")}, {1, 3}},
  };
  for (const Row& row : rows) {
    const ContinuationProjection p = build_continuation_projection(row.log, 100);
    std::vector<std::uint32_t> recent;
    for (const core::ProjectedTurn& t : p.projection.recent_turns) recent.push_back(t.source_ordinal);
    EXPECT_EQ(recent, row.recent) << row.name;
  }

  // Eleven older prompts leave the last ten, cut to 1,000 characters; an older answer without a
  // prompt leaves none.
  std::vector<M> log;
  for (int i = 0; i < 11; ++i) {
    log.push_back(user(i == 10 ? std::string(1200, 'p') : "prompt " + std::to_string(i)));
    log.push_back(answer("a"));
  }
  log.push_back(answer("no prompt"));
  log.push_back(user("newest"));
  log.push_back(answer(std::string(300, 'z')));
  const ContinuationProjection p = build_continuation_projection(log, 100);
  ASSERT_EQ(p.projection.recent_turns.size(), 2u);
  EXPECT_EQ(p.projection.recent_turns[0].source_ordinal, 22u) << "the prompt-less answer is the oldest recent turn";
  const std::vector<core::EarlierUserEntry>& earlier = p.projection.earlier_user_entries;
  ASSERT_EQ(earlier.size(), 10u);
  EXPECT_EQ(earlier.front().text, "prompt 1");
  EXPECT_EQ(earlier.front().source_ordinal, 3u);
  EXPECT_EQ(earlier.back().text, std::string(987, 'p') + "\u2026 [truncated]");
}

TEST(ContinuationProjection, TheVerbatimWindow) {
  // A budget of 1,000 bytes (hard limit 1,500); an entry's size is its JSON and a line feed.
  const std::string fill(550, 'f');
  const std::string small_fill(400, 'f');
  M tools = answer({call_block("a", "glob"), call_block("b", "glob"), call_block("c", "glob")});
  M shared{M::LocalCommand{"ls", "out", "", 0, true, {}, {}}};
  M private_command{M::LocalCommand{"ls", "out", "", 0, false, {}, {}}};
  struct Row {
    std::string name;
    std::vector<M> log;
    std::string marker;
  };
  const Row rows[] = {
      {"groups from the newest until the budget is reached",
       {user(fill), user(fill), user(fill)},
       "literal-cutoff:1:2"},
      {"a group that passes the hard limit is left out",
       {user(std::string(1300, 'g')), user("small")},
       "literal-cutoff:1:1"},
      {"a newest group over the hard limit leaves nothing",
       {fencepost("s"), user("older"), user(std::string(1600, 'g'))},
       "literal-cutoff:1:0"},
      {"a call and its results go together",
       {user(small_fill), tools, result("a"), state_update(), result("b"), result("c")},
       "literal-cutoff:0:5"},
      {"internal and blank entries are not candidates",
       {user("p"), state_update(), user(" \n"), private_command, shared, answer({core::ContentBlock{core::ContentBlock::Thinking{"t", ""}}})},
       "literal-cutoff:0:2"},
      {"a result with no call before it stands alone",
       {user(std::string(800, 'o')), result("a"), user(std::string(700, 'n'))},
       "literal-cutoff:1:2"},
  };
  for (const Row& row : rows) {
    const ContinuationProjection p = build_continuation_projection(row.log, 1000);
    EXPECT_EQ(p.projection.literal_cutoff_marker, row.marker) << row.name;
    EXPECT_EQ(p.projection.literal_message_count, p.projection.literal_messages.size()) << row.name;
  }

  // Image bytes do not count against the window, and the window keeps them.
  const std::vector<M> with_image = {user("p"), answer({call_block("i", "file_read", R"({"path":"a.png"})")}),
                                     results({image_result("i", std::vector<std::uint8_t>(100000, 7))})};
  const ContinuationProjection p = build_continuation_projection(with_image, 1000);
  EXPECT_EQ(p.projection.literal_cutoff_marker, "literal-cutoff:0:3");
  ASSERT_EQ(p.projection.literal_messages.size(), 3u);
  EXPECT_EQ(p.projection.literal_messages[2], with_image[2]);

  // Assistants keep only their text and tool calls, blank text included.
  const std::vector<M> reasoning = {
      answer({core::ContentBlock{core::ContentBlock::Thinking{"t", "sig"}}, text_block(" "), call_block("x", "glob")})};
  const ContinuationProjection kept = build_continuation_projection(reasoning, std::nullopt);
  ASSERT_EQ(kept.projection.literal_messages.size(), 1u);
  EXPECT_EQ(kept.projection.literal_messages[0], answer({text_block(" "), call_block("x", "glob")}));
}

TEST(ContinuationProjection, StrippedKinds) {
  struct Row {
    M message;
    bool stripped;
  };
  const Row rows[] = {
      {user("p"), false},
      {answer("a"), false},
      {result("c"), false},
      {notification({"n"}), false},
      {fencepost("s"), false},
      {M{M::NativeCompactionBoundaryV1{}}, false},
      {M{M::ToolExposureReminder{}}, false},
      {reminder("r"), false},
      {image("a.png", {1}), false},
      {M{M::LocalCommand{"ls", "", "", 0, true, {}, {}}}, false},
      {M{M::LocalCommand{"ls", "", "", 0, false, {}, {}}}, true},
      {state_update(), true},
      {M{M::ContextCleared{}}, true},
      {M{M::PortableContextTransitionV1{}}, true},
      {M{M::SessionLifecycle{}}, true},
      {M{M::TurnOutcomeV1{}}, true},
      {M{M::SubagentComplete{}}, true},
      {M{M::ModelSwitchV2{}}, true},
  };
  for (const Row& row : rows) EXPECT_EQ(is_daemon_internal_provider_stripped_message(row.message), row.stripped) << row.message.type_tag();
}

}  // namespace
}  // namespace ow::compaction_core
