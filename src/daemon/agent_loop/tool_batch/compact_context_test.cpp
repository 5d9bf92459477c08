// compact_context through a main-session turn's coordinator: the input checks, then every
// answer of the queue in its order (skills, facet, occupancy, suppression, running compaction,
// budget, the prompt's slot) and the request it parks for the turn loop.
#include "daemon/tools/compact_context.hpp"

#include <gtest/gtest.h>

#include "core/tool/tool_output.hpp"
#include "daemon/agent_loop/tool_batch/agent_compaction_coordinator.hpp"
#include "daemon/agent_loop/turn_runner_impl/turn_runner_impl_testing.hpp"
#include "daemon/compaction/orchestrator/active_compaction.hpp"
#include "daemon/facet_registry/registry.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state/compaction_slots.hpp"

namespace ow::daemon::agent_loop::tool_batch {
namespace {

constexpr std::string_view kQueuedWithoutFacet =
    "Context compaction queued. It will be attempted before the next provider request, with your directive appended "
    "as the continuation. If it cannot run, the turn continues and automatic threshold compaction remains in effect.";

services::FacetDefinition compact_test_facet(std::string name, std::vector<std::string> tools) {
  services::FacetDefinition f;
  f.name = std::move(name);
  f.effective_tools = std::move(tools);
  f.tools = f.effective_tools;
  return f;
}

class CompactContext : public turn_runner_impl::testing::TurnRunnerImplTest {
 protected:
  void SetUp() override {
    TurnRunnerImplTest::SetUp();
    services::FacetDefinition execute = compact_test_facet("execute", {"compact_context", "switch_facet"});
    execute.facet_transitions["review"] = services::FacetTransition{true, std::string("the operator agrees")};
    execute.facet_transitions["locked"] = services::FacetTransition{false, std::nullopt};
    app_->services.facet_registry.store(std::make_shared<const facet_registry::FacetRegistry>(
        facet_registry::FacetRegistry()
            .with_facet(execute)
            .with_facet(compact_test_facet("plan", {"compact_context", "handoff_plan"}))
            .with_facet(compact_test_facet("review", {"compact_context"}))
            .with_facet(compact_test_facet("locked", {}))
            .with_facet(compact_test_facet("stuck", {"compact_context"}))));
    services::SkillDefinition demo;
    demo.name = "demo";
    demo.description = "A demo skill";
    demo.raw_body_template = "Demo instructions.";
    app_->services.skill_registry.store(
        std::make_shared<const services::InMemorySkillRegistry>(std::vector<services::SkillDefinition>{demo}));
    runner_->model.model.context_window = 10000;
    use(6000);
  }
  void use(std::optional<std::uint32_t> input_tokens) {
    std::optional<usage::UsageSnapshot> usage;
    if (input_tokens) usage = usage::UsageSnapshot{*input_tokens, 10, std::nullopt, std::nullopt, core::UsageSource::provider};
    runner_->attempt.last_usage->set(usage);
  }
  core::ToolContext context(bool coordinator = true) const {
    core::ToolContext c(dir_, {}, nullptr, "s", "main");
    if (coordinator) c.agent_compaction = agent_compaction_coordinator(runner_);
    return c;
  }
  core::ToolOutput call(const boost::json::value& input, bool coordinator = true) {
    const tools::CompactContextTool tool;
    return block_on(tool.execute(input, context(coordinator)));
  }
  static std::string text(const core::ToolOutput& out) {
    if (const auto* t = std::get_if<core::ToolResultContent::kText>(&out.content.value)) return *t;
    return "<not text>";
  }
  std::optional<core::PendingAgentCompaction> pending() const {
    return runner_->entry.agent_compaction->with(
        [](const turn_runner::AgentCompactionTurnState& s) { return s.pending; });
  }
  void free_slot() {
    runner_->entry.threshold_latch->store(false);
    runner_->entry.agent_compaction->with([](turn_runner::AgentCompactionTurnState& s) { s.pending.reset(); });
  }
  void set_counter(std::uint64_t n) {
    app_->session.session_state.with([&](core::DurableSessionState& s) {
      s.context_scratch[std::string(tools::kAgentRequestedCountKey)] = boost::json::value(n);
    });
  }
};

TEST_F(CompactContext, InputIsCheckedBeforeAnythingIsAsked) {
  const std::string invalid = "compact_context invalid input: ";
  const struct {
    const char* what;
    boost::json::value input;
    std::string text;
    bool error;
  } rows[] = {
      {"blank directive", {{"directive", "  \t\n"}},
       invalid + "directive must be a non-empty string describing what to do after compaction", true},
      {"16385 characters", {{"directive", std::string(16385, 'x')}},
       invalid + "directive is 16385 chars; the maximum is 16384", true},
      {"16385 two-byte characters", {{"directive", [] { std::string s; for (int i = 0; i < 16385; ++i) s += "\xC3\xA9"; return s; }()}},
       invalid + "directive is 16385 chars; the maximum is 16384", true},
      {"blank facet", {{"directive", "go on"}, {"facet", "   "}}, invalid + "facet must be a non-empty registered facet name", true},
      {"65-character facet", {{"directive", "go on"}, {"facet", std::string(65, 'f')}},
       invalid + "facet is 65 chars; the maximum is 64", true},
  };
  for (const auto& row : rows) {
    const core::ToolOutput out = call(row.input);
    EXPECT_TRUE(text(out).starts_with(row.text)) << row.what << ": " << text(out);
    EXPECT_EQ(out.is_error, row.error) << row.what;
  }
  EXPECT_FALSE(pending()) << "nothing queued";

  // 16,384 characters, two bytes each, are allowed.
  std::string longest;
  for (int i = 0; i < 16384; ++i) longest += "\xC3\xA9";
  EXPECT_EQ(text(call({{"directive", longest}})), kQueuedWithoutFacet);
  ASSERT_TRUE(pending());
  EXPECT_EQ(pending()->directive, longest);
}

TEST_F(CompactContext, WithoutACoordinatorTheToolSaysSo) {
  const core::ToolOutput out = call({{"directive", "go on"}}, false);
  EXPECT_FALSE(out.is_error);
  EXPECT_EQ(text(out), "Context compaction is not available in this context. Continue working without compact_context.");
}

TEST_F(CompactContext, OccupancyBudgetAndSlotDecideWhetherARequestIsQueued) {
  const boost::json::object go{{"directive", "Continue with step 4."}};
  struct Row {
    const char* what;
    std::function<void()> arrange;
    std::string text;
    bool queued;
  };
  const Row rows[] = {
      {"39% is below the minimum", [&] { use(3900); },
       "No compaction was requested: the context is 39% full and the minimum is 40%. Keep working; call compact_context "
       "again once more of the context window is in use.",
       false},
      {"29% names 29, not 28.99", [&] { use(2900); },
       "No compaction was requested: the context is 29% full and the minimum is 40%. Keep working; call compact_context "
       "again once more of the context window is in use.",
       false},
      {"no usage yet", [&] { use(std::nullopt); },
       "No compaction was requested: the context window size is unknown, so the 40% minimum cannot be evaluated. Keep "
       "working; call compact_context again once more of the context window is in use.",
       false},
      {"exactly 40% queues", [&] { use(4000); }, std::string(kQueuedWithoutFacet), true},
      {"suppressed after a failure", [&] { compaction::set_suppression(*app_, 30); },
       "Compaction is temporarily suppressed after a recent failure; retry in 30s.", false},
      {"the fourth request of a context", [&] { set_counter(3); },
       "The per-context compact_context budget (3 requests) is exhausted. Continue working; the budget resets when the "
       "context resets, such as after a compaction or /clear.",
       false},
      {"a third request of a context", [&] { set_counter(2); }, std::string(kQueuedWithoutFacet), true},
      {"the slot is already claimed", [&] { runner_->entry.threshold_latch->store(true); },
       "This prompt's compaction slot is already claimed (a threshold or capacity-recovery compaction, or an earlier "
       "compact_context call). Continue the turn; the claimed compaction carries its own continuation.",
       false},
  };
  for (const Row& row : rows) {
    free_slot();
    use(6000);
    set_counter(0);
    app_->session.compaction->suppression_deadline.set(std::nullopt);
    row.arrange();
    const core::ToolOutput out = call(go);
    EXPECT_EQ(text(out), row.text) << row.what;
    EXPECT_FALSE(out.is_error) << row.what;
    EXPECT_EQ(pending().has_value(), row.queued) << row.what;
    EXPECT_EQ(out.deltas.empty(), !row.queued) << row.what;
  }
}

TEST_F(CompactContext, AQueuedRequestCountsInTheContextAndClaimsThePromptsSlot) {
  set_counter(1);
  const core::ToolOutput first = call({{"directive", "Continue with step 4."}});
  EXPECT_EQ(text(first), kQueuedWithoutFacet);
  ASSERT_EQ(first.deltas.size(), 1u);
  EXPECT_EQ(first.deltas[0], core::StateDelta(core::StateDelta::ScratchWrite{
                                 core::ScratchPad::context, "builtin.compaction.agent_requested_count", boost::json::value(2)}));
  ASSERT_TRUE(pending());
  EXPECT_EQ(pending()->directive, "Continue with step 4.");
  EXPECT_FALSE(pending()->target_facet);
  EXPECT_TRUE(runner_->entry.threshold_latch->load());

  // A second call in the same prompt.
  const core::ToolOutput second = call({{"directive", "again"}});
  EXPECT_TRUE(text(second).starts_with("This prompt's compaction slot is already claimed")) << text(second);
  EXPECT_EQ(pending()->directive, "Continue with step 4.") << "the first request stays";
}

TEST_F(CompactContext, SkillReferencesBecomeTheRequestsRemindersAndScratch) {
  EXPECT_EQ(text(call({{"directive", "Continue with @skill:demo now."}})), kQueuedWithoutFacet);
  ASSERT_TRUE(pending());
  EXPECT_EQ(pending()->directive, "Continue with @skill:demo now.");
  ASSERT_EQ(pending()->skill_reminders.size(), 1u);
  const auto* reminder = std::get_if<core::Message::SystemReminder>(&pending()->skill_reminders[0].value);
  ASSERT_NE(reminder, nullptr);
  EXPECT_NE(reminder->reminder.body.find("Demo instructions."), std::string::npos) << reminder->reminder.body;
  EXPECT_EQ(pending()->skill_scratch.size(), 1u);

  free_slot();
  const core::ToolOutput missing = call({{"directive", "Use @skill:ghost."}});
  EXPECT_TRUE(missing.is_error);
  EXPECT_TRUE(text(missing).starts_with(
      "operation not available in this context: compact_context directive skill reference failed: "))
      << text(missing);
  EXPECT_FALSE(pending());
  EXPECT_FALSE(runner_->entry.threshold_latch->load()) << "a refusal claims nothing";
}

TEST_F(CompactContext, TheFacetIsCheckedAgainstTheActiveFacetAndTheRegistry) {
  struct Row {
    const char* what;
    std::string active;
    std::string facet;
    bool non_interactive;
    std::string text;
    std::optional<std::string> target;   // queued with this target
    bool queued;
  };
  const Row rows[] = {
      {"the active facet is no switch", "execute", "execute", false, std::string(kQueuedWithoutFacet), std::nullopt, true},
      {"to plan", "execute", "plan", false,
       "Context compaction queued. Ostrawind will switch to facet 'plan' first, then attempt compaction before the next "
       "provider request with your directive appended as the continuation. If the switch is declined, nothing changes: "
       "no switch and no compaction. If the switch succeeds but compaction cannot run, the switch remains in effect, "
       "the turn continues in 'plan', and automatic threshold compaction remains in effect.",
       "plan", true},
      {"from plan", "plan", "execute", false,
       "The active facet 'plan' does not allow facet switching. Use handoff_plan to leave plan mode instead.",
       std::nullopt, false},
      {"from a facet without switch_facet", "stuck", "execute", false,
       "The active facet 'stuck' does not allow facet switching; omit the facet parameter.", std::nullopt, false},
      {"an unregistered active facet", "gone", "execute", false, "active facet 'gone' is not registered; omit facet",
       std::nullopt, false},
      {"an unknown target", "execute", "nope", false,
       "compact_context invalid input: facet 'nope' is not registered; registered facets: execute, locked, plan, review, "
       "stuck",
       std::nullopt, false},
      {"a forbidden transition", "execute", "locked", false, "facet transition 'execute' -> 'locked' is not allowed",
       std::nullopt, false},
      {"a conditioned transition, interactive", "execute", "review", false, "", "review", true},
      {"a conditioned transition, non-interactive", "execute", "review", true,
       "facet transition 'execute' -> 'review' requires interactive confirmation", std::nullopt, false},
  };
  for (const Row& row : rows) {
    free_slot();
    app_->session.active_facet.set(row.active);
    core::SessionRecord record;
    record.non_interactive = row.non_interactive;
    app_->lifecycle.registry_record.set(record);
    const core::ToolOutput out = call({{"directive", "Continue."}, {"facet", row.facet}});
    if (!row.text.empty()) {
      EXPECT_EQ(text(out), row.text) << row.what;
    }
    EXPECT_EQ(pending().has_value(), row.queued) << row.what;
    if (pending()) {
      EXPECT_EQ(pending()->target_facet, row.target) << row.what;
    }
  }
}

}  // namespace
}  // namespace ow::daemon::agent_loop::tool_batch
