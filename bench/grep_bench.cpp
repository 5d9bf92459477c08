// grep over real trees against ripgrep on the same warm tree: a rare literal, a literal with
// many matches, an alternation of five identifiers, and a search with two lines of context.
// The trees are the checkout's src/ and those named in OW_BENCH_WALK_TREES (colon-separated,
// e.g. an unpacked Debian source package). Each case runs as ours (the search and the output
// finishing), `rg -j1 --sort path` (the same output) and plain `rg` (all threads, unsorted).
// The peers run as child processes, so their figures include one process start (about a
// millisecond).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "daemon/project_walk/test_trees.hpp"
#include "daemon/tools/grep.hpp"

namespace grep_bench {
namespace {

namespace fs = std::filesystem;
namespace tools = ow::daemon::tools;

std::vector<fs::path> bench_trees() {
  return ow::daemon::project_walk::trees_after(fs::path(OW_SOURCE_DIR) / "src", "OW_BENCH_WALK_TREES");
}

struct Search {
  std::string name;
  std::vector<std::string> patterns;
  std::size_t context = 0;
};

void ours(benchmark::State& state, fs::path tree, Search spec) {
  tools::GrepSearch search;
  search.matcher = *tools::compile_grep_patterns(spec.patterns);
  search.roots.push_back(tools::GlobSearchRoot{tree, tree, tree, false});
  search.context_lines = spec.context;
  search.limit = std::numeric_limits<std::uint64_t>::max();
  std::size_t lines = 0;
  for (auto _ : state) {
    auto found = tools::run_grep_search(search, ow::daemon::project_walk::WalkBudget::with_timeout(std::chrono::seconds(30)));
    std::string text = tools::truncate_result_lines(ow::base::utf8_lossy(found.output));
    lines = static_cast<std::size_t>(std::count(found.output.begin(), found.output.end(), '\n'));
    benchmark::DoNotOptimize(text);
  }
  state.counters["lines"] = static_cast<double>(lines);
}

void peer(benchmark::State& state, std::string command) {
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError(("failed: " + command).c_str());
  }
}

std::string rg(const fs::path& tree, const Search& spec, std::string_view flags) {
  std::string command = "cd '" + tree.string() + "' && rg --no-config -n --column --no-heading --color never " +
                        std::string(flags) + " -C " + std::to_string(spec.context);
  for (const auto& pattern : spec.patterns) command += " -e '" + pattern + "'";
  return command + " >/dev/null; test $? -le 1";
}

const bool registered = [] {
  const std::vector<Search> searches = {
      {"rare", {"WalkBudget"}, 0},
      {"many", {"std"}, 0},
      {"five", {"kLogTarget", "is_hidden_name", "GlobInput", "SymlinkMode", "quoted_path"}, 0},
      {"context", {"return false;"}, 2},
  };
  for (const auto& tree : bench_trees()) {
    const std::string name = tree.filename().string();
    for (const auto& spec : searches) {
      benchmark::RegisterBenchmark(("Grep/" + spec.name + "/ours/" + name).c_str(), ours, tree, spec)
          ->UseRealTime()->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("Grep/" + spec.name + "/rg_j1/" + name).c_str(), peer,
                                   rg(tree, spec, "-j1 --sort path"))
          ->UseRealTime()->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("Grep/" + spec.name + "/rg/" + name).c_str(), peer, rg(tree, spec, ""))
          ->UseRealTime()->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

}  // namespace

}  // namespace grep_bench
