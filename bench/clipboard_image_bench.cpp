// Normalising a 3840 x 2160 RGBA screenshot in each profile (downscale, flatten over white,
// JPEG), as the capture job does off the render loop. The JPEG's size is reported as a counter.
#include <benchmark/benchmark.h>

#include "cli/tui/clipboard_image/clipboard_image.hpp"

namespace {

using namespace ow::cli::tui::clipboard_image;

// A screenshot-like picture: flat panels, gradients and text-like stripes, some translucency.
RawClipboardImage screenshot() {
  RawClipboardImage img{std::vector<std::uint8_t>(3840u * 2160u * 4u), 3840, 2160};
  for (std::uint32_t y = 0; y < 2160; ++y) {
    for (std::uint32_t x = 0; x < 3840; ++x) {
      std::uint8_t* p = &img.bytes[(static_cast<std::size_t>(y) * 3840 + x) * 4];
      const bool panel = x < 600;
      const bool text = !panel && (y % 24) < 14 && ((x * 7 + y * 3) % 11) < 6;
      p[0] = panel ? 40 : text ? 20 : static_cast<std::uint8_t>(200 + x % 40);
      p[1] = panel ? 44 : text ? 20 : static_cast<std::uint8_t>(210 + y % 30);
      p[2] = panel ? 52 : text ? 30 : 230;
      p[3] = (y < 40) ? 200 : 255;
    }
  }
  return img;
}

void run(benchmark::State& state, bool prompt) {
  const RawClipboardImage img = screenshot();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = prompt ? normalize_prompt_image(img) : normalize_feedback_screenshot(img);
    if (!out) {
      state.SkipWithError(out.error().display().c_str());
      return;
    }
    bytes = out->data.size();
    benchmark::DoNotOptimize(out->data.data());
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}

void BM_NormalizePrompt4K(benchmark::State& state) { run(state, true); }
void BM_NormalizeFeedback4K(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_NormalizePrompt4K)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_NormalizeFeedback4K)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
