// One configurator frame at 200 × 60 drawn into a buffer as the runner's draw callback does: the
// Validate and Save pane of a user layer with 50 providers (each with a literal key and one
// model), whose review (validation, minimal YAML, redaction) is rebuilt every frame; the
// Providers pane with 100 providers, whose rows, groups and details are rebuilt every frame
// (also reported as the per-frame p99 and worst frame of each run); and the Models pane with 500
// models over 50 providers, whose entries, groups, list and details are rebuilt every frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "cli/configurator/window.hpp"
#include "tui_kit/buffer.hpp"
#include "tui_theme/default_theme.hpp"

namespace ow::cli::configurator {
namespace {

config::AuthoredConfig providers_layer(int count) {
  config::AuthoredConfig layer;
  for (int i = 0; i < count; ++i) {
    const std::string name = "provider-" + std::to_string(i);
    config::AuthoredProviderInstance provider;
    provider.kind.v = config::AuthoredProviderKind::CustomOpenAiCompatible{};
    provider.protocol = config::ProviderProtocol::OpenAiChatCompletions;
    provider.url = "https://llm" + std::to_string(i) + ".example.test/v1";
    provider.auth =
        config::AuthoredProviderAuthConfig{config::AuthoredProviderAuthConfig::StaticKey{"sk-" + name, std::nullopt}};
    layer.providers.insert_or_assign(name, std::move(provider));
    config::AuthoredModelOverride model;
    model.provider = name;
    model.provider_name = "model-" + std::to_string(i);
    model.class_ = config::ModelClass::full;
    model.context_window = 100000;
    layer.models.insert_or_assign("model-" + std::to_string(i), std::move(model));
  }
  return layer;
}

void BM_ConfiguratorValidateFrame(benchmark::State& bench) {
  ConfiguratorState state(ConfiguratorDraft::make(providers_layer(50)), "/home/dev/.config/ostrawind/config.yaml",
                          "/home/dev/.config/ostrawind");
  state.selected = static_cast<std::size_t>(PaneKind::validate_and_save);
  state.pane_focus = true;
  const tui_theme::Theme theme = tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor);
  ::ow::tui::Buffer buffer(::ow::tui::Rect{0, 0, 200, 60});
  for (auto _ : bench) {
    auto cursor = render_configurator_frame(buffer, state, theme);
    benchmark::DoNotOptimize(cursor);
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_ConfiguratorValidateFrame)->Unit(benchmark::kMicrosecond)->Repetitions(20)->ReportAggregatesOnly(false);

// Draws frames as the runner's draw callback does. Each frame is timed too: the goal is a
// per-frame p99, which the mean of a run hides.
void draw_timed_frames(benchmark::State& bench, ConfiguratorState& state) {
  const tui_theme::Theme theme = tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor);
  ::ow::tui::Buffer buffer(::ow::tui::Rect{0, 0, 200, 60});
  std::vector<double> frames;
  for (auto _ : bench) {
    const auto start = std::chrono::steady_clock::now();
    auto cursor = render_configurator_frame(buffer, state, theme);
    benchmark::DoNotOptimize(cursor);
    benchmark::DoNotOptimize(buffer);
    frames.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  if (frames.empty()) return;
  std::sort(frames.begin(), frames.end());
  bench.counters["p99_us"] = frames[std::min(frames.size() - 1, frames.size() * 99 / 100)];
  bench.counters["max_us"] = frames.back();
}

void BM_ConfiguratorProvidersFrame(benchmark::State& bench) {
  ConfiguratorState state(ConfiguratorDraft::make(providers_layer(100)), "/home/dev/.config/ostrawind/config.yaml",
                          "/home/dev/.config/ostrawind");
  state.selected = static_cast<std::size_t>(PaneKind::providers);
  state.pane_focus = true;
  state.providers_cursor = 60;
  draw_timed_frames(bench, state);
}
BENCHMARK(BM_ConfiguratorProvidersFrame)->Unit(benchmark::kMicrosecond)->Repetitions(20)->ReportAggregatesOnly(false);

config::AuthoredConfig models_layer(int providers, int models_each) {
  config::AuthoredConfig layer = providers_layer(providers);
  layer.models.clear();
  for (int p = 0; p < providers; ++p) {
    const std::string provider = "provider-" + std::to_string(p);
    for (int m = 0; m < models_each; ++m) {
      config::AuthoredModelOverride model;
      model.provider = provider;
      model.provider_name = "model-" + std::to_string(m);
      model.class_ = m == 0 && p == 0 ? config::ModelClass::full : config::ModelClass::mini;
      model.context_window = 100000;
      if (m % 7 == 3) model.enabled = false;
      layer.models.insert_or_assign(provider + "/model-" + std::to_string(m), std::move(model));
    }
  }
  return layer;
}

void BM_ConfiguratorModelsFrame(benchmark::State& bench) {
  ConfiguratorState state(ConfiguratorDraft::make(models_layer(50, 10)), "/home/dev/.config/ostrawind/config.yaml",
                          "/home/dev/.config/ostrawind");
  state.selected = static_cast<std::size_t>(PaneKind::models);
  state.pane_focus = true;
  state.models.selection = 250;
  draw_timed_frames(bench, state);
}
BENCHMARK(BM_ConfiguratorModelsFrame)->Unit(benchmark::kMicrosecond)->Repetitions(20)->ReportAggregatesOnly(false);

}  // namespace
}  // namespace ow::cli::configurator
