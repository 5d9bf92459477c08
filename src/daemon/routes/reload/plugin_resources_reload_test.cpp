// A reload that rediscovers skills, facets and sub-agents keeps the published plugins'
// definitions: the plugin generation goes onto the rediscovered registries at staging, again at
// the commit when a plugin pass published meanwhile, and a reload configuration the plugins'
// definitions do not validate against leaves the live registries and configuration.
#include <gtest/gtest.h>

#include "daemon/facet_registry/registry.hpp"
#include "daemon/plugin_lifecycle/plugin_resource_publication.hpp"
#include "daemon/plugin_resources/test_snapshots.hpp"
#include "daemon/routes/reload/rediscovery.hpp"
#include "daemon/routes/reload/staging.hpp"
#include "daemon/routes/testing/route_harness_testing.hpp"
#include "daemon/skill_registry/registry.hpp"
#include "daemon/state/plugin_lifecycle.hpp"
#include "daemon/subagent_registry/registry.hpp"
#include "daemon/subagent_registry/test_config.hpp"

namespace ow::daemon::routes::config_reload {
namespace {

using plugin_resources::testing::Files;
using plugin_resources::testing::snap;
using routes::testing::RouteHarness;

Files kit_files(std::string_view checklist) {
  return {
      {"skills/review/SKILL.md", "---\ndescription: Reviews a change\n---\nFollow @../../templates/checklist.md\n"},
      {"subagents/scout.md", "---\nname: scout\ndescription: Scouts\nostrawind:\n  tools: [grep]\n  model: small\n---\n"
                             "Use @../templates/checklist.md\n"},
      {"templates/checklist.md", std::string(checklist)},
  };
}

const Files kStyle = {{"facets/tidy.md", "---\nname: tidy\nostrawind:\n  tools: [grep]\n---\nKeep it tidy.\n"}};

services::SkillDefinition own_skill() {
  services::SkillDefinition skill;
  skill.name = "own";
  skill.description = "found on disk";
  skill.raw_body_template = "own body";
  return skill;
}

struct Fixture {
  project_fs::TestTree tree;
  RouteHarness h{[&] {
    routes::testing::RouteHarnessOptions options;
    options.config = subagent_registry::testing::load_config(tree);
    return options;
  }()};
  std::shared_ptr<state::AppState> app = h.state();

