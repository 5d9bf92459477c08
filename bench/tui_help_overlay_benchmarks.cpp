// Drawing the help overlay in the window of a 200 × 60 frame (150 × 45), as every tick redraws
// it while it is open: the host clearing the window and the full form for the Global scope and
// for the Prompt scope paged down (goal: under 1 ms). Beside it the document viewer's steady
// frame, whose rendered document comes from the cache.
#include <benchmark/benchmark.h>

#include "cli/tui/layout/floating_windows.hpp"
#include "cli/tui/layout/help_overlay.hpp"
#include "cli/tui/popup_chrome/popup_chrome.hpp"
#include "cli/tui/popups/license_viewer.hpp"
#include "cli/tui/state/app_state.hpp"
#include "tui_theme/default_theme.hpp"

namespace {

using namespace ow::cli::tui;
namespace tk = ::ow::tui;

constexpr tk::Rect kFrame{0, 0, 200, 60};

void BM_HelpOverlayFullForm(benchmark::State& bench) {
  AppState state;
  state.theme = ow::tui_theme::default_theme(ow::tui_theme::ThemeVariant::Dark, ow::tui_theme::ColorMode::TrueColor);
  state.help.scope = static_cast<std::uint8_t>(bench.range(0));
  state.help.selected = static_cast<std::uint64_t>(bench.range(1));
  const ow::config::TuiKeyboardConfig keyboard;
  const tk::Rect window = floating_window_rect(kFrame, FloatingWindow::HelpOverlay);
  tk::Buffer buffer(kFrame);
  for (auto _ : bench) {
    clear_rect(buffer, window, state.theme.to_style(ow::tui_theme::ThemeToken::floating_window_background));
    render_help_overlay(window, buffer, state, state.theme, keyboard);
    benchmark::DoNotOptimize(buffer.content().data());
  }
}
BENCHMARK(BM_HelpOverlayFullForm)->ArgNames({"scope", "selected"})->Args({0, 0})->Args({1, 30})
    ->Unit(benchmark::kMicrosecond);

void BM_DocumentViewerSteady(benchmark::State& bench) {
  AppState state;
  state.theme = ow::tui_theme::default_theme(ow::tui_theme::ThemeVariant::Dark, ow::tui_theme::ColorMode::TrueColor);
  state.license_viewer_selected = 2;
  const ow::config::TuiKeyboardConfig keyboard;
  const tk::Rect window = floating_window_rect(kFrame, FloatingWindow::LicenseViewer);
  tk::Buffer buffer(kFrame);
  for (auto _ : bench) {
    state.viewport.hit_map.clear();
    clear_rect(buffer, window, state.theme.to_style(ow::tui_theme::ThemeToken::floating_window_background));
    render_document_viewer(state, window, buffer, state.theme, keyboard);
    benchmark::DoNotOptimize(buffer.content().data());
  }
}
BENCHMARK(BM_DocumentViewerSteady)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
