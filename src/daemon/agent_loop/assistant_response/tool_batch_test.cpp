#include "daemon/agent_loop/assistant_response/tool_batch.hpp"

#include <gtest/gtest.h>

#include "core/tool/tool.hpp"

namespace ow::daemon::agent_loop::tool_batch {
namespace {

class FlagTool final : public core::Tool {
 public:
  FlagTool(bool exclusive, bool exempt) : exclusive_(exclusive), exempt_(exempt) {}
  rt::Task<core::ToolDefinition> definition() const override { co_return core::ToolDefinition{}; }
  rt::Task<core::ToolOutput> execute(boost::json::value, const core::ToolContext&) const override {
    co_return core::ToolOutput{};
  }
  bool requires_exclusive_batch() const override { return exclusive_; }
  bool is_exempt_from_batch_limit() const override { return exempt_; }

 private:
  bool exclusive_;
  bool exempt_;
};

core::ToolMap registry() {
  core::ToolMap tools;
  tools["plain"] = std::make_shared<FlagTool>(false, false);
  tools["ask"] = std::make_shared<FlagTool>(true, false);
  tools["note"] = std::make_shared<FlagTool>(false, true);
  tools["both"] = std::make_shared<FlagTool>(true, true);
  return tools;
}

std::vector<core::ContentBlock::ToolUse> calls(std::initializer_list<std::string> names) {
  std::vector<core::ContentBlock::ToolUse> out;
  int i = 0;
  for (const auto& name : names) out.push_back({"c" + std::to_string(i++), name, boost::json::object{}, std::nullopt});
  return out;
}

std::string text_of(const core::ToolResult& r) { return std::get<std::string>(r.content.value); }

TEST(PlanToolBatch, RefusesExclusiveAndOverLimitCallsWithTheirTexts) {
  const std::string over2 =
      "exceeded max tool batch size: this model may issue at most 2 counted tool calls in one assistant message; retry "
      "with no more than 2 counted tool calls";
  const std::string over0 =
      "exceeded max tool batch size: this model may issue at most 0 counted tool calls in one assistant message; retry "
      "with no more than 0 counted tool calls";
  struct Row {
    std::string name;
    std::vector<core::ContentBlock::ToolUse> uses;
    std::uint32_t max;
    std::string prefix;
    std::vector<std::string> runs;                    // ids, in order
    std::map<std::string, std::string> refused;       // id -> text
  };
  const std::vector<Row> rows = {
      {"one exclusive call alone runs", calls({"ask"}), 8, "", {"c0"}, {}},
      {"exclusive among others is refused, uncounted", calls({"plain", "ask", "plain"}), 2, "wrap_", {"c0", "c2"},
       {{"c1", "tool 'wrap_ask' must be called by itself; retry with exactly one tool call in the assistant message"}}},
      {"past the limit", calls({"plain", "plain", "plain", "plain"}), 2, "", {"c0", "c1"}, {{"c2", over2}, {"c3", over2}}},
      {"exempt calls are not counted", calls({"plain", "note", "plain", "plain"}), 2, "", {"c0", "c1", "c2"}, {{"c3", over2}}},
      {"unknown names are counted and run", calls({"nope", "plain"}), 1, "", {"c0"}, {{"c1", "exceeded max tool batch size: this model may issue at most 1 counted tool calls in one assistant message; retry with no more than 1 counted tool calls"}}},
      {"limit 0 refuses every counted call", calls({"plain", "note", "nope"}), 0, "", {"c1"}, {{"c0", over0}, {"c2", over0}}},
      {"exclusive and exempt is still refused with company", calls({"both", "note"}), 8, "", {"c1"},
       {{"c0", "tool 'both' must be called by itself; retry with exactly one tool call in the assistant message"}}},
      {"no calls, empty plan", {}, 8, "", {}, {}},
  };
  const core::ToolMap tools = registry();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ToolBatchPlan plan = plan_tool_batch(row.uses, tools, row.max, row.prefix);
    std::vector<std::string> runs;
    for (const auto& use : plan.executable) runs.push_back(use.id);
    EXPECT_EQ(runs, row.runs);
    EXPECT_EQ(plan.executable_ids, std::set<std::string>(row.runs.begin(), row.runs.end()));
    std::map<std::string, std::string> refused;
    for (const auto& [id, result] : plan.rejections) {
      EXPECT_EQ(result.tool_use_id, id);
      EXPECT_EQ(result.is_error, true);
      refused[id] = text_of(result);
    }
    EXPECT_EQ(refused, row.refused);
  }
}

TEST(CollectToolUseBlocks, KeepsToolUsesInBlockOrder) {
  std::vector<core::ContentBlock> blocks;
  blocks.push_back(core::ContentBlock{core::ContentBlock::Text{"a", std::nullopt}});
  blocks.push_back(core::ContentBlock{core::ContentBlock::ToolUse{"2", "b", boost::json::object{}, std::nullopt}});
  blocks.push_back(core::ContentBlock{core::ContentBlock::Thinking{"t", ""}});
  blocks.push_back(core::ContentBlock{core::ContentBlock::ToolUse{"1", "a", boost::json::object{}, std::nullopt}});
  const auto got = collect_tool_use_blocks(blocks);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "2");
  EXPECT_EQ(got[1].id, "1");
  blocks.erase(blocks.begin() + 1);
  blocks.pop_back();
  EXPECT_TRUE(collect_tool_use_blocks(blocks).empty());
}

TEST(AppendNotExecutedToolResults, AnswersOnlyCallsWithoutAResult) {
  const auto uses = calls({"a", "b", "c", "d"});
  std::vector<core::ToolResult> results(2);
  results[0].tool_use_id = "c0";
  results[1].tool_use_id = "c1";
  const auto appended = append_not_executed_tool_results(results, uses);
  ASSERT_EQ(appended.size(), 2u);
  EXPECT_EQ(appended[0].tool_use_id, "c2");
  EXPECT_EQ(appended[1].tool_use_id, "c3");
  EXPECT_EQ(text_of(appended[1]), "not executed because an earlier mutating tool failed");
  EXPECT_EQ(results.size(), 4u);
  EXPECT_TRUE(append_not_executed_tool_results(results, uses).empty());
}

}  // namespace
}  // namespace ow::daemon::agent_loop::tool_batch
