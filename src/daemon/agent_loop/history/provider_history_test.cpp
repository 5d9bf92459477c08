// The provider-bound history: the window, the head projections, empty assistants, the batch
// pass with its repair report and log lines, a property test over random histories, and the
// small history queries beside it.
#include <gtest/gtest.h>

#include <random>

#include "base/log/log.hpp"
#include "daemon/agent_loop/history/history_test_support.hpp"
#include "daemon/agent_loop/history/provider_history.hpp"
#include "core/options/text_quote.hpp"

namespace ow::daemon::agent_loop::provider_history {
namespace {

using namespace testing;

const base::Timestamp kNow{1'700'000'000, 0};

// One line per entry: the kind and what tells entries of these tests apart.
std::string shape(const Message& m) {
  if (const auto* u = std::get_if<Message::User>(&m.value)) return "user:" + u->content;
  if (const auto* a = std::get_if<Message::Assistant>(&m.value)) {
    std::string out = "assistant[";
    for (const auto& b : a->blocks) {
      if (const auto* use = std::get_if<ContentBlock::ToolUse>(&b.value)) out += use->id;
      else if (const auto* t = std::get_if<ContentBlock::Text>(&b.value)) out += "'" + t->text + "'";
      else out += "~";
      out += ' ';
    }
    if (out.back() == ' ') out.pop_back();
    return out + "]";
  }
  if (const auto* r = std::get_if<Message::ToolResult>(&m.value)) {
    std::string out = "results[";
    for (const auto& one : r->results) {
      out += one.tool_use_id;
      if (one.is_error.value_or(false)) out += "!";
      out += ' ';
    }
    if (out.back() == ' ') out.pop_back();
    return out + "]";
  }
  if (const auto* s = std::get_if<Message::SystemReminder>(&m.value)) return "reminder:" + s->reminder.body;
  return std::string(m.type_tag());
}

std::vector<std::string> shapes(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(shape(m));
  return out;
}

// Carriers given per boundary id; any other boundary fails to project.
class FixtureNativeRecords final : public NativeContextRecords {
 public:
  std::map<std::string, std::vector<Message>> carriers;
  std::expected<std::vector<Message>, std::string> project_carriers(
      const core::NativeCompactionBoundaryV1& boundary) const override {
    auto found = carriers.find(boundary.compaction_id.to_string());
    if (found == carriers.end()) return std::unexpected(std::string("no carriers recorded"));
    return found->second;
  }
  std::expected<std::vector<Message>, std::string> project_manifest(
      const core::PortableContextTransitionV1&) const override {
    return std::vector<Message>{user("from manifest")};
  }
  NativeOccupancy native_occupancy(std::span<const Message>) const override { return {}; }
  bool portable_need_for_history(std::span<const Message>, const config::ModelConfig&,
                                 const config::ProviderConfig&) const override {
    return false;
  }
};

struct FilterRow {
  std::string name;
  std::vector<Message> history;
  std::vector<std::string> expected;
  std::vector<std::string> synthesized;
  std::vector<std::string> dropped;
};

TEST(ProviderHistory, EdgeCases) {
  const Message boundary = native_boundary();
  const std::vector<FilterRow> rows = {
      {"empty history", {}, {}, {}, {}},
      {"a clearing at the last index leaves nothing", {user("old"), assistant({text("hi")}), context_cleared()}, {}, {}, {}},
      {"the window starts one past a clearing",
       {user("old"), context_cleared(), user("new")}, {"user:new"}, {}, {}},
      {"the window starts at a fencepost, which is sent",
       {user("old"), fencepost(), user("new")}, {"compaction_fencepost", "user:new"}, {}, {}},
      {"a missing answer is synthesized before the answered one",
       {user("u"), assistant_with_uses({"a", "b"}), results_for({"b"}), user("next")},
       {"user:u", "assistant[a b]", "results[a! b]", "user:next"}, {"a"}, {}},
      {"answers come back in tool-use order",
       {assistant_with_uses({"a", "b"}), results_for({"b"}), results_for({"a"})},
       {"assistant[a b]", "results[a b]"}, {}, {}},
      {"a reminder written during the batch moves behind its results",
       {assistant_with_uses({"a"}), reminder("r"), results_for({"a"})},
       {"assistant[a]", "results[a]", "reminder:r"}, {}, {}},
      {"a state update written by the batch's calls moves behind its results",
       {assistant_with_uses({"a", "b"}), state_update(), results_for({"a"}), state_update(), results_for({"b"})},
       {"assistant[a b]", "results[a b]", "state_update", "state_update"}, {}, {}},
      {"a facet switch made by the batch's call moves behind its results",
       {assistant_with_uses({"a"}), Message{Message::FacetSwitch{"execute", "plan", prompt(), {}}}, results_for({"a"})},
       {"assistant[a]", "results[a]", "facet_switch"}, {}, {}},
      {"another hidden entry closes the batch and the late result is orphaned",
       {assistant_with_uses({"a"}), Message{Message::LocalCommand{"ls", "x", "", 0, false, prompt(), {}}},
        results_for({"a"})},
       {"assistant[a]", "results[a!]", "local_command"}, {"a"}, {"a"}},
      {"a second result for the same id is dropped",
       {assistant_with_uses({"a"}), results(std::vector<core::ToolResult>{result("a", "first"), result("a", "second")})},
       {"assistant[a]", "results[a]"}, {}, {"a"}},
      {"a result for another batch is dropped",
       {assistant_with_uses({"a"}), results_for({"a", "z"})}, {"assistant[a]", "results[a]"}, {}, {"z"}},
      {"an empty result message without a batch vanishes", {user("u"), results({})}, {"user:u"}, {}, {}},
      {"a trailing batch without answers is closed",
       {user("u"), assistant_with_uses({"a"})}, {"user:u", "assistant[a]", "results[a!]"}, {"a"}, {}},
      {"a boundary between a batch and its results is moved behind them",
       {user("u"), assistant_with_uses({"a"}), boundary, results_for({"a"})}, {"native_compaction_boundary_v1"}, {}, {}},
      {"thinking alone is not sent; thinking with an empty text is",
       {assistant({thinking("t")}), assistant({thinking("t"), text("")}), assistant({}), assistant({text(""), text("")})},
       {"assistant[~ '']"}, {}, {}},
      {"a later assistant closes the open batch",
       {assistant_with_uses({"a"}), assistant({text("later")}), results_for({"a"})},
       {"assistant[a]", "results[a!]", "assistant['later']"}, {"a"}, {"a"}},
  };
  for (const auto& row : rows) {
    base::log::Capture capture;
    const ProviderHistory filtered = filter_history_for_provider(row.history, kNow);
    EXPECT_EQ(shapes(filtered.messages), row.expected) << row.name;
    EXPECT_EQ(filtered.repair.synthesized_ids, row.synthesized) << row.name;
    EXPECT_EQ(filtered.repair.dropped_ids, row.dropped) << row.name;
    const std::size_t violations = capture.lines_with_message("tool batch completeness violation during history repair").size();
    EXPECT_EQ(violations, filtered.repair.empty() ? 0u : 1u) << row.name;
  }
}

TEST(ProviderHistory, SynthesizedResultsAndLogLines) {
  base::log::Capture capture;
  const std::vector<Message> history = {user("u"), assistant_with_uses({"a", "b"}), results_for({"b"}), user("next")};
  const ProviderHistory filtered = filter_history_for_provider(history, kNow);
  const auto& synthesized = std::get<Message::ToolResult>(filtered.messages.at(2).value);
  EXPECT_EQ(synthesized.emitted_at, kNow);
  EXPECT_EQ(synthesized.prompt_id, prompt());
  EXPECT_EQ(synthesized.results.at(0).content, core::ToolResultContent::text(std::string(kMissingToolResultText)));
  EXPECT_EQ(synthesized.results.at(0).is_error, std::optional<bool>(true));

  const auto warned =
      capture.lines_with_message("synthesizing tool results for partially answered tool_use batch in provider-bound history");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find(R"("tool_use_ids":"[\"a\"]")"), std::string::npos) << warned[0];
  const auto violation = capture.lines_with_message("tool batch completeness violation during history repair");
  ASSERT_EQ(violation.size(), 1u);
  EXPECT_NE(violation[0].find(R"("event":"history.batch_completeness_violation")"), std::string::npos);
  EXPECT_NE(violation[0].find(R"("synthesized_count":1)"), std::string::npos);
  EXPECT_NE(violation[0].find(R"("dropped_count":0)"), std::string::npos);
  EXPECT_NE(violation[0].find(R"("level":"ERROR")"), std::string::npos) << violation[0];
}

TEST(ProviderHistory, OrphanedResultsAreLoggedOnlyWhenThereAreAny) {
  base::log::Capture capture;
  (void)filter_history_for_provider(std::vector<Message>{user("u"), results({})}, kNow);
  EXPECT_TRUE(capture.lines_with_message("dropping late or orphaned tool results from provider-bound history").empty());
  (void)filter_history_for_provider(std::vector<Message>{user("u"), results_for({"x", "y"})}, kNow);
  const auto dropped = capture.lines_with_message("dropping late or orphaned tool results from provider-bound history");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_NE(dropped[0].find(R"([\"x\", \"y\"])"), std::string::npos) << dropped[0];
}

TEST(ProviderHistory, PresentationFieldsAreCleared) {
  core::ToolResult shown = result("a");
  shown.write_target = "/tmp/x";
  shown.live_display = rl::Box<core::ToolLiveDisplayContent>(core::ToolLiveDisplayContent{});
  const std::vector<Message> history = {assistant_with_uses({"a"}), results(std::vector<core::ToolResult>{shown})};
  const ProviderHistory filtered = filter_history_for_provider(history, kNow);
  const auto& kept = std::get<Message::ToolResult>(filtered.messages.at(1).value).results.at(0);
  EXPECT_FALSE(kept.write_target.has_value());
  EXPECT_FALSE(kept.live_display.has_value());
  EXPECT_EQ(kept.content, shown.content);
  EXPECT_EQ(kept.is_error, shown.is_error);
}

TEST(ProviderHistory, NativeHeadProjection) {
  FixtureNativeRecords native;
  const core::CompactionId carried = core::CompactionId::new_v7();
  const core::CompactionId silent = core::CompactionId::new_v7();
  native.carriers[carried.to_string()] = {user("carried one"), user("carried two")};
  native.carriers[silent.to_string()] = {};

  const auto window = [&](Message head) {
    return shapes(filter_history_for_provider(std::vector<Message>{user("old"), head, user("new")}, kNow, native).messages);
  };
  EXPECT_EQ(window(native_boundary(carried)), (std::vector<std::string>{"user:carried one", "user:carried two", "user:new"}));
  EXPECT_EQ(window(native_boundary(silent)), (std::vector<std::string>{"native_compaction_boundary_v1", "user:new"}));

  base::log::Capture capture;
  EXPECT_EQ(window(native_boundary()), (std::vector<std::string>{"native_compaction_boundary_v1", "user:new"}));
  const auto failed = capture.lines_with_message("native boundary carrier projection failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("no carriers recorded"), std::string::npos);
}

TEST(ProviderHistory, ReorderingRunsAgainOnTheWindow) {
  // Carriers whose empty assistant hides a boundary between a batch and its results: only the
  // second reordering, after empty assistants are gone, keeps the batch whole.
  FixtureNativeRecords native;
  const core::CompactionId id = core::CompactionId::new_v7();
  native.carriers[id.to_string()] = {assistant_with_uses({"a"}), assistant({text("")}), portable_transition(),
                                     results_for({"a"})};
  const ProviderHistory filtered =
      filter_history_for_provider(std::vector<Message>{native_boundary(id), user("new")}, kNow, native);
  EXPECT_EQ(shapes(filtered.messages),
            (std::vector<std::string>{"assistant[a]", "results[a]", "portable_context_transition_v1", "user:new"}));
  EXPECT_TRUE(filtered.repair.empty());
}

TEST(ProviderHistory, InvalidPortableTransitionKeepsTheWindow) {
  base::log::Capture capture;
  const ProviderHistory filtered =
      filter_history_for_provider(std::vector<Message>{user("old"), portable_transition(), user("new")}, kNow);
  EXPECT_EQ(shapes(filtered.messages), (std::vector<std::string>{"portable_context_transition_v1", "user:new"}));
  const auto failed = capture.lines_with_message("portable transition projection failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("portable transition failed validation: "), std::string::npos) << failed[0];
}

TEST(ProviderHistory, BoundaryReorderingTouchesTheFirstPlaceOnly) {
  const std::vector<Message> history = {assistant_with_uses({"a"}), native_boundary(), results_for({"a"}),
                                        assistant_with_uses({"b"}), portable_transition(), results_for({"b"})};
  const auto reordered = reorder_boundary_before_tool_results(history);
  ASSERT_TRUE(reordered.has_value());
  EXPECT_EQ(shapes(*reordered),
            (std::vector<std::string>{"assistant[a]", "results[a]", "native_compaction_boundary_v1", "assistant[b]",
                                      "portable_context_transition_v1", "results[b]"}));
  // Results that do not answer the batch exactly, and a batch without tool uses, stay put.
  EXPECT_FALSE(reorder_boundary_before_tool_results(
                   std::vector<Message>{assistant_with_uses({"a", "b"}), native_boundary(), results_for({"a"})})
                   .has_value());
  EXPECT_FALSE(reorder_boundary_before_tool_results(
                   std::vector<Message>{assistant_with_uses({"a"}), native_boundary(), results_for({"a", "b"})})
                   .has_value());
  EXPECT_FALSE(reorder_boundary_before_tool_results(
                   std::vector<Message>{assistant({text("t")}), native_boundary(), results({})})
                   .has_value());
}

TEST(ProviderHistory, VisibilityBoundaryStart) {
  EXPECT_EQ(provider_visibility_boundary_start(std::vector<Message>{user("u")}), std::nullopt);
  EXPECT_EQ(provider_visibility_boundary_start(std::vector<Message>{fencepost(), user("u")}), std::optional<std::size_t>(0));
  EXPECT_EQ(provider_visibility_boundary_start(std::vector<Message>{user("u"), context_cleared()}),
            std::optional<std::size_t>(2));
  EXPECT_EQ(provider_visibility_start(std::vector<Message>{user("u")}), 0u);
}

// Every tool use answered once, in order, right after its assistant; no stray results; no
// assistant without content; nothing from before the latest boundary.
void check_invariants(const std::vector<Message>& input, const std::vector<Message>& output, const std::string& where) {
  std::size_t latest = 0;
  for (std::size_t i = 0; i < input.size(); ++i)
    if (core::kind_visibility(input[i]).boundary) latest = i;
  for (std::size_t i = 0; i < output.size(); ++i) {
    const Message& m = output[i];
    if (const auto* a = std::get_if<Message::Assistant>(&m.value)) {
      std::vector<std::string> ids;
      for (const auto& b : a->blocks)
        if (const auto* use = std::get_if<ContentBlock::ToolUse>(&b.value)) ids.push_back(use->id);
      EXPECT_FALSE(a->blocks.empty()) << where;
      if (ids.empty()) continue;
      ASSERT_LT(i + 1, output.size()) << where;
      const auto* answer = std::get_if<Message::ToolResult>(&output[i + 1].value);
      ASSERT_NE(answer, nullptr) << where;
      std::vector<std::string> answered;
      for (const auto& r : answer->results) answered.push_back(r.tool_use_id);
      EXPECT_EQ(answered, ids) << where;
    } else if (std::holds_alternative<Message::ToolResult>(m.value)) {
      ASSERT_GT(i, 0u) << where;
      EXPECT_TRUE(std::holds_alternative<Message::Assistant>(output[i - 1].value)) << where;
    } else {
      // Unique by construction: where it came from.
      const auto at = std::find(input.begin(), input.end(), m);
      ASSERT_NE(at, input.end()) << where;
      EXPECT_GE(static_cast<std::size_t>(at - input.begin()), latest) << where;
      EXPECT_FALSE(std::holds_alternative<Message::ContextCleared>(m.value)) << where;
    }
  }
}

TEST(ProviderHistory, PropertyOverRandomHistories) {
  std::mt19937 rng(20240601);
  const std::vector<std::string> pool = {"a", "b", "c", "d"};
  for (int round = 0; round < 400; ++round) {
    std::vector<Message> history;
    const int length = static_cast<int>(rng() % 24);
    for (int n = 0; n < length; ++n) {
      const std::string tag = std::to_string(round) + "." + std::to_string(n);
      switch (rng() % 11) {
        case 0: case 1: history.push_back(user(tag)); break;
        case 2: case 3: {
          std::vector<ContentBlock> blocks;
          if (rng() % 2) blocks.push_back(text(tag));
          const int uses = static_cast<int>(rng() % 3);
          for (int u = 0; u < uses; ++u) blocks.push_back(tool_use(pool[rng() % pool.size()]));
          if (rng() % 4 == 0) blocks.push_back(thinking(tag));
          history.push_back(assistant(std::move(blocks)));
          break;
        }
        case 4: case 5: {
          std::vector<core::ToolResult> rs;
          const int count = static_cast<int>(rng() % 3);
          for (int r = 0; r < count; ++r) rs.push_back(result(pool[rng() % pool.size()], tag));
          history.push_back(results(std::move(rs)));
          break;
        }
        case 6: history.push_back(reminder(tag)); break;
        case 7: history.push_back(state_update(rl::Timestamp{round, static_cast<std::uint32_t>(n)})); break;
        case 8: history.push_back(rng() % 2 ? fencepost() : native_boundary()); break;
        case 9: history.push_back(context_cleared(rl::Timestamp{round, static_cast<std::uint32_t>(n)})); break;
        default: history.push_back(assistant({thinking(tag)})); break;
      }
    }
    const ProviderHistory filtered = filter_history_for_provider(history, kNow);
    check_invariants(history, filtered.messages, "round " + std::to_string(round));
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(ProviderHistory, TrailingUnansweredToolUses) {
  EXPECT_EQ(trailing_unanswered_tool_uses(std::vector<Message>{}), std::nullopt);
  const auto uses = trailing_unanswered_tool_uses(
      std::vector<Message>{user("u"), assistant_with_uses({"a", "b", "c"}), results_for({"b"}), reminder("r"), state_update()});
  ASSERT_TRUE(uses.has_value());
  EXPECT_EQ(uses->tool_use_ids, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(uses->prompt_id, prompt());
  EXPECT_EQ(trailing_unanswered_tool_uses(std::vector<Message>{assistant_with_uses({"a"}), results_for({"a"})}),
            std::nullopt);
  EXPECT_EQ(trailing_unanswered_tool_uses(std::vector<Message>{assistant_with_uses({"a"}), user("u")}), std::nullopt);
}

TEST(ProviderHistory, EmptyResponseReentry) {
  struct Row {
    std::uint32_t retries;
    std::vector<Message> history;
    bool skip;
    bool expected;
  };
  const std::vector<Row> rows = {
      {0, {user("u"), assistant({})}, true, true},
      {0, {assistant({})}, true, false},
      {0, {}, false, false},
      {0, {user("u"), reminder("r"), state_update()}, false, true},
      {0, {results_for({"a"})}, false, true},
      {0, {user("u"), assistant({text("x")})}, false, false},
      {2, {}, false, true},
      {3, {user("u")}, false, false},
  };
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(empty_response_should_reenter_with_persistence(rows[i].retries, rows[i].history, rows[i].skip, 3),
              rows[i].expected)
        << "row " << i;
  EXPECT_TRUE(history_ends_with_user_or_tool_result(std::vector<Message>{results({})}));
  EXPECT_FALSE(history_ends_with_user_or_tool_result(std::vector<Message>{user("u"), reminder("r")}));
}

// The id lists of the loop's messages.
TEST(ProviderHistory, DebugTextList) {
  EXPECT_EQ(core::debug_quote_list(std::vector<std::string>{}), "[]");
  EXPECT_EQ(core::debug_quote_list(std::vector<std::string>{"a", "b"}), R"(["a", "b"])");
  EXPECT_EQ(core::debug_quote_list(std::vector<std::string>{"q\"uote\\", "line\nbreak\x01"}),
            R"(["q\"uote\\", "line\nbreak\u{1}"])");
}

// What every implementation must answer for a history that holds no native records.
TEST(NativeContextRecordsContract, HistoryWithoutNativeRecords) {
  const FixtureNativeRecords fixture;
  const std::vector<const NativeContextRecords*> implementations = {&fixture, &native_context_records()};
  const std::vector<Message> history = {user("u"), assistant({text("a")})};
  for (const NativeContextRecords* records : implementations) {
    EXPECT_FALSE(records->native_occupancy(history).holds_native_context());
    EXPECT_FALSE(records->portable_need_for_history(history, config::ModelConfig{}, config::ProviderConfig{}));
    const ProviderHistory filtered = filter_history_for_provider(history, kNow, *records);
    EXPECT_EQ(shapes(filtered.messages), (std::vector<std::string>{"user:u", "assistant['a']"}));
  }
  // The process's own refuses a boundary that does not validate, and the window keeps it.
  EXPECT_FALSE(native_context_records().project_carriers(core::NativeCompactionBoundaryV1{}).has_value());
}

}  // namespace
}  // namespace ow::daemon::agent_loop::provider_history
