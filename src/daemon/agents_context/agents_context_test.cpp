#include "daemon/agents_context/agents_context.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "daemon/agents_context/app_state_fixture_testing.hpp"
#include "daemon/agents_context/reload_context.hpp"
#include "daemon/templating/templating.hpp"

namespace ow::daemon::agents_context {
namespace {

namespace fs = std::filesystem;
namespace reload = routes::reload::agents_context;

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

using ContextFromState = testing::AppStateFixture;

void set_spice(state::AppState& app, std::optional<config::SpiceLevel> level) {
  config::EffectiveConfig effective = *app.models.config.load();
  if (level) {
    effective.config.daemon.emplace();
    effective.config.daemon->spice_level = *level;
  } else {
    effective.config.daemon.reset();
  }
  app.models.config.exchange(std::make_shared<const config::EffectiveConfig>(std::move(effective)));
}

TEST_F(ContextFromState, TakesEachValueFromItsSource) {
  app_->services.skill_registry.store(std::shared_ptr<const services::SkillRegistry>(
      std::make_shared<services::InMemorySkillRegistry>(std::vector<services::SkillDefinition>{{"lint", "checks", "body"}})));
  app_->services.facet_registry.store(std::shared_ptr<const services::FacetRegistry>(
      std::make_shared<services::InMemoryFacetRegistry>(std::vector<services::FacetDefinition>{{"known"}})));
  app_->services.tool_registry.store(core::ToolMap{{"read", nullptr}, {"Bash", nullptr}});
  app_->session.client_context.with([](state::ClientContextState& c) {
    c.harness_type = "tui";
    c.set_orchestrators({"b", "a"});
  });

  app_->session.project_vars.store(std::vector<std::pair<std::string, std::string>>{{"team", "core"}});

  app_->session.active_facet.set("unknown");
  set_spice(*app_, config::SpiceLevel::full);
  templating::TemplateContext unknown = agents_md_template_context_from_state(*app_, active_model_descriptor(*app_));
  EXPECT_EQ(unknown.kind, templating::TemplateContextKind::agents_md);
  EXPECT_EQ(unknown.facet_name, "unknown");
  EXPECT_TRUE(unknown.available_skills.empty());   // an unknown facet denies every skill
  EXPECT_EQ(unknown.spice_level, 2);
  EXPECT_EQ(unknown.project_path, project_.string());
  EXPECT_EQ(unknown.cwd, unknown.project_path);
  EXPECT_EQ(unknown.source_control, "none");
  EXPECT_EQ(unknown.available_tools, (std::vector<std::string>{"Bash", "read"}));
  EXPECT_EQ(unknown.available_undeferred_tools, unknown.available_tools);
  EXPECT_TRUE(unknown.available_deferred_tools.empty());
  EXPECT_TRUE(unknown.tool_library.empty());
  EXPECT_EQ(unknown.harness_type, "tui");
  EXPECT_EQ(unknown.orchestrators, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(unknown.session_id);
  EXPECT_FALSE(unknown.is_non_interactive);
  ASSERT_TRUE(unknown.project_vars && unknown.project_vars->is_object());
  ASSERT_EQ(unknown.project_vars->members().size(), 1u);
  EXPECT_EQ(unknown.project_vars->members()[0].key, "team");
  EXPECT_EQ(templating::render_template("{{ project_vars.team }}", unknown).value_or("render failed"), "core");

  app_->session.active_facet.set("known");
  set_spice(*app_, std::nullopt);
  templating::TemplateContext known = agents_md_template_context_from_state(*app_, active_model_descriptor(*app_));
  ASSERT_EQ(known.available_skills.size(), 1u);
  EXPECT_EQ(known.available_skills[0].name, "lint");
  EXPECT_EQ(known.spice_level, 1);
}

TEST(ContextForSubagent, KeepsTheToolListAsGiven) {
  SubagentTemplateSources sources;
  sources.facet_name = "f";
  sources.project_dir = "/p";
  sources.harness_type = "exec";
  sources.orchestrators = {"o"};
  const templating::TemplateContext c =
      agents_md_template_context_for_subagent(sources, templating::ActiveModelDescriptor{}, {"zeta", "alpha"});
  EXPECT_EQ(c.available_tools, (std::vector<std::string>{"zeta", "alpha"}));
  EXPECT_EQ(c.available_undeferred_tools, c.available_tools);
  EXPECT_EQ(c.cwd, "/p");
  EXPECT_EQ(c.harness_type, "exec");
  EXPECT_EQ(c.orchestrators, (std::vector<std::string>{"o"}));
}

class Reload : public testing::AppStateFixture {
 protected:
  void SetUp() override {
    AppStateFixture::SetUp();
    app_->agents_md.config_dir_override.set(tmp_ / "global");
    write(tmp_ / "global" / "AGENTS.md", "global");
    write(project_ / "AGENTS.md", "root, see @notes.md");
    write(project_ / "notes.md", "notes");
    write(project_ / "deep" / "AGENTS.md", "deep, found by a tool");
  }
  reload::ReloadedAgentsContext run(std::vector<fs::path> previous) {
    return block_on(reload::reload_agents_context(app_, templating::TemplateContext{}, true, std::move(previous)));
  }
};

TEST_F(Reload, RebuildsWithAFreshLoader) {
  // The running loader has everything already; the reload must not consult it.
  const AgentsLoader running = shared_loader(*app_);
  (void)running.load_blocking(project_ / "AGENTS.md", {}, false);

  const std::vector<fs::path> previous{project_ / "deep" / "AGENTS.md", project_ / "AGENTS.md"};
  const reload::ReloadedAgentsContext first = run(previous);
  const reload::ReloadedAgentsContext second = run(previous);
  EXPECT_EQ(first.files, second.files);
  EXPECT_EQ(first.loaded_set, second.loaded_set);
  for (const fs::path& p : {tmp_ / "global" / "AGENTS.md", project_ / "AGENTS.md", project_ / "notes.md",
                            project_ / "deep" / "AGENTS.md"})
    EXPECT_TRUE(first.files.contains(p)) << p;
  EXPECT_EQ(first.files.at(project_ / "deep" / "AGENTS.md").content, "deep, found by a tool");
  EXPECT_TRUE(first.loaded_set.contains(fs::canonical(project_ / "deep" / "AGENTS.md")));

  state::AgentsLoadedSet set(first.loaded_set);
  EXPECT_TRUE(reload::path_already_loaded(set, project_ / "." / "notes.md"));
  fs::remove(project_ / "notes.md");
  EXPECT_FALSE(reload::path_already_loaded(set, project_ / "notes.md"));
}

}  // namespace
}  // namespace ow::daemon::agents_context
