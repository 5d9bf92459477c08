#include "daemon/templating/template_context.hpp"

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "daemon/project_fs/test_tree.hpp"
#include "daemon/templating/templating.hpp"

namespace ow::daemon::templating {
namespace {

core::ToolDefinition definition(std::string name, std::optional<boost::json::value> example = std::nullopt) {
  core::ToolDefinition d;
  d.name = std::move(name);
  d.description = "full description";
  if (example) d.examples.push_back(core::ToolInputExample::create("run", *example));
  return d;
}

TEST(ExposureHelpers, NamesAndLibrary) {
  core::ToolExposurePlan plan;
  plan.full_schema = {definition("b"), definition("lsp", boost::json::value({{"op", "hover"}}))};
  plan.revealed = {definition("b")};
  plan.deferred_catalog = {{"a", "  Finds\n    things  quickly "}, {"lsp", "deferred twin"}, {"compact_context", "x"}};
  EXPECT_EQ(exposure_tool_names(plan), (std::vector<std::string>{"a", "b", "compact_context", "lsp"}));
  EXPECT_EQ(exposure_undeferred_tool_names(plan), (std::vector<std::string>{"b", "lsp"}));
  EXPECT_EQ(exposure_deferred_tool_names(plan), (std::vector<std::string>{"a", "compact_context", "lsp"}));
  std::vector<TemplateToolLibraryEntry> library = exposure_tool_library(plan);
  ASSERT_EQ(library.size(), 4u);
  // Priority order first; a deferred entry keeps no guidance or example.
  EXPECT_EQ(library[0], (TemplateToolLibraryEntry{"compact_context", "x", std::nullopt, false, std::nullopt}));
  EXPECT_EQ(library[1], (TemplateToolLibraryEntry{"lsp", "", "{\"op\":\"hover\"}", true,
                                                  "ostrawind://system_prompts/_lsp_tool_preference.md"}));
  EXPECT_EQ(library[2], (TemplateToolLibraryEntry{"a", "Finds things quickly", std::nullopt, false, std::nullopt}));
  EXPECT_EQ(library[3].name, "b");
  EXPECT_TRUE(library[3].native_schema);
}

TEST(TemplateContextConstruction, DefaultsBuildersAndSkills) {
  project_fs::TestTree tree;
  tree.mkdir("p/.git");
  TemplateContext c = TemplateContext::facet({}, "execute", std::nullopt, tree.path("p").string(), {}, nullptr);
  EXPECT_EQ(c.cwd, tree.path("p").string());
  EXPECT_EQ(c.spice_level, 1);
  EXPECT_EQ(c.source_control, "git");
  EXPECT_EQ(*render_template("{{ cwd == project_path }} {{ spice_level }} {{ kind }}|{{ session_id }}", c), "true 1 facet|");
  EXPECT_EQ(c.to_variables().size(), 39u);
  TemplateContext none = std::move(c).with_scratch_space(std::nullopt);
  EXPECT_FALSE(none.scratch_space_enabled);
  TemplateContext some = std::move(none).with_scratch_space("/tmp/s").with_session_orientation("sid", "2026-01-01", 42);
  EXPECT_TRUE(some.scratch_space_enabled);
  EXPECT_EQ(*render_template("{{ session_id }} {{ daemon_pid }} {{ scratch_space_path }}", some), "sid 42 /tmp/s");

  const services::SkillAccessCompiler exact_compiler = [](const auto& allow, const auto& deny, bool closed) {
    return *services::compile_exact_skill_access(allow, deny, closed);
  };
  services::InMemorySkillRegistry all_hidden({{"x", "d", "", {}, true, {}, {}, {}}});
  services::InMemoryPermissionEvaluator evaluator;
  services::FacetDefinition facet{"execute", std::nullopt, {}, {}, false};
  auto exposure = model_skill_exposure(facet, &all_hidden, evaluator, exact_compiler);
  ASSERT_TRUE(exposure);
  EXPECT_TRUE(exposure->extra_tools.empty());
  services::InMemorySkillRegistry skills({{"x", "d", "", {}, true, {}, {}, {}}, {"y", "e", "", {}, false, {}, {}, {}}});
  EXPECT_EQ(sorted_skill_summaries(skills), (std::vector<TemplateSkillContext>{{"y", "e"}}));
  exposure = model_skill_exposure(facet, &skills, evaluator, exact_compiler);
  EXPECT_EQ(exposure->extra_tools, (std::set<std::string>{"skill"}));
  services::InMemoryPermissionEvaluator deny_skill({"skill"});
  EXPECT_TRUE(model_skill_exposure(facet, &skills, deny_skill, exact_compiler)->extra_tools.empty());
  EXPECT_FALSE(model_skill_exposure(facet, nullptr, evaluator, exact_compiler));
}

}  // namespace
}  // namespace ow::daemon::templating
