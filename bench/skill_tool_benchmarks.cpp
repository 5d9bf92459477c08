// The `skill` tool's call over real skill files: one unchanged 4 KiB skill (the stat, the
// render and the envelope; the goal is under 1 ms) and a chain of ten skills, each referring to
// the next. Its own binary (the file's name keeps it out of ow_bench), so that a Release tree
// builds only the skill modules.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include <boost/json.hpp>

#include "core/tool/tool_context.hpp"
#include "daemon/project_fs/test_tree.hpp"
#include "daemon/skill_registry/registry.hpp"
#include "daemon/skill_registry/skill_access.hpp"
#include "daemon/skill_registry/skill_file.hpp"
#include "daemon/tools/skill/skill_tool.hpp"
#include "rt/runtime.hpp"

namespace {
namespace fs = std::filesystem;
using namespace ow::daemon;

// `count` skill files s0..s<count-1> of about 4 KiB each, s<i> referring to s<i+1>.
struct SkillFiles {
  project_fs::TestTree tree;
  std::unique_ptr<ow::rt::Snapshot<services::SkillRegistry>> slot;
  std::shared_ptr<const tools::skill::SkillToolSources> sources;

  explicit SkillFiles(int count) {
    skill_registry::SkillRegistry registry;
    for (int i = 0; i < count; ++i) {
      const std::string name = "s" + std::to_string(i);
      const fs::path file = tree.path("skills/" + name + "/SKILL.md");
      fs::create_directories(file.parent_path());
      std::string body;
      if (i + 1 < count) body = "Then follow @skill:s" + std::to_string(i + 1) + " as well.\n";
      while (body.size() < 4096) body += "Check the inputs, <run> the steps & report what changed.\n";
      std::ofstream(file) << "---\ndescription: step " << i << "\n---\n" << body;
      registry = std::move(registry).with_skill_replaced(skill_registry::load_external_skill_file(file, name).value());
    }
    slot = std::make_unique<ow::rt::Snapshot<services::SkillRegistry>>(
        std::make_shared<const skill_registry::SkillRegistry>(std::move(registry)));
    auto s = std::make_shared<tools::skill::SkillToolSources>();
    s->registry = slot.get();
    const auto access = skill_registry::compile_skill_access({}, {}, false);
    s->facet_access = [access] { return access; };
    sources = s;
  }
};

void run_calls(benchmark::State& state, int count, const char* input) {
  SkillFiles files(count);
  const tools::skill::SkillTool tool(files.sources);
  ow::rt::TestRuntime runtime;
  const ow::core::ToolContext context("/", {}, nullptr, "s", "main");
  const boost::json::value parsed = boost::json::parse(input);
  for (auto _ : state) {
    ow::core::ToolOutput out = runtime.block_on(tool.execute(parsed, context));
    if (out.is_error) state.SkipWithError("the call failed");
    benchmark::DoNotOptimize(out);
  }
}

void BM_SkillCallOneUnchanged4KiB(benchmark::State& state) { run_calls(state, 1, R"({"name":"s0"})"); }
BENCHMARK(BM_SkillCallOneUnchanged4KiB)->Unit(benchmark::kMicrosecond);

void BM_SkillCallChainOfTen(benchmark::State& state) { run_calls(state, 10, R"({"name":"s0"})"); }
BENCHMARK(BM_SkillCallChainOfTen)->Unit(benchmark::kMicrosecond);

}  // namespace
