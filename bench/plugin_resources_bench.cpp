// One resource coordinator apply over 20 plugins with 50 resource files each (10 skills, 10
// facets, 10 sub-agents, each referring to one of 20 templates): first publication, and the
// republication of an unchanged set.
#include <benchmark/benchmark.h>

#include "daemon/facet_registry/registry.hpp"
#include "daemon/plugin_resources/coordinator.hpp"
#include "daemon/plugin_resources/test_snapshots.hpp"
#include "daemon/project_fs/test_tree.hpp"
#include "daemon/skill_registry/registry.hpp"
#include "daemon/subagent_registry/registry.hpp"
#include "daemon/subagent_registry/test_config.hpp"

namespace pr = ow::daemon::plugin_resources;
namespace services = ow::daemon::services;

namespace {

std::vector<ow::extensions::PluginResourceSnapshot> plugin_set() {
  std::vector<ow::extensions::PluginResourceSnapshot> out;
  for (int p = 0; p < 20; ++p) {
    pr::testing::Files files;
    for (int i = 0; i < 20; ++i) files["templates/t" + std::to_string(i) + ".md"] = std::string(2048, 'x') + "\n";
    for (int i = 0; i < 10; ++i) {
      const std::string n = std::to_string(i);
      files["skills/s" + n + "/SKILL.md"] = "---\ndescription: skill " + n + "\n---\nSee @../../templates/t" + n + ".md\n";
      files["facets/f" + n + ".md"] = "---\nname: f" + n + "\nostrawind:\n  tools: [grep]\n---\nSee @../templates/t" + n + ".md\n";
      files["subagents/a" + n + ".md"] = "---\nname: a" + n + "\ndescription: agent\nostrawind:\n  tools: [grep]\n---\nSee @../templates/t" + n + ".md\n";
    }
    out.push_back(pr::testing::snap("p" + std::to_string(p), static_cast<std::uint8_t>(p + 1), files));
  }
  return out;
}

struct Registries {
  ow::daemon::project_fs::TestTree tree;
  ow::rt::Snapshot<services::SkillRegistry> skills{std::shared_ptr<const services::SkillRegistry>(
      std::make_shared<const ow::daemon::skill_registry::SkillRegistry>())};
  ow::rt::Snapshot<services::FacetRegistry> facets{std::shared_ptr<const services::FacetRegistry>(
      std::make_shared<const ow::daemon::facet_registry::FacetRegistry>())};
  ow::rt::Snapshot<services::SubagentRegistry> subagents{std::shared_ptr<const services::SubagentRegistry>(
      std::make_shared<const ow::daemon::subagent_registry::SubagentRegistry>())};
  ow::rt::Snapshot<ow::config::EffectiveConfig> config{ow::daemon::subagent_registry::testing::load_config(tree)};
  pr::PluginResourceRegistries handles() { return {&skills, &facets, &subagents, &config}; }
};

void BM_ApplyTwentyPlugins(benchmark::State& state) {
  const auto snapshots = plugin_set();
  Registries r;
  for (auto _ : state) {
    pr::PluginResourceCoordinator coordinator(r.handles());
    auto diff = coordinator.apply_snapshots_with_routes(snapshots, r.config.load()->model_group_routes);
    if (!diff) state.SkipWithError(diff.error().debug_string().c_str());
    benchmark::DoNotOptimize(diff);
  }
}
BENCHMARK(BM_ApplyTwentyPlugins)->Unit(benchmark::kMillisecond);

void BM_RepublishUnchangedSet(benchmark::State& state) {
  const auto snapshots = plugin_set();
  Registries r;
  pr::PluginResourceCoordinator coordinator(r.handles());
  (void)coordinator.apply_snapshots_with_routes(snapshots, r.config.load()->model_group_routes);
  for (auto _ : state) {
    auto diff = coordinator.apply_snapshots_with_routes(snapshots, r.config.load()->model_group_routes);
    if (!diff) state.SkipWithError(diff.error().debug_string().c_str());
    benchmark::DoNotOptimize(diff);
  }
}
BENCHMARK(BM_RepublishUnchangedSet)->Unit(benchmark::kMillisecond);

}  // namespace
