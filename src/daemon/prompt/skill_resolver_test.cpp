#include "daemon/prompt/skill_resolver.hpp"

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "daemon/prompt/skill_tag_expansion.hpp"

namespace ow::daemon::prompt {
namespace {

using services::SkillDefinition;

services::InMemorySkillRegistry registry() {
  SkillDefinition review{"review", "Review code", "Review {{ facet_name }} with {{ available_skills | length }} skills.",
                         {"quality"}, false, std::filesystem::path("/p/.ostrawind/skills/review/SKILL.md"), {}, {}};
  SkillDefinition hidden{"hidden", "Internal", "secret body", {"quality"}, true, {}, {}, {}};
  SkillDefinition dotted{"my.skill", "Dotted", "dotted body", {"misc"}, false, {}, "plugin+acme://skills/my.skill/SKILL.md", "d1"};
  SkillDefinition broken{"broken", "Bad", "{{ nope }}", {}, false, {}, {}, {}};
  return services::InMemorySkillRegistry({review, hidden, dotted, broken});
}

templating::TemplateContext context() {
  templating::TemplateContext c;
  c.facet_name = "execute";
  return c;
}

std::string outcome(const std::expected<SkillResolutionOutput, SkillResolutionError>& r) {
  if (!r) return "error: " + r.error().display();
  std::string out = r->text;
  for (const auto& a : r->activations) out += " |" + a.reminder.slug;
  for (const auto& u : r->unresolved) out += " ?" + u;
  return out;
}

TEST(ResolveSkillReferences, StrictLenientAndEnforced) {
  auto skills = registry();
  auto allow_review = *services::compile_exact_skill_access({"review"}, {}, false);
  templating::TemplateContext c = context();
  auto run = [&](std::string_view text, std::uint8_t flags) {
    return outcome(resolve_skill_references_in_text(text, {skills, *allow_review, c, std::nullopt, flags, {}}));
  };
  EXPECT_EQ(run("use @skill:review now", 0), "use <ostrawind-ref type=\"skill\" name=\"review\"/> now |skill-ref:review");
  EXPECT_EQ(run("@s:review and @skill:review", 0),
            "<ostrawind-ref type=\"skill\" name=\"review\"/> and <ostrawind-ref type=\"skill\" name=\"review\"/> "
            "|skill-ref:review");
  EXPECT_EQ(run("try @skill:nosuch", 0), "error: skill 'nosuch' is not registered");
  EXPECT_EQ(run("try @skill:nosuch", kLenient), "try @skill:nosuch ?nosuch");
  EXPECT_EQ(run("@skill:my.skill", kEnforceFacetAccess), "error: skill 'my.skill' is not allowed in this context");
  EXPECT_EQ(run("@skill:hidden", kEnforceModelInvocation),
            "error: skill 'hidden' is not invocable by the model (ostrawind.disable_model_invocation: true)");
  EXPECT_EQ(run("@skill:hidden", 0), "<ostrawind-ref type=\"skill\" name=\"hidden\"/> |skill-ref:hidden");
  EXPECT_EQ(run("@skill:broken", 0), "error: skill 'broken' failed to render: template render error at line 1: 'nope' is undefined");
}

TEST(ResolveSkillReferences, ReminderBodyAndScratch) {
  auto skills = registry();
  auto all = *services::compile_exact_skill_access({}, {}, false);
  templating::TemplateContext c = context();
  auto prompt = core::PromptId::new_v7();
  auto r = resolve_skill_references_in_text("@skill:review @skill:my.skill", {skills, *all, c, prompt, 0, {}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->activations.size(), 2u);
  EXPECT_EQ(r->activations[0].reminder.display_name, "Skill reference: review");
  EXPECT_EQ(r->activations[0].reminder.body,
            "Skill reference: @skill:review\n\nUse the following skill instructions when relevant to this turn.\n\n"
            "Skill `review`:\n\nSkill metadata:\n- Skill file: /p/.ostrawind/skills/review/SKILL.md\n"
            "- Skill directory: /p/.ostrawind/skills/review\n\nReview execute with 3 skills.");
  EXPECT_EQ(r->activations[0].reminder.reason.tag(), "skill_reference");
  EXPECT_NE(r->activations[1].reminder.body.find("- Plugin resource: plugin+acme://skills/my.skill/SKILL.md\n- Package digest: d1"),
            std::string::npos);
  const auto& write = std::get<core::StateDelta::ScratchWrite>(r->activations[1].scratch_write->v);
  EXPECT_EQ(write.key, "builtin.skills.my_dot_skill");
  EXPECT_EQ(skill_name_from_scratch(write.key, write.value), "my.skill");
  EXPECT_EQ(skill_name_from_scratch(write.key, boost::json::value(nullptr)), std::nullopt);
  EXPECT_EQ(skill_name_from_scratch("builtin.skills.plain", boost::json::value(nullptr)), "plain");
  EXPECT_EQ(skill_name_from_scratch("other.key", boost::json::value(nullptr)), std::nullopt);
}

TEST(SkillScratchWrite, FallsBackToTheNameWhenTheBodyDoesNotFit) {
  base::log::Capture capture;
  auto write = skill_scratch_write("big", std::string(200000, 'b'));
  ASSERT_TRUE(write);
  const auto& scratch = std::get<core::StateDelta::ScratchWrite>(write->v);
  EXPECT_EQ(scratch.value, boost::json::value({{"name", "big"}}));
  EXPECT_EQ(capture.lines_with_message("Skill body is not cached; its name remains tracked for post-compaction reload "
                                       "when it fits session scratch limits").size(),
            1u);
  EXPECT_EQ(render_skill_envelope("a<b", "x </content> & y"),
            "<skill>\n  <name>a<b</name>\n  <content>x &lt;/content&gt; &amp; y</content>\n</skill>\n");
}

TEST(ExpandTagReferences, ExpandsDedupesAndFailsClosed) {
  auto skills = registry();
  struct Row {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    std::vector<std::string> allow_after;
    std::vector<std::string> deny_after;
    bool fail_closed;
  };
  const Row rows[] = {
      {{"tag!ALL"}, {}, {"review", "my.skill", "broken"}, {}, false},
      {{"tag!quality", "review", "review"}, {}, {"review"}, {}, false},
      {{"tag!ALL_MCP"}, {}, {}, {}, true},
      {{"x"}, {"tag!ALL_MCP", "tag!ALL_OTHER", "y"}, {"x"}, {"y"}, false},
      {{"tag!Quality", "review"}, {}, {"review"}, {}, true},
      {{"tag!unused"}, {}, {}, {}, true},
      {{}, {"tag!misc"}, {}, {"my.skill"}, false},
  };
  for (const Row& row : rows) {
    std::vector<std::string> allow = row.allow;
    std::vector<std::string> deny = row.deny;
    EXPECT_EQ(expand_tag_references_in_place(allow, deny, skills, "facet:x"), row.fail_closed) << row.allow.size();
    EXPECT_EQ(allow, row.allow_after);
    EXPECT_EQ(deny, row.deny_after);
  }
}

}  // namespace
}  // namespace ow::daemon::prompt
