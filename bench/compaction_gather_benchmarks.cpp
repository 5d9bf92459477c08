// The gathering phase of a summary compaction on a project with 50 flagged files and an
// AGENTS.md hit ledger of 20 entries, with a warm file cache:
//   BM_Gather: the plan and the flagged files (`gather_carried_files`), the base directory's
//     AGENTS.md and the ledger's two newest files loaded through a fresh loader, the tail's
//     read paths and the re-attachment selection. Reports ms per call.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/tool/sinks.hpp"
#include "daemon/agents_context/agents_loader.hpp"
#include "daemon/compaction/agents_reattach.hpp"
#include "daemon/compaction/orchestrator/carried_files.hpp"
#include "daemon/compaction/orchestrator/reattach.hpp"

namespace {

using namespace ow;
namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct Project {
  fs::path root;
  daemon::compaction::CarriedFilesInputs inputs;
  daemon::agents_ledger::Ledger ledger;
  std::vector<core::Message> tail;
  Project() {
    char tmpl[] = "/tmp/ow_gather_bench_XXXXXX";
    root = fs::canonical(::mkdtemp(tmpl));
    write_file(root / "AGENTS.md", "# Root rules\n" + std::string(4000, 'r') + "\n");
    write_file(root / "plan.md", "1. gather\n2. measure\n");
    inputs.project_dir = root;
    inputs.plan_path = root / "plan.md";
    for (int i = 0; i < 50; ++i) {
      const std::string name = "src/file" + std::to_string(i) + ".cpp";
      write_file(root / name, std::string(8000, 'x'));
      inputs.flags.emplace_back(name, i % 5 == 0 ? core::FlagMode::referenced : core::FlagMode::included);
    }
    for (int i = 0; i < 20; ++i) {
      const fs::path file = root / ("pkg" + std::to_string(i)) / "AGENTS.md";
      const std::string text = "# Package " + std::to_string(i) + "\n" + std::string(2000, 'p') + "\n";
      write_file(file, text);
      const std::string hash = core::content_hash(text);
      ledger.push_back({file, hash, i % 2 == 0, hash});
      core::Message::Assistant read;
      read.blocks.push_back(core::ContentBlock{core::ContentBlock::ToolUse{
          "t" + std::to_string(i), "file_read", boost::json::object{{"path", file.string()}}, std::nullopt}});
      tail.emplace_back(std::move(read));
    }
  }
  ~Project() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void BM_Gather(benchmark::State& state) {
  const Project project;
  const daemon::templating::TemplateContext context;
  for (auto _ : state) {
    auto files = daemon::compaction::gather_carried_files(project.inputs);
    if (!files) state.SkipWithError(files.error().c_str());
    const std::set<fs::path> read = daemon::compaction::literal_read_paths(project.tail, project.root, project.root);
    const daemon::agents_context::AgentsLoader loader(files->project_root);
    std::map<fs::path, std::string> loaded;
    const std::optional<fs::path> base = loader.discover_in_directory(project.root);
    const auto load = [&](const fs::path& path) {
      if (loaded.contains(path)) return true;
      auto outcome = loader.load_blocking(path, context, false);
      if (const auto* file = outcome.loaded()) {
        loaded[path] = file->content;
        return true;
      }
      return false;
    };
    if (base) load(*base);
    std::size_t counted = 0;
    for (auto entry = project.ledger.rbegin(); entry != project.ledger.rend() && counted < 2; ++entry)
      if (load(entry->path)) ++counted;
    std::map<fs::path, std::string> tail_hashes;
    for (const auto& entry : project.ledger)
      if (entry.complete_read && read.contains(entry.path) && entry.read_hash == entry.hash)
        tail_hashes[entry.path] = entry.hash;
    auto selection = daemon::compaction::agents_reattach::select_agents_md_reattachment(project.ledger, base, loaded, tail_hashes);
    benchmark::DoNotOptimize(selection);
    benchmark::DoNotOptimize(files);
  }
}
BENCHMARK(BM_Gather)->Unit(benchmark::kMillisecond);

}  // namespace
