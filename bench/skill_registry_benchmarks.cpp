// Skill discovery over real directories (500 skills in one, 100 in each of five) and the skill
// access decision against 50 patterns, exact and glob. Its own binary (the file's name keeps it
// out of ow_bench), so that a Release tree builds only the skill modules.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include "daemon/project_fs/test_tree.hpp"
#include "daemon/skill_registry/registry.hpp"
#include "daemon/skill_registry/skill_access.hpp"

namespace {
namespace fs = std::filesystem;
using namespace ow::daemon;

void write_skills(const fs::path& dir, int count, const std::string& prefix) {
  for (int i = 0; i < count; ++i) {
    const fs::path skill = dir / (prefix + std::to_string(i));
    fs::create_directories(skill);
    std::ofstream(skill / "SKILL.md") << "---\nname: " << prefix << i << "\ndescription: Skill number " << i
                                      << " of the benchmark, a line of ordinary length.\nostrawind:\n  tags: [bench]\n"
                                      << "---\n# Skill\n\nA body of a few lines.\nAnother line.\n";
  }
}

void discover(benchmark::State& state, const std::vector<fs::path>& dirs) {
  const skill_registry::BuiltinSkillContext builtin{"0.0.0", false, nullptr};
  for (auto _ : state) {
    std::vector<skill_registry::SkillLoadNotice> skipped, invalid;
    auto registry = skill_registry::SkillRegistry::discover_and_load_with_extra_dirs(
        0, std::nullopt, std::nullopt, true, skipped, invalid, std::nullopt, std::nullopt, dirs, builtin);
    if (!registry || registry->size() != 501) state.SkipWithError("discovery failed");
    benchmark::DoNotOptimize(registry);
  }
}

void BM_Discover500InOneDirectory(benchmark::State& state) {
  static ow::daemon::project_fs::TestTree tree;
  static const bool written = (write_skills(tree.path("one"), 500, "s"), true);
  (void)written;
  discover(state, {tree.path("one")});
}
BENCHMARK(BM_Discover500InOneDirectory)->Unit(benchmark::kMillisecond);

void BM_Discover100InEachOfFive(benchmark::State& state) {
  static ow::daemon::project_fs::TestTree tree;
  static std::vector<fs::path> dirs = [] {
    std::vector<fs::path> out;
    for (int d = 0; d < 5; ++d) {
      out.push_back(tree.path("dir" + std::to_string(d)));
      write_skills(out.back(), 100, "d" + std::to_string(d) + "-");
    }
    return out;
  }();
  discover(state, dirs);
}
BENCHMARK(BM_Discover100InEachOfFive)->Unit(benchmark::kMillisecond);

std::vector<std::string> patterns(bool glob) {
  std::vector<std::string> out;
  for (int i = 0; i < 50; ++i) out.push_back("team-" + std::to_string(i) + (glob ? "-*" : "-skill"));
  return out;
}

void BM_PermitsExact50(benchmark::State& state) {
  const auto access = skill_registry::SkillAccess::compile(patterns(false), {}, false);
  for (auto _ : state) benchmark::DoNotOptimize(access.permits("team-49-skill"));
}
BENCHMARK(BM_PermitsExact50);

void BM_PermitsGlob50(benchmark::State& state) {
  const auto access = skill_registry::SkillAccess::compile(patterns(true), {}, false);
  for (auto _ : state) benchmark::DoNotOptimize(access.permits("team-49-review"));
}
BENCHMARK(BM_PermitsGlob50);

}  // namespace