  void publish(std::vector<extensions::PluginResourceSnapshot> snapshots) {
    auto handle = app->services.plugin_lifecycle.get();
    auto published = plugin_lifecycle::publish_plugin_resources(*app, *handle, std::move(snapshots));
    ASSERT_TRUE(published) << published.error();
  }
  // What a rediscovery finds: the files on disk, no plugin definitions.
  ReloadStagedState rediscovered() const {
    ReloadStagedState staged;
    staged.skill_registry = std::make_shared<const skill_registry::SkillRegistry>(
        skill_registry::SkillRegistry().with_skill_replaced(own_skill()));
    staged.facet_registry = std::make_shared<const facet_registry::FacetRegistry>();
    staged.subagent_registry = std::make_shared<const subagent_registry::SubagentRegistry>();
    staged.model_selection = app->models.active_model.get();
    return staged;
  }
  std::string body_of(const std::shared_ptr<const services::SkillRegistry>& skills, std::string_view name) const {
    const auto skill = skills->get(name);
    return skill ? skill->raw_body_template : "<none>";
  }
};

TEST(ReloadPluginResources, TheRediscoveredRegistriesGoLiveWithThePublishedPluginDefinitions) {
  const struct {
    const char* name;
    bool pass_meanwhile;   // a plugin pass publishes between staging and commit
    const char* checklist;
  } rows[] = {
      {"the generation staged against", false, "- tests pass\n"},
      {"a newer generation published while staging", true, "- lint is clean\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    f.publish({snap("kit", 1, kit_files("- tests pass\n")), snap("style", 2, kStyle)});

    ReloadStagedState staged = f.rediscovered();
    stage_plugin_resources(staged, *f.app, f.app->models.config.load());
    ASSERT_TRUE(staged.carried_plugin_resources);
    core::ReloadResponse staged_answer;
    staged.failed.write_to(staged_answer);
    EXPECT_TRUE(staged_answer.failed.empty());
    EXPECT_NE(f.body_of(staged.skill_registry, "kit:review").find("- tests pass"), std::string::npos);
    EXPECT_TRUE(staged.facet_registry->get("style:tidy"));
    if (row.pass_meanwhile) f.publish({snap("kit", 3, kit_files(row.checklist)), snap("style", 2, kStyle)});

    ASSERT_TRUE(f.h.run(prepare_model_route_publication(std::move(staged), f.app)));
    const auto skills = f.app->services.skill_registry.load();
    EXPECT_EQ(f.body_of(skills, "own"), "own body");
    const std::string review = f.body_of(skills, "kit:review");
    EXPECT_NE(review.find(std::string("<content>") + row.checklist + "</content>"), std::string::npos) << review;
    const auto scout = f.app->services.subagent_registry.load()->get("kit:scout");
    ASSERT_TRUE(scout);
    EXPECT_NE(scout->raw_body_template.find(row.checklist), std::string::npos) << scout->raw_body_template;
    EXPECT_TRUE(f.app->services.facet_registry.load()->get("style:tidy"));
    // `plugin+` references read the catalog of the generation the coordinator holds.
    const auto coordinator = f.app->services.plugin_lifecycle.get()->resource_coordinator();
    const auto checklist =
        skills->plugin_resources()->read_text_with_origin(*core::PluginResourceUriV1::parse("plugin+kit://templates/checklist.md"));
    ASSERT_TRUE(checklist) << checklist.error();
    EXPECT_EQ(checklist->text, row.checklist);
    EXPECT_EQ(coordinator->generation()->skills.count("kit:review"), 1u);
    EXPECT_EQ(coordinator->generation()->catalog->package_digest("kit"),
              plugin_resources::testing::digest(row.pass_meanwhile ? 3 : 1));
  }
}

TEST(ReloadPluginResources, AConfigurationThePluginDefinitionsDoNotValidateAgainstKeepsTheLiveRegistries) {
  Fixture f;
  f.publish({snap("kit", 1, kit_files("- tests pass\n"))});
  const auto live_skills = f.app->services.skill_registry.load();

  // The reload's configuration no longer has the model kit's sub-agent names.
  std::string text(subagent_registry::testing::kScriptedConfig);
  for (std::string_view line : {"  small: {provider: scripted, provider_name: tiny-s, class: mini, context_window: 50000}\n",
                                "modelgroups:\n  fast: [tiny, small]\n"})
    text.erase(text.find(line), line.size());
  f.tree.write("next/global/config.yaml", text);
  f.tree.mkdir("next/project");
  auto loaded = config::load_effective_from_explicit_files(f.tree.path("next/global"), f.tree.path("next/project"));
  ASSERT_TRUE(loaded) << loaded.error().display();
  const config::EffectiveConfig next = *loaded;
  ReloadStagedState staged = f.rediscovered();
  staged.effective_config = next;
  staged.skills_changed = staged.facets_changed = staged.subagents_changed = true;
  stage_plugin_resources(staged, *f.app, std::make_shared<const config::EffectiveConfig>(next));

  EXPECT_FALSE(staged.skill_registry);
  EXPECT_FALSE(staged.facet_registry);
  EXPECT_FALSE(staged.subagent_registry);
  EXPECT_FALSE(staged.effective_config) << "the configuration stays with the registries validated against it";
  EXPECT_FALSE(staged.skills_changed || staged.facets_changed || staged.subagents_changed);
  core::ReloadResponse response;
  staged.failed.write_to(response);
  EXPECT_EQ(response.failed, std::vector<core::ReloadSubsystem>{core::ReloadSubsystem::subagents});
  ASSERT_EQ(response.failed_details.size(), 1u);
  EXPECT_TRUE(response.failed_details[0].starts_with(
      "plugin resources: plugin subagent definition plugin+kit://subagents/scout.md invalid: "))
      << response.failed_details[0];

  ASSERT_TRUE(f.h.run(prepare_model_route_publication(std::move(staged), f.app)));
  EXPECT_EQ(f.app->services.skill_registry.load(), live_skills);
}

}  // namespace
}  // namespace ow::daemon::routes::config_reload
