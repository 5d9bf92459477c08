// glob over real trees against `rg --files` and `fdfind -t f` on the same warm tree: "**/*" and
// "**/*.c". The trees are the checkout's src/ and those named in OW_BENCH_WALK_TREES
// (colon-separated, e.g. an unpacked Debian source package). The peers run as child processes,
// so their figures include one process start (about a millisecond).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/tool/char_glob.hpp"
#include "daemon/project_walk/test_trees.hpp"
#include "daemon/tools/glob.hpp"

namespace {

namespace fs = std::filesystem;
namespace tools = ow::daemon::tools;

std::vector<fs::path> bench_trees() {
  return ow::daemon::project_walk::trees_after(fs::path(OW_SOURCE_DIR) / "src", "OW_BENCH_WALK_TREES");
}

void glob_walk(benchmark::State& state, fs::path tree, std::string pattern) {
  auto glob = ow::core::CharGlobMatcher::make(pattern, false);
  const std::vector<tools::GlobSearchRoot> roots{{tree, tree, tree, false}};
  std::size_t files = 0;
  for (auto _ : state) {
    auto found = tools::collect_unique_matches(roots, *glob, true, false, tools::SymlinkMode::internal, nullptr,
                                               ow::daemon::project_walk::WalkBudget::with_timeout(std::chrono::seconds(30)));
    files = found.matches.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["files"] = static_cast<double>(files);
}

void peer(benchmark::State& state, std::string command) {
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError(("failed: " + command).c_str());
  }
}

const bool registered = [] {
  for (const auto& tree : bench_trees()) {
    const std::string name = tree.filename().string();
    const std::string cd = "cd '" + tree.string() + "' && ";
    benchmark::RegisterBenchmark(("Glob/all/" + name).c_str(), glob_walk, tree, "**/*")->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("Glob/c/" + name).c_str(), glob_walk, tree, "**/*.c")->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("Glob/rg_all/" + name).c_str(), peer, cd + "rg --files >/dev/null")
        ->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("Glob/rg_c/" + name).c_str(), peer, cd + "rg --files -g '*.c' >/dev/null; test $? -le 1")
        ->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("Glob/fd_all/" + name).c_str(), peer, cd + "fdfind -t f >/dev/null")
        ->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("Glob/fd_c/" + name).c_str(), peer, cd + "fdfind -t f --glob '*.c' >/dev/null")
        ->UseRealTime()->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
