// Deciding one key against the 16 ms keystroke-to-screen budget: `handle_event` on a typed
// character, Enter, Esc and Ctrl+C, over an idle state, a state with a question takeover, and a
// state whose keyboard block rebinds many commands (each key runs dozens of chord matches).
// Rows report p50 and p99 per key as counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "cli/tui/render_loop/event_handler.hpp"
#include "cli/tui/state/app_state.hpp"
#include "config/tui.hpp"
#include "tui_kit/input_decoder.hpp"

namespace {

using namespace ow;

std::vector<::ow::tui::Event> keys() {
  ::ow::tui::InputDecoder decoder;
  decoder.feed("hello world\r\x03\x1b[13;2u\x1b[A\x1b[5;2~/x", false);
  std::vector<::ow::tui::Event> out;
  while (auto e = decoder.next()) out.push_back(std::move(*e));
  return out;
}

void run(benchmark::State& bench, int variant) {
  const rt::Instant now = rt::Instant(std::chrono::seconds(1000));
  cli::tui::AppState state = cli::tui::new_demo(now);
  state.prompt_input.replace_with("some text in the prompt");
  config::TuiConfig config;
  if (variant == 1) state.interrogative_takeover.emplace(core::InterrogativeId{}, cli::tui::PromptInput{});
  if (variant == 2) {
    for (std::string_view id : {"open-help", "end-session", "detach-session", "submit-prompt", "insert-newline",
                                "open-editor", "copy-prompt", "cut-prompt", "local-paste", "paste-image",
                                "pasted-image-remove", "send-to-background", "history-search", "toggle-sidebar",
                                "toggle-sidebar-flags", "toggle-sidebar-jobs", "toggle-sidebar-todos",
                                "enter-navigation", "prompt-facet-typeahead", "prompt-permission-typeahead"}) {
      config.keyboard.commands[std::string(id)] =
          config::TuiCommandKeyBinding{{"ctrl+alt+shift+f12", "alt+shift+pagedown", std::string("Ctrl+F11")}};
    }
  }
  const auto events = keys();
  std::vector<double> us;
  std::size_t i = 0;
  for (auto _ : bench) {
    const auto start = std::chrono::steady_clock::now();
    auto action = cli::tui::handle_event(state, config, events[i++ % events.size()], now);
    benchmark::DoNotOptimize(action);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  bench.counters["p50_us"] = us[us.size() / 2];
  bench.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_handle_event_idle(benchmark::State& s) { run(s, 0); }
void BM_handle_event_takeover(benchmark::State& s) { run(s, 1); }
void BM_handle_event_custom_keyboard(benchmark::State& s) { run(s, 2); }
BENCHMARK(BM_handle_event_idle);
BENCHMARK(BM_handle_event_takeover);
BENCHMARK(BM_handle_event_custom_keyboard);

}  // namespace
