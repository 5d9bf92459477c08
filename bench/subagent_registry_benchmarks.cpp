// Sub-agent discovery over one real directory of 200 definitions, and the fingerprint of the
// resulting registry. Its own binary (the file's name keeps it out of ow_bench), so that a
// Release tree builds only the sub-agent modules.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "daemon/project_fs/test_tree.hpp"
#include "daemon/subagent_registry/registry.hpp"

namespace {
namespace fs = std::filesystem;
using namespace ow::daemon;

constexpr int kCount = 200;

const fs::path& definitions_dir() {
  static project_fs::TestTree tree;
  static const fs::path dir = [] {
    const fs::path d = tree.mkdir("subagents");
    for (int i = 0; i < kCount; ++i) {
      std::ofstream(d / ("agent" + std::to_string(i) + ".md"))
          << "---\nname: agent" << i << "\ndescription: Sub-agent number " << i
          << " of the benchmark, a line of ordinary length.\nostrawind:\n  tools: [file_read, grep, glob]\n"
          << "  undeferred_tools: [grep]\n  skills_allow: [\"tag!bench\"]\n---\nYou are agent " << i
          << ".\n\nA body of a few lines.\nAnother line.\n";
    }
    return d;
  }();
  return dir;
}

ow::config::EffectiveConfig minimal_config() {
  ow::config::EffectiveConfig config;
  config.config.daemon.emplace();
  config.config.daemon->spice_level = ow::config::SpiceLevel::minimal;
  return config;
}

std::expected<subagent_registry::SubagentRegistry, subagent_registry::SubagentRegistryError> load(
    const ow::config::EffectiveConfig& config, const services::SkillRegistry& skills) {
  subagent_registry::SubagentDirectories dirs{definitions_dir().parent_path(), definitions_dir(), std::nullopt, {}};
  return subagent_registry::SubagentRegistry::discover_and_load_with_extra_dirs(dirs, config, skills, true,
                                                                                config.model_group_routes);
}

void BM_Discover200InOneDirectory(benchmark::State& state) {
  const ow::config::EffectiveConfig config = minimal_config();
  const services::InMemorySkillRegistry skills;
  for (auto _ : state) {
    auto registry = load(config, skills);
    if (!registry || registry->size() != kCount + 2) state.SkipWithError("discovery failed");
    benchmark::DoNotOptimize(registry);
  }
}
BENCHMARK(BM_Discover200InOneDirectory)->Unit(benchmark::kMillisecond);

void BM_Fingerprint200(benchmark::State& state) {
  const ow::config::EffectiveConfig config = minimal_config();
  const services::InMemorySkillRegistry skills;
  auto registry = load(config, skills);
  if (!registry) {
    state.SkipWithError("discovery failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(registry->canonical_fingerprint());
}
BENCHMARK(BM_Fingerprint200)->Unit(benchmark::kMicrosecond);

}  // namespace
