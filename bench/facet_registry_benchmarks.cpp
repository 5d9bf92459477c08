// The facet registry over real files: the load of 200 project facet files (beside the shipped
// three), the re-resolution of 200 facets when 500 MCP tool names are published, the catalog
// projection of 200 facets and 50 models, and the credential inventory of 100 credential files
// and a 300-variable environment. Its own binary (the file's name keeps it out of ow_bench), so
// that a Release tree builds only the facet modules.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include <stdlib.h>

#include "capability_catalog/discovery.hpp"
#include "capability_catalog/inventory.hpp"
#include "capability_catalog/projection.hpp"
#include "config/effective_config.hpp"
#include "daemon/facet_registry/registry.hpp"
#include "daemon/project_fs/test_tree.hpp"
#include "daemon/services/skill_registry.hpp"

namespace {
namespace fs = std::filesystem;
using namespace ow::daemon;

constexpr int kFacets = 200;

// Facets of ordinary size: a few settings, groups and literal tools, a body of some lines.
void write_facets(const fs::path& dir, int count) {
  fs::create_directories(dir);
  for (int i = 0; i < count; ++i) {
    const std::string name = "facet-" + std::to_string(i);
    std::ofstream(dir / (name + ".md"))
        << "---\nname: " << name << "\ndescription: Facet number " << i << " of the benchmark.\nostrawind:\n"
        << "  model: \"@mg:fast\"\n  color: \"#336699\"\n  tools: [tag!ALL, tag!ALL_MCP, mcp__s" << i % 5 << "]\n"
        << "  tools_deny: [file_write, file_delete]\n  undeferred_tools: [grep, web_fetch]\n"
        << "  facet_transitions: {plan: {allowed: true}}\n---\n"
        << "You are in facet " << i << ".\n\nWork carefully.\nCheck the results.\n";
  }
}

const ow::capability_catalog::FacetCatalogMetadata& metadata() {
  static const ow::capability_catalog::FacetCatalogMetadata m = [] {
    ow::capability_catalog::FacetCatalogMetadata out;
    for (int s = 0; s < 5; ++s) out.mcp_server_names.insert("s" + std::to_string(s));
    return out;
  }();
  return m;
}

std::expected<facet_registry::FacetRegistryLoad, facet_registry::FacetRegistryError> load(const fs::path& project) {
  const services::InMemorySkillRegistry skills;
  return facet_registry::FacetRegistry::discover_and_load_with_metadata(
      project, facet_registry::project_facets_dir(project), std::nullopt, {}, metadata(), skills, true);
}

const fs::path& project_with_facets() {
  static project_fs::TestTree tree;
  static const bool written = (write_facets(facet_registry::project_facets_dir(tree.path("project")), kFacets), true);
  (void)written;
  static const fs::path project = tree.path("project");
  return project;
}

void BM_Load200FacetFiles(benchmark::State& state) {
  const fs::path& project = project_with_facets();
  for (auto _ : state) {
    auto loaded = load(project);
    if (!loaded || loaded->registry.size() != kFacets + 3) state.SkipWithError("the load failed");
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_Load200FacetFiles)->Unit(benchmark::kMillisecond);

void BM_SetMcpToolNames500Over200Facets(benchmark::State& state) {
  auto loaded = load(project_with_facets());
  if (!loaded) {
    state.SkipWithError("the load failed");
    return;
  }
  ow::config::EffectiveConfig config;
  for (int s = 0; s < 5; ++s) config.config.mcp_servers.emplace("s" + std::to_string(s), ow::config::McpServerConfig{});
  std::vector<std::string> names;
  for (int i = 0; i < 500; ++i) names.push_back("mcp__s" + std::to_string(i % 5) + "__tool_" + std::to_string(i));
  for (auto _ : state) {
    facet_registry::FacetRegistry copy = loaded->registry;
    copy.set_mcp_tool_names(names, config);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_SetMcpToolNames500Over200Facets)->Unit(benchmark::kMillisecond);

// What a catalog publication does for the facets and models: a view of every facet, then the
// projection with its sorts and scrubbing.
void BM_ProjectFacetsAndModels(benchmark::State& state) {
  auto loaded = load(project_with_facets());
  if (!loaded) {
    state.SkipWithError("the load failed");
    return;
  }
  ow::config::Config config;
  for (int i = 0; i < 50; ++i) {
    ow::config::ModelConfig model;
    model.name = "model-" + std::to_string(i);
    model.provider = "p" + std::to_string(i % 3);
    config.models.insert_or_assign(model.name, model);
  }
  ow::core::CredentialInventory inventory;
  for (int i = 0; i < 20; ++i) (void)inventory.add_secret("sk-bench-secret-" + std::to_string(i) + "-0123456789");
  const facet_registry::FacetRegistry& registry = loaded->registry;
  for (auto _ : state) {
    std::vector<ow::capability_catalog::FacetView> views;
    views.reserve(registry.size());
    for (const std::string_view name : registry.list()) views.push_back(facet_registry::facet_view(*registry.find(name)));
    auto projected = ow::capability_catalog::project_facets_and_models(config, views, inventory);
    benchmark::DoNotOptimize(projected);
  }
  state.counters["facets"] = static_cast<double>(registry.size());
}
BENCHMARK(BM_ProjectFacetsAndModels)->Unit(benchmark::kMicrosecond);

// 80 credential files in the base directory and 20 in MCP server directories, each with a few
// credential members, and 300 variables more in the environment (a third credential-like).
void BM_CollectCredentialInventory(benchmark::State& state) {
  static project_fs::TestTree tree;
  for (int i = 0; i < 100; ++i) {
    const fs::path file = i < 80 ? tree.path("auth/cred-" + std::to_string(i) + ".json")
                                 : tree.path("auth/mcp/srv-" + std::to_string(i % 5) + "/cred-" + std::to_string(i) + ".json");
    fs::create_directories(file.parent_path());
    std::ofstream(file) << R"({"access_token": "at-bench-)" << i << R"(-0123456789", "refresh_token": "rt-bench-)" << i
                        << R"(-0123456789", "expires_in": 3600, "profile": {"name": "bench", "api_key": "ak-bench-)" << i
                        << R"(-0123456789"}})";
  }
  for (int i = 0; i < 300; ++i) {
    const std::string name = (i % 3 == 0 ? "BENCH_VAR_" + std::to_string(i) + "_TOKEN" : "BENCH_VAR_" + std::to_string(i));
    ::setenv(name.c_str(), ("value-of-variable-" + std::to_string(i)).c_str(), 1);
  }
  const fs::path base = tree.path("auth");
  std::size_t secrets = 0;
  for (auto _ : state) {
    auto inventory = ow::capability_catalog::collect_credential_inventory_from(base);
    secrets = inventory.secrets().size();
    benchmark::DoNotOptimize(inventory);
  }
  state.counters["secrets"] = static_cast<double>(secrets);
}
BENCHMARK(BM_CollectCredentialInventory)->Unit(benchmark::kMillisecond);

}  // namespace
