// The reference picker's path filter over one catalog refresh: a 100,000-path listing (a tenth
// of it hidden, a few hundred paths through version-control folders), filtered with ignored
// files hidden and shown, as the parse job does it (each path moved in, the kept ones moved
// into the new list). The listing's copy for each round is not timed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/tui/link/catalog_path_filter.hpp"

namespace {

std::vector<std::string> listing(std::size_t n) {
  static constexpr const char* kTop[] = {"src", "tests", "docs", ".github/workflows", "vendor/lib", "tools",
                                        "bench", "assets/images", "packages/app", ".config"};
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 331 == 0) {
      out.push_back(fmt::format("vendor/dep_{}/.git/objects/{:02x}/{}", i % 17, i % 256, i));
    } else {
      out.push_back(fmt::format("{}/module_{}/part_{}/file_{}.cpp", kTop[i % 10], (i / 10) % 50, (i / 500) % 20, i));
    }
  }
  return out;
}

void BM_FilterCatalogListing(benchmark::State& state) {
  const bool include_ignored = state.range(0) != 0;
  const std::vector<std::string> source = listing(100'000);
  std::size_t kept = 0;
  for (auto _ : state) {
    std::vector<std::string> files = source;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> entries;
    entries.reserve(files.size());
    for (std::string& file : files) {
      if (auto path = ow::cli::tui::keep_catalog_path(std::move(file), include_ignored))
        entries.push_back(std::move(*path));
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    kept = entries.size();
    benchmark::DoNotOptimize(entries.data());
  }
  state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_FilterCatalogListing)->ArgName("include_ignored")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
