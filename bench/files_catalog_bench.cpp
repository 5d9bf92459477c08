// The file catalog behind GET /files over a generated tree of 250,000 entries: the cold walk
// outside a working copy (it stops at the default budget) and inside one (unbounded), a warm
// hit (cache read, agent-block filter, the picker's empty-query page and the whole listing) and
// a ranked query, each warm case with p50 and p99 over single requests.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/project_walk/project_walk.hpp"
#include "daemon/protections/agent_block_checker.hpp"
#include "daemon/routes/files_catalog.hpp"
#include "daemon/services/project_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ow::daemon;

constexpr int kDirs = 500;
constexpr int kFilesPerDir = 499;   // 500 directories of 499 files and one subdirectory: 250,000 entries

// One tree per process under $TMPDIR; `git` marks it as a working copy (an empty .git is enough).
const fs::path& tree(bool git) {
  static const fs::path base = [] {
    fs::path dir = fs::temp_directory_path() / ("ow-files-bench-" + std::to_string(::getpid()));
    for (const char* which : {"plain", "git"}) {
      const fs::path root = dir / which;
      for (int d = 0; d < kDirs; ++d) {
        const fs::path sub = root / ("mod" + std::to_string(d));
        fs::create_directories(sub / "main");
        for (int f = 0; f < kFilesPerDir - 1; ++f) std::ofstream(sub / ("file_" + std::to_string(f) + ".rs"));
        std::ofstream(sub / "main" / "Main.rs");
      }
      std::ofstream(root / ".agentblock") << "mod7/file_1.rs\n";
    }
    fs::create_directories(dir / "git" / ".git");
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(fs::temp_directory_path() / ("ow-files-bench-" + std::to_string(::getpid())), ignored);
    });
    return dir;
  }();
  static const fs::path plain = base / "plain", in_git = base / "git";
  return git ? in_git : plain;
}

double catalog_peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void cold_walk(benchmark::State& state, bool git) {
  const fs::path& root = tree(git);
  project_walk::EnumerateBudget budget{250000, std::chrono::milliseconds(15000)};
  std::uint64_t listed = 0;
  bool truncated = false;
  for (auto _ : state) {
    auto result = project_walk::enumerate_project_files(root, true, nullptr, true, budget);
    listed = result.files.size();
    truncated = result.truncated;
    benchmark::DoNotOptimize(result);
  }
  state.counters["entries"] = static_cast<double>(listed);
  state.counters["truncated"] = truncated ? 1 : 0;
  state.counters["peak_rss_mib"] = catalog_peak_rss_mib();
}
void BM_FilesColdWalkOutsideGit(benchmark::State& state) { cold_walk(state, false); }
void BM_FilesColdWalkInsideGit(benchmark::State& state) { cold_walk(state, true); }

// The cache and the project's real agent-block checker, as a warm daemon holds them.
struct Warm {
  services::ProductionFileCatalogCache cache;
  services::FileCatalogKey key{0, false, true};
  std::shared_ptr<protections::LazyAgentBlockChecker> checker;
  fs::path root;
  Warm() : checker(protections::LazyAgentBlockChecker::make(tree(true), false, nullptr)), root(tree(true)) {
    project_walk::EnumerateBudget unbounded;
    auto walked = project_walk::enumerate_project_files(root, true, nullptr, true, unbounded);
    cache.store(std::make_shared<const services::EnumerateResult>(std::move(walked)), key, 0, std::chrono::hours(1));
  }
  routes::QueryBudget serve(const std::optional<std::string>& query) {
    services::SharedCatalog catalog = cache.read(key, std::chrono::hours(1));
    routes::CatalogView view(
        catalog->files, [this](std::string_view p) { return checker->is_blocked(root / std::string(p)); },
        std::nullopt);
    return routes::apply_query_budget(view, query, 200, catalog->truncated);
  }
};
Warm& warm() {
  static Warm w;
  return w;
}

void serve(benchmark::State& state, std::optional<std::string> query) {
  Warm& w = warm();
  std::size_t sent = 0;
  for (auto _ : state) {
    auto answer = w.serve(query);
    sent = answer.files.size();
    benchmark::DoNotOptimize(answer);
  }
  state.counters["files_sent"] = static_cast<double>(sent);
  state.counters["catalog"] = static_cast<double>(w.cache.read(w.key, std::chrono::hours(1))->files.size());
}
void BM_FilesWarmHitEmptyQuery(benchmark::State& state) { serve(state, std::string()); }
void BM_FilesWarmHitWholeListing(benchmark::State& state) { serve(state, std::nullopt); }
void BM_FilesRankedQuery(benchmark::State& state) { serve(state, std::string("Main")); }

double percentile(const std::vector<double>& values, double p) {
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[at];
}

}  // namespace

BENCHMARK(BM_FilesColdWalkOutsideGit)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_FilesColdWalkInsideGit)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
// One request per repetition, so that the statistics are over single requests.
#define OW_FILES_PER_REQUEST(name)                                                                            \
  BENCHMARK(name)                                                                                             \
      ->Unit(benchmark::kMillisecond)                                                                         \
      ->Iterations(1)                                                                                         \
      ->Repetitions(100)                                                                                      \
      ->ReportAggregatesOnly(true)                                                                            \
      ->ComputeStatistics("p50", [](const std::vector<double>& v) { return percentile(v, 0.50); })            \
      ->ComputeStatistics("p99", [](const std::vector<double>& v) { return percentile(v, 0.99); })
OW_FILES_PER_REQUEST(BM_FilesWarmHitEmptyQuery);
OW_FILES_PER_REQUEST(BM_FilesWarmHitWholeListing);
OW_FILES_PER_REQUEST(BM_FilesRankedQuery);

#undef OW_FILES_PER_REQUEST
