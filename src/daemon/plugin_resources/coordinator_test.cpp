#include "daemon/plugin_resources/coordinator.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/log/log.hpp"
#include "daemon/plugin_resources/test_snapshots.hpp"
#include "daemon/facet_registry/registry.hpp"
#include "daemon/project_fs/test_tree.hpp"
#include "daemon/skill_registry/registry.hpp"
#include "daemon/subagent_registry/registry.hpp"
#include "daemon/subagent_registry/test_config.hpp"

namespace ow::daemon::plugin_resources {
namespace {

using testing::Files;
using Names = std::vector<std::string>;

using testing::digest;
using testing::snap;

const std::string kChecklist = "- {no} <todo> & done\n";

Files kit_files() {
  return {
      {"skills/review/SKILL.md", "---\ndescription: Reviews a change\n---\nFollow @../../templates/checklist.md\n"},
      {"subagents/scout.md",
       "---\nname: scout\ndescription: Scouts the tree\nostrawind:\n  tools: [grep]\n---\nUse @../templates/checklist.md\n"},
      {"templates/checklist.md", kChecklist},
  };
}

Files style_files() { return {{"facets/tidy.md", "---\nname: tidy\nostrawind:\n  tools: [grep]\n---\nKeep it tidy.\n"}}; }

services::SkillDefinition legacy_skill(std::string name) {
  services::SkillDefinition skill;
  skill.name = std::move(name);
  skill.description = "legacy";
  skill.raw_body_template = "legacy body";
  return skill;
}

struct Fixture {
  project_fs::TestTree tree;
  rt::Snapshot<services::SkillRegistry> skills{std::shared_ptr<const services::SkillRegistry>(
      std::make_shared<const skill_registry::SkillRegistry>(
          skill_registry::SkillRegistry().with_skill_replaced(legacy_skill("own"))))};
  rt::Snapshot<services::FacetRegistry> facets{
      std::shared_ptr<const services::FacetRegistry>(std::make_shared<const facet_registry::FacetRegistry>())};
  rt::Snapshot<services::SubagentRegistry> subagents{
      std::shared_ptr<const services::SubagentRegistry>(std::make_shared<const subagent_registry::SubagentRegistry>())};
  rt::Snapshot<config::EffectiveConfig> config{subagent_registry::testing::load_config(tree)};
  PluginResourceCoordinator coordinator{PluginResourceRegistries{&skills, &facets, &subagents, &config}};

  std::expected<PluginResourceDiff, PluginResourceApplyError> apply(std::vector<extensions::PluginResourceSnapshot> s) {
    return coordinator.apply_snapshots_with_routes(std::move(s), config.load()->model_group_routes);
  }
  Names skill_names() const {
    return dynamic_cast<const skill_registry::SkillRegistry&>(*skills.load()).names();
  }
};

TEST(PluginResourceCoordinator, PublishesQualifiedDefinitionsWithTheirPackageFilesInlined) {
  Fixture f;
  auto diff = f.apply({snap("style", 2, style_files()), snap("kit", 1, kit_files())});
  ASSERT_TRUE(diff) << diff.error().debug_string();
  EXPECT_EQ(diff->added, (Names{"kit", "style"}));

  EXPECT_EQ(f.skill_names(), (Names{"kit:review", "own"}));
  const auto review = f.skills.load()->get("kit:review");
  ASSERT_TRUE(review);
  EXPECT_NE(review->raw_body_template.find("<content>- {no} &lt;todo&gt; &amp; done\n</content>"), std::string::npos)
      << review->raw_body_template;
  EXPECT_EQ(services::definition_origin_json(review->origin),
            (boost::json::object{{"kind", "plugin"},
                                 {"plugin_name", "kit"},
                                 {"package_digest", digest(1).to_hex_string()},
                                 {"virtual_path", "skills/review/SKILL.md"}}));
  EXPECT_EQ(f.skills.load()->active_plugin_names(), (Names{"kit", "style"}));
  ASSERT_TRUE(f.skills.load()->plugin_resources());

  const auto scout = f.subagents.load()->get("kit:scout");
  ASSERT_TRUE(scout);
  // Sub-agent bodies are templates: braces come through escaped.
  EXPECT_NE(scout->raw_body_template.find("<content>- {{ \"{\" }}no} &lt;todo&gt;"), std::string::npos)
      << scout->raw_body_template;
  EXPECT_TRUE(f.facets.load()->get("style:tidy"));
  EXPECT_EQ(diff->generation->skills.size(), 1u);
  EXPECT_EQ(diff->generation->facets.size(), 1u);
  EXPECT_EQ(diff->generation->subagents.size(), 1u);
}

TEST(PluginResourceCoordinator, DiffsAgainstThePreviousGeneration) {
  Fixture f;
  ASSERT_TRUE(f.apply({snap("kit", 1, kit_files()), snap("style", 2, style_files())}));
  const auto kept_index = f.coordinator.generation()->catalog->entry("kit")->resources;

  auto same = f.apply({snap("kit", 1, kit_files()), snap("style", 2, style_files())});
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->added.empty() && same->changed.empty() && same->removed.empty());
  EXPECT_EQ(f.coordinator.generation()->catalog->entry("kit")->resources, kept_index);

  auto changed = f.apply({snap("kit", 9, kit_files())});
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->changed, Names{"kit"});
  EXPECT_EQ(changed->removed, Names{"style"});
  EXPECT_FALSE(f.facets.load()->get("style:tidy"));

  auto none = f.apply({});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->removed, Names{"kit"});
  EXPECT_EQ(f.skill_names(), Names{"own"});
  EXPECT_FALSE(f.subagents.load()->get("kit:scout"));
}

