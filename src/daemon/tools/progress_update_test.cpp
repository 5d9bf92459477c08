// The progress ledger: how calls merge into it and how it renders.
#include "daemon/tools/progress_update.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "daemon/tools/test_project.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::tools {
namespace {

class ProgressUpdateTest : public ::testing::Test {
 protected:
  std::string call(std::string_view input) {
    core::ToolContext context("/p", {}, nullptr, "s", "a");
    const core::ToolOutput out = runtime.block_on(tool.execute(boost::json::parse(input), context));
    EXPECT_FALSE(out.is_error) << text_of(out);
    return text_of(out);
  }
  ProgressLedger ledger() { return tool.ledger()->with([](ProgressLedger& l) { return l; }); }

  rt::TestRuntime runtime;
  ProgressUpdateTool tool{shared_progress_ledger(), false};
};

TEST_F(ProgressUpdateTest, CallsMergeIntoTheLedger) {
  EXPECT_EQ(call("{}"), "progress ledger updated\n\nProgress ledger is empty.");
  call(R"({"objective":" Fix it ","phase":"exploring","completed":["a"," a ","b",""],"remaining":["r1"],)"
       R"("findings":[{"subject":"s","summary":"x","evidence":["f:1","f:1"]},{"subject":"s","summary":"x","evidence":["g"]},)"
       R"({"subject":" ","summary":"dropped"}],"next_action":"go","unknown":1})");
  const std::string filled = call(R"({"objective":"  ","completed":["b","c"],"blockers":["stuck"],"next_action":null})");
  EXPECT_EQ(filled,
            "progress ledger updated\n\n"
            "Objective: Fix it\nPhase: exploring\nCompleted:\n- a\n- b\n- c\nFindings:\n- s: x [f:1]\n"
            "Remaining:\n- r1\nBlockers:\n- stuck\nNext action: go\n");
  EXPECT_EQ(call("{}"), filled);   // an empty call changes nothing
  call(R"({"remaining":[]})");
  EXPECT_TRUE(ledger().remaining.empty());
  EXPECT_EQ(ledger().blockers, std::vector<std::string>{"stuck"});
}

TEST_F(ProgressUpdateTest, ABadInputChangesNothing) {
  call(R"({"objective":"o"})");
  core::ToolContext context("/p", {}, nullptr, "s", "a");
  const core::ToolOutput out = runtime.block_on(tool.execute(boost::json::parse(R"({"completed":"a"})"), context));
  EXPECT_TRUE(out.is_error);
  EXPECT_TRUE(text_of(out).starts_with("progress_update invalid input: input does not match the tool schema: "))
      << text_of(out);
  EXPECT_EQ(ledger().objective, "o");
}

TEST(ProgressLedgerRendering, HeaderShowsTheLatestThreeCompleted) {
  ProgressLedger ledger;
  ledger.completed = {"1", "2", "3", "4", "5"};
  EXPECT_EQ(format_progress_ledger_header(ledger), "Completed (latest 3 of 5):\n- 3\n- 4\n- 5\n");
  EXPECT_EQ(format_progress_ledger(ledger), "Completed:\n- 1\n- 2\n- 3\n- 4\n- 5\n");
  ledger.completed = {"1", "2", "3"};
  EXPECT_EQ(format_progress_ledger_header(ledger), "Completed:\n- 1\n- 2\n- 3\n");
}

TEST(ProgressLedgerRendering, OnlyANonEmptyLedgerRenders) {
  ProgressLedger ledger;
  EXPECT_EQ(render_progress_ledger_if_nonempty(ledger), std::nullopt);
  EXPECT_EQ(render_progress_ledger_header_if_nonempty(ledger), std::nullopt);
  ledger.blockers = {"b"};
  EXPECT_EQ(render_progress_ledger_if_nonempty(ledger), "Blockers:\n- b\n");
  EXPECT_EQ(render_progress_ledger_header_if_nonempty(ledger), "Blockers:\n- b\n");
}

TEST(ProgressLedgerRendering, TheJobRegistrysReaderRendersTheLedgerAsItIsNow) {
  SharedProgressLedger ledger = shared_progress_ledger();
  auto reader = progress_ledger_reader(ledger);
  EXPECT_EQ(reader->render_copy(), (jobs::ProgressTexts{}));
  ledger->with([](ProgressLedger& l) { l.completed = {"1", "2", "3", "4"}; });
  EXPECT_EQ(reader->render_copy(),
            (jobs::ProgressTexts{"Completed:\n- 1\n- 2\n- 3\n- 4\n", "Completed (latest 3 of 4):\n- 2\n- 3\n- 4\n"}));
}

TEST(ProgressUpdateDefinition, TheVariantPicksTheDescription) {
  rt::TestRuntime runtime;
  const core::ToolDefinition sub = runtime.block_on(ProgressUpdateTool(shared_progress_ledger(), false).definition());
  const core::ToolDefinition exec = runtime.block_on(ProgressUpdateTool(shared_progress_ledger(), true).definition());
  EXPECT_EQ(sub.name, "progress_update");
  EXPECT_TRUE(sub.description.starts_with("Record a brief status snapshot for the parent")) << sub.description;
  EXPECT_TRUE(exec.description.starts_with("Record a brief status snapshot for the operator watching this exec run"))
      << exec.description;
  EXPECT_EQ(sub.examples.size(), 1u);
  EXPECT_FALSE(sub.input_schema.as_object().contains("required"));
}

}  // namespace
}  // namespace ow::daemon::tools
