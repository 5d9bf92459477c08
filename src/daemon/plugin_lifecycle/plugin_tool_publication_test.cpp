#include "daemon/plugin_lifecycle/plugin_tool_publication.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "daemon/facet_registry/registry.hpp"
#include "daemon/permissions/effective_policy.hpp"
#include "daemon/state/app_state_test_support.hpp"
#include "rt/rt.hpp"

namespace ow::daemon::plugin_lifecycle {
namespace {

namespace fs = std::filesystem;

class PluginToolPublication : public state::AppStateTest {
 protected:
  void SetUp() override {
    made_ = state::make(state::args_for(tmp.path() / "project", tmp.path() / "sessions"));
    fs::create_directories(tmp.path() / "project");
  }
  std::shared_ptr<state::AppState> app() const { return made_.state; }
  static state::PublishedPluginTools lookup_tool() {
    return {state::PublishedPluginTool{"notes", "lookup", "Looks a note up", boost::json::parse(R"({"type":"object"})")}};
  }
  // A deferred-loading model and an active facet listing the plugin tool and `tool_search`.
  void deferring_facet() {
    config::EffectiveConfig effective = *app()->models.config.load();
    effective.config.models["m1"].name = "m1";
    effective.config.models["m1"].tool_loading = core::ToolLoading::NativeDeferred;
    app()->models.config.store(std::move(effective));
    services::FacetDefinition facet;
    facet.name = "deferring";
    facet.tools = {"plugin__notes__lookup", "tool_search"};
    facet.effective_tools = facet.tools;
    app()->services.facet_registry.store(std::shared_ptr<const services::FacetRegistry>(
        std::make_shared<const facet_registry::FacetRegistry>(facet_registry::FacetRegistry().with_facet(facet))));
    app()->session.active_facet.set("deferring");
  }
  void deny_tool_search() {
    config::PermissionFileConfigV2 rules;
    rules.deny.push_back(config::PermissionRule::name_only("tool_search"));
    auto policy = permissions::compile_effective_permission_policy(rules);
    ASSERT_TRUE(policy) << policy.error();
    if (!app()->permission_state.slots.policy)
      app()->permission_state.slots.policy = std::make_shared<rt::Snapshot<permissions::EffectivePermissionPolicy>>(*policy);
    else
      app()->permission_state.slots.policy->store(std::move(*policy));
  }

  rt::Runtime runtime_;
  state::Made made_;
};

TEST_F(PluginToolPublication, AProposalThatStrandsTheDeferredCatalogIsRefusedAndNothingChanges) {
  deferring_facet();
  deny_tool_search();
  const auto tools = app()->services.tool_registry.load();
  const auto facets = app()->services.facet_registry.load();
  const std::optional<std::string> refused = runtime_.block_on(plugin_tools_violation(app(), lookup_tool()));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->rfind("deferred tool catalog is unreachable: facet `deferring` has ", 0), 0u) << *refused;
  EXPECT_EQ(app()->services.tool_registry.load(), tools);
  EXPECT_EQ(app()->services.facet_registry.load(), facets);
}

// The dry run checks the facets the publication would install (which hold the new plugin
// facets), not the live ones. With tool_search denied, an active facet that lists the plugin
// tool strands the deferred catalog; one that lists only tool_search defers nothing.
TEST_F(PluginToolPublication, TheDryRunChecksTheStagedFacetsNotTheLiveOnes) {
  deferring_facet();
  deny_tool_search();
  const auto registry_with = [](std::vector<std::string> tools) {
    services::FacetDefinition facet;
    facet.name = "deferring";
    facet.tools = std::move(tools);
    facet.effective_tools = facet.tools;
    return std::shared_ptr<const services::FacetRegistry>(
        std::make_shared<const facet_registry::FacetRegistry>(facet_registry::FacetRegistry().with_facet(facet)));
  };
  const auto deferring = registry_with({"plugin__notes__lookup", "tool_search"});
  const auto searching_only = registry_with({"tool_search"});
  struct Row {
    const char* name;
    std::shared_ptr<const services::FacetRegistry> live;
    std::shared_ptr<const services::FacetRegistry> staged;
    bool refused;
  };
  for (const Row& row : {Row{"the staged facet strands the catalog", searching_only, deferring, true},
                         Row{"only the live facet strands it", deferring, searching_only, false}}) {
    SCOPED_TRACE(row.name);
    app()->services.facet_registry.store(row.live);
    const std::optional<std::string> refused = runtime_.block_on(plugin_tools_violation(app(), lookup_tool(), row.staged));
    EXPECT_EQ(refused.has_value(), row.refused) << refused.value_or("");
    if (refused) {
      EXPECT_EQ(refused->rfind("deferred tool catalog is unreachable: facet `deferring` has ", 0), 0u) << *refused;
    }
    // Without a staged registry the live one is checked, and says the opposite.
    EXPECT_EQ(runtime_.block_on(plugin_tools_violation(app(), lookup_tool())).has_value(), !row.refused);
    EXPECT_EQ(app()->services.facet_registry.load(), row.live) << "the dry run changes nothing live";
  }
}

TEST_F(PluginToolPublication, PublishedToolsEnterTheRegistryAndTheFacets) {
  deferring_facet();
  EXPECT_FALSE(runtime_.block_on(plugin_tools_violation(app(), lookup_tool())));
  app()->services.plugin_lifecycle.get()->publish_tool_registrations(lookup_tool());
  runtime_.block_on(publish_plugin_tool_registry(app()));
  const auto tools = app()->services.tool_registry.load();
  ASSERT_TRUE(tools->contains("plugin__notes__lookup"));
  const auto* facets = dynamic_cast<const facet_registry::FacetRegistry*>(app()->services.facet_registry.load().get());
  ASSERT_TRUE(facets);
  EXPECT_TRUE(facets->plugin_tool_names().contains("plugin__notes__lookup"));

  // Gone again once the lifecycle publishes no tools.
  app()->services.plugin_lifecycle.get()->publish_tool_registrations({});
  runtime_.block_on(publish_plugin_tool_registry(app()));
  EXPECT_FALSE(app()->services.tool_registry.load()->contains("plugin__notes__lookup"));
}

}  // namespace
}  // namespace ow::daemon::plugin_lifecycle
