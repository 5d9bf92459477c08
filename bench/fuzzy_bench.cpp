// The typeahead matcher against the 16 ms keystroke-to-screen budget: one query over a file
// catalog of 50,000 paths (what the background match does for a large list), for queries of
// 1, 3 and 8 characters, and the keystroke refilter of a 256-candidate list (the largest list
// matched on the render loop). Rows report p50 and p99 per call as counters, in ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/tui/prompt_typeahead/active/pick_list.hpp"

namespace {

namespace pt = ow::cli::tui::prompt_typeahead;

// A project tree's paths: a few top folders, nested modules, mixed extensions and case.
std::vector<pt::types::PromptTypeaheadCandidate> catalog(std::size_t n) {
  static constexpr const char* kTop[] = {"src", "tests", "docs", "vendor/lib", "tools", "bench", "assets/images"};
  static constexpr const char* kMod[] = {"core", "cli/tui", "daemon/agent_loop", "providers", "fuzzy", "HttpServer",
                                        "config/document", "session_history", "rt", "proc"};
  static constexpr const char* kExt[] = {".cpp", ".hpp", "_test.cpp", ".md", ".json", ".py", ".png"};
  std::vector<pt::types::PromptTypeaheadCandidate> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(pt::types::PromptTypeaheadCandidate::file(
        fmt::format("{}/{}/part_{}/{}_{}{}", kTop[i % 7], kMod[(i / 7) % 10], (i / 70) % 40,
                    (i % 3 == 0) ? "modelRouter" : (i % 3 == 1 ? "file_catalog" : "typeahead"), i, kExt[i % 7])));
  }
  return out;
}

template <class F>
void timed(benchmark::State& bench, F&& call) {
  std::vector<double> ms;
  for (auto _ : bench) {
    const auto start = std::chrono::steady_clock::now();
    call();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  bench.counters["p50_ms"] = ms[ms.size() / 2];
  bench.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  bench.counters["budget_ms"] = 16;
}

void BM_MatchCatalog(benchmark::State& bench, const char* query) {
  static const auto items = std::make_shared<const pt::FuzzyPickList::Items>(catalog(50'000));
  std::size_t matched = 0;
  timed(bench, [&] {
    auto result = pt::typeahead_match_task({query, items, 1});
    matched = result.matches.size();
    benchmark::DoNotOptimize(result);
  });
  bench.counters["matched"] = static_cast<double>(matched);
}
BENCHMARK_CAPTURE(BM_MatchCatalog, query_1, "m")->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK_CAPTURE(BM_MatchCatalog, query_3, "mod")->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK_CAPTURE(BM_MatchCatalog, query_8, "clitypea")->Unit(benchmark::kMillisecond)->Iterations(60);

// One keystroke: the query grows by a character and the 256 candidates are matched again.
void BM_Refilter256(benchmark::State& bench) {
  pt::FuzzyPickList list(catalog(256), "");
  static constexpr const char* kQueries[] = {"s", "sr", "src", "src/", "src/c", "src/co", "src/cor", "src/core"};
  std::size_t i = 0;
  timed(bench, [&] {
    list.set_query(kQueries[i++ % 8]);
    list.refilter();
    benchmark::DoNotOptimize(list.matches().data());
  });
}
BENCHMARK(BM_Refilter256)->Unit(benchmark::kMicrosecond)->Iterations(5000);

}  // namespace
