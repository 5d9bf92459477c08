// The continuation prompt of a new-context hand-off against a real application state (the
// routes' in-process harness) with the facets and skills a test registers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "daemon/prompt/skill_resolver.hpp"
#include "daemon/routes/testing/route_harness_testing.hpp"
#include "daemon/services/facet_registry.hpp"
#include "daemon/services/skill_registry.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/tools/handoff_plan/coordinator.hpp"
#include "daemon/tools/handoff_plan/handoff_text.hpp"

namespace ow::daemon::handoff_plan {
namespace {

class ContinuationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services::FacetDefinition execute{.name = "execute"};
    services::FacetDefinition locked{.name = "locked"};
    locked.skills_deny = {"lint"};
    app()->services.facet_registry.exchange(std::make_shared<const services::InMemoryFacetRegistry>(
        std::vector<services::FacetDefinition>{execute, locked}));
    services::SkillDefinition lint{.name = "lint", .description = "Lint the tree", .raw_body_template = "Run the linter."};
    services::SkillDefinition manual{.name = "manual", .description = "Operator only", .raw_body_template = "By hand."};
    manual.disable_model_invocation = true;
    app()->services.skill_registry.exchange(
        std::make_shared<const services::InMemorySkillRegistry>(std::vector<services::SkillDefinition>{lint, manual}));
  }
  const std::shared_ptr<state::AppState>& app() const { return harness_.state(); }

  routes::testing::RouteHarness harness_;
};

TEST_F(ContinuationTest, SkillReferencesResolveForTheTargetFacet) {
  struct Row {
    std::string facet;
    std::string plan;
    std::vector<std::string> skills;        // the names the continuation activates
    std::optional<std::string> literal;     // text the continuation keeps as written
    std::optional<std::string> error;
  };
  const std::string fail = "operation not available in this context: ";
  for (const Row& row : {
           Row{"execute", "1. edit\n2. test", {}, "1. edit\n2. test", std::nullopt},
           Row{"execute", "Use @skill:lint before committing.", {"lint"}, std::nullopt, std::nullopt},
           Row{"execute", "Use @skill:ghost then ship.", {}, "Use @skill:ghost then ship.", std::nullopt},
           Row{"locked", "Use @skill:lint now.", {}, std::nullopt,
               fail + "plan handoff continuation skill reference failed: skill 'lint' is not allowed in this context"},
           Row{"execute", "Ask for @skill:manual now.", {}, std::nullopt,
               fail + "plan handoff continuation skill reference failed: skill 'manual' is not invocable by the model "
                      "(ostrawind.disable_model_invocation: true)"},
           Row{"review", "1. edit", {}, std::nullopt, fail + "target facet 'review' is not registered"},
       }) {
    auto built = build_plan_handoff_continuation(*app(), row.facet, "plan-001.md", row.plan, "");
    if (row.error) {
      ASSERT_FALSE(built.has_value()) << row.plan;
      EXPECT_EQ(built.error().display(), *row.error);
      continue;
    }
    ASSERT_TRUE(built.has_value()) << row.plan << ": " << built.error().display();
    EXPECT_TRUE(built->text.starts_with("The plan has already been approved;")) << built->text;
    EXPECT_TRUE(built->text.ends_with("Implement the approved plan immediately.")) << built->text;
    if (row.literal) {
      EXPECT_NE(built->text.find(*row.literal), std::string::npos) << built->text;
    }
    std::vector<std::string> names;
    for (const core::ToolTerminalAction::HandoffSkill& skill : built->skills) {
      names.push_back(skill.reminder.slug.substr(std::string("skill-ref:").size()));
      const core::KnownSystemReminderReason* known = skill.reminder.reason.known();
      ASSERT_NE(known, nullptr);
      const auto* reason = std::get_if<core::KnownSystemReminderReason::SkillReference>(&known->value);
      ASSERT_NE(reason, nullptr);
      EXPECT_EQ(reason->prompt_id, built->prompt_id) << "the reminder belongs to the continuation's prompt";
      EXPECT_NE(skill.reminder.body.find("Run the linter."), std::string::npos);
      ASSERT_TRUE(skill.scratch_write.has_value());
    }
    EXPECT_EQ(names, row.skills) << row.plan;
  }
}

}  // namespace
}  // namespace ow::daemon::handoff_plan
