// The capacity decision after a model switch: the estimate it compares, what counts as
// something to summarise, and where the limit is crossed.
#include "daemon/compaction/orchestrator/capacity_after_switch.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <boost/json.hpp>

#include "compaction_core/test_messages.hpp"
#include "compaction_core/token_estimate.hpp"

namespace ow::daemon::compaction {
namespace {

using namespace compaction_core::test;
constexpr auto kSwitchVariant = config::ModelVariant::openai;

TEST(SwitchCapacity, Verdicts) {
  struct Row {
    const char* name;
    std::optional<std::uint32_t> limit;
    std::uint64_t estimate;
    bool compactable;
    SwitchCapacityVerdict expected;
  };
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (const Row& row : {
           Row{"no window", std::nullopt, kMax, true, SwitchCapacityVerdict::no_limit},
           Row{"equal to the limit fits", 1000, 1000, true, SwitchCapacityVerdict::fits},
           Row{"one token more compacts", 1000, 1001, true, SwitchCapacityVerdict::compact},
           Row{"over without anything to summarise", 1000, kMax, false, SwitchCapacityVerdict::nothing_to_compact},
           Row{"under without anything to summarise", 1000, 10, false, SwitchCapacityVerdict::fits},
       }) {
    EXPECT_EQ(decide_switch_capacity(row.limit, row.estimate, row.compactable), row.expected) << row.name;
  }
}

TEST(SwitchCapacity, CompactableHistoryStartsAtTheVisibleTail) {
  struct Row {
    const char* name;
    std::vector<core::Message> history;
    bool expected;
  };
  for (const Row& row : {
           Row{"empty", {}, false},
           Row{"a prompt", {user("a")}, true},
           Row{"a notification", {notification({"done"})}, true},
           Row{"a tool result", {result("c1")}, true},
           Row{"reminders and a fencepost only", {reminder("r"), fencepost("s"), reminder("t"), state_update()}, false},
           Row{"prompts before the fencepost are no longer sent", {user("a"), answer("b"), fencepost("s"), reminder("r")},
               false},
           Row{"a prompt after the fencepost", {user("a"), fencepost("s"), reminder("r"), user("c")}, true},
       }) {
    EXPECT_EQ(has_compactable_history(row.history), row.expected) << row.name;
  }
}

TEST(SwitchCapacity, EstimateIsHistoryToolsAndTheAllowance) {
  const std::vector<core::Message> history{user("what is in the repository"), answer("a build script and sources")};
  const std::uint64_t history_tokens = compaction_core::estimate_history_tokens(history, kSwitchVariant);

  core::ToolDefinition shell;
  shell.name = "shell_exec";
  shell.description = "Runs a command";
  shell.input_schema = boost::json::parse(R"({"type":"object","properties":{"command":{"type":"string"}}})");
  core::ToolDefinition grep = shell;
  grep.name = "grep";
  grep.input_schema = nullptr;

  EXPECT_EQ(switch_capacity_estimate(history, {}, kSwitchVariant), history_tokens + kSwitchCapacityAllowance);
  const std::vector<core::ToolDefinition> tools{shell, grep};
  EXPECT_EQ(switch_capacity_estimate(history, tools, kSwitchVariant),
            history_tokens + compaction_core::estimate_tool_definition_tokens(shell, kSwitchVariant) +
                compaction_core::estimate_tool_definition_tokens(grep, kSwitchVariant) + kSwitchCapacityAllowance);
  // Saturates instead of wrapping.
  const std::vector<core::ToolDefinition> many(3, shell);
  EXPECT_GT(switch_capacity_estimate(history, many, kSwitchVariant), switch_capacity_estimate(history, tools, kSwitchVariant));
}

}  // namespace
}  // namespace ow::daemon::compaction
