// Theme files: parse and build of each shipped theme (read from the virtual tree once, outside
// the loop), and discovery of 50 user themes in a real directory (each a copy of the default
// theme, so each is read and parsed as a full-size file). Time is per theme.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cli/tui/theme/production_backend.hpp"
#include "daemon/vfs/vfs.hpp"
#include "tui_theme/loader/loader.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ow::tui_theme;

void ParseAndBuildShippedTheme(benchmark::State& state, const char* name) {
  const std::string text = *ow::daemon::vfs::read_uri(std::string("ostrawind://themes/") + name + ".yaml");
  for (auto _ : state) {
    auto parsed = loader::parse_theme_yaml(text);
    if (!parsed) state.SkipWithError("the shipped theme did not parse");
    auto dark = loader::build_theme(*parsed, ThemeVariant::Dark, ColorMode::TrueColor);
    auto light = loader::build_theme(*parsed, ThemeVariant::Light, ColorMode::TrueColor);
    benchmark::DoNotOptimize(dark);
    benchmark::DoNotOptimize(light);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(ParseAndBuildShippedTheme, default, "default")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ParseAndBuildShippedTheme, rose_pine, "rose-pine")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ParseAndBuildShippedTheme, boringcyberpunk, "boringcyberpunk")->Unit(benchmark::kMicrosecond);

void DiscoverUserThemes(benchmark::State& state) {
  constexpr int kThemes = 50;
  const fs::path dir = fs::temp_directory_path() / ("ow-theme-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "themes");
  const std::string text = *ow::daemon::vfs::read_uri("ostrawind://themes/default.yaml");
  for (int i = 0; i < kThemes; ++i) std::ofstream(dir / "themes" / ("t" + std::to_string(i) + ".yaml")) << text;
  const ow::cli::tui::theme::ProductionThemeBackend backend{};
  for (auto _ : state) {
    auto found = loader::discover_user_themes(backend, dir);
    if (found.size() != kThemes) state.SkipWithError("not every theme was found");
    benchmark::DoNotOptimize(found);
  }
  // Per theme: the iteration covers all 50.
  state.counters["per_theme_us"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kThemes * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  fs::remove_all(dir);
}
BENCHMARK(DiscoverUserThemes)->Unit(benchmark::kMillisecond);

}  // namespace