TEST(PluginResourceCoordinator, PathsOutsideTheDefinitionShapesAreNotStaged) {
  Fixture f;
  auto diff = f.apply({snap("kit", 1,
                            {{"skills/a/b/SKILL.md", "not yaml at all"},
                             {"skills/SKILL.md", "not yaml at all"},
                             {"facets/x.txt", "not yaml at all"},
                             {"facets/.md", "not yaml at all"},
                             {"subagents/deep/x.md", "not yaml at all"},
                             {"skills/review/notes.md", "not yaml at all"}})});
  ASSERT_TRUE(diff) << diff.error().debug_string();
  EXPECT_EQ(f.skill_names(), Names{"own"});
  EXPECT_TRUE(diff->generation->facets.empty() && diff->generation->subagents.empty());
}

TEST(PluginResourceCoordinator, AFailedApplyLeavesEverythingAsItWas) {
  struct Row {
    std::string name;
    std::vector<extensions::PluginResourceSnapshot> snapshots;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"reserved name", {snap("ostrawind", 1, {})}, "reserved plugin name rejected: ostrawind"},
      {"duplicate snapshots",
       {snap("kit", 1, {}), snap("kit", 1, {})},
       "duplicate plugin snapshot for kit: origins " + digest(1).to_hex_string() + " and " + digest(1).to_hex_string()},
      {"facet named other than its stem",
       {snap("kit", 1, kit_files()),
        snap("odd", 3, {{"facets/review.md", "---\nname: audit\nostrawind:\n  tools: [grep]\n---\nx\n"}})},
       "plugin facet definition plugin+odd://facets/review.md invalid: facet frontmatter name 'audit' does not match "
       "the path stem 'review'"},
      {"skill that is not UTF-8",
       {snap("kit", 5, {{"skills/bad/SKILL.md", "---\ndescription: \xff\n---\n"}})},
       "DefinitionUnreadable { kind: \"skill\", uri: \"plugin+kit://skills/bad/SKILL.md\", error: \"plugin resource "
       "'plugin+kit://skills/bad/SKILL.md' is not valid UTF-8 text\" }"},
  };
  for (const Row& row : rows) {
    Fixture f;
    ASSERT_TRUE(f.apply({snap("kit", 1, kit_files()), snap("style", 2, style_files())}));
    const PluginResourceCoordinator::Saved before = f.coordinator.save();
    auto failed = f.apply(row.snapshots);
    ASSERT_FALSE(failed) << row.name;
    EXPECT_EQ(apply_error_reason(failed.error()), row.reason) << row.name;
    const PluginResourceCoordinator::Saved after = f.coordinator.save();
    EXPECT_EQ(after.generation, before.generation) << row.name;
    EXPECT_EQ(after.skills, before.skills) << row.name;
    EXPECT_EQ(after.facets, before.facets) << row.name;
    EXPECT_EQ(after.subagents, before.subagents) << row.name;
  }
}

TEST(PluginResourceCoordinator, ALegacyDefinitionOfTheSameNameWins) {
  Fixture f;
  f.skills.store(std::shared_ptr<const services::SkillRegistry>(std::make_shared<const skill_registry::SkillRegistry>(
      skill_registry::SkillRegistry().with_skill_replaced(legacy_skill("kit:review")))));
  base::log::Capture logs;
  auto diff = f.apply({snap("kit", 1, kit_files())});
  ASSERT_TRUE(diff);
  EXPECT_EQ(f.skills.load()->get("kit:review")->raw_body_template, "legacy body");
  EXPECT_TRUE(diff->generation->skills.empty());
  EXPECT_EQ(logs.lines_with_message("plugin skill is shadowed by a same-named legacy skill; legacy definition wins").size(),
            1u);
  // The plugin's other definitions still arrive.
  EXPECT_TRUE(f.subagents.load()->get("kit:scout"));
}

TEST(PluginResourceCoordinator, AStagingCopyTouchesNothingLive) {
  Fixture f;
  ASSERT_TRUE(f.apply({snap("kit", 1, kit_files())}));
  const auto before = f.coordinator.save();
  auto staging = PluginResourceCoordinator::staging_copy_of(f.coordinator);
  ASSERT_TRUE(staging->apply_snapshots_with_routes({snap("style", 2, style_files())}, f.config.load()->model_group_routes));
  EXPECT_TRUE(staging->registries().facets->load()->get("style:tidy"));
  EXPECT_FALSE(f.facets.load()->get("style:tidy"));
  EXPECT_EQ(f.coordinator.save().skills, before.skills);
  EXPECT_EQ(f.coordinator.generation(), before.generation);
}

TEST(PluginResourceCoordinator, AConfiguredSourceWaitsForItsPluginWhileTheOthersPublish) {
  Fixture f;
  f.config.store(std::make_shared<const config::EffectiveConfig>(subagent_registry::testing::load_config(
      f.tree, "subagents:\n  scout: {source: \"plugin+kit://subagents/scout.md\"}\n", "with-source")));
  // kit is not published (say it waits for approval): style still is, and `scout` waits.
  ASSERT_TRUE(f.apply({snap("style", 2, style_files())}));
  EXPECT_TRUE(f.facets.load()->get("style:tidy"));
  EXPECT_FALSE(f.subagents.load()->get("scout"));

  ASSERT_TRUE(f.apply({snap("style", 2, style_files()), snap("kit", 1, kit_files())}));
  const auto scout = f.subagents.load()->get("scout");
  ASSERT_TRUE(scout);
  EXPECT_NE(scout->raw_body_template.find("<content>- {{ \"{\" }}no} &lt;todo&gt; &amp; done\n</content>"), std::string::npos)
      << scout->raw_body_template;
}

}  // namespace
}  // namespace ow::daemon::plugin_resources
