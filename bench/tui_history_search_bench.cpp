// The history search on one keystroke over a long prompt history. Three rows:
// - the key on the render loop (`handle_terminal_event` with the popup's input) over 200 entries,
//   matched on the loop, and over 10,000, which it leaves to the background matcher; p50 and p99;
// - the background road: from that key to the `HistorySearchMatched` taken off the channel
//   and applied, p50 and p99;
// - for comparison, matching the whole list in place (what the loop would pay without the
//   background road) at 256 entries (the on-loop limit) and at 10,000.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench/percentile.hpp"
#include "cli/tui/history_search_popup/history_search_popup.hpp"
#include "cli/tui/link/external_event_handler.hpp"
#include "cli/tui/render_loop/terminal_event_handler.hpp"
#include "config/tui.hpp"
#include "rt/rt.hpp"

namespace {

using namespace ow;
namespace hs = cli::tui::history_search_popup;

// Varied prompts of a few words each, reproducible.
std::vector<cli::tui::PromptHistoryEntry> history(std::size_t n) {
  static constexpr std::string_view kWords[] = {
      "fix",    "the",    "parser", "explain", "build",  "tests",  "refactor", "module",  "deploy", "staging",
      "review", "commit", "branch", "rename",  "config", "loader", "daemon",   "session", "render", "popup",
      "query",  "match",  "fuzzy",  "history", "search", "prompt", "editor",   "shell",   "output", "error"};
  std::vector<cli::tui::PromptHistoryEntry> out;
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < n; ++i) {
    std::string text;
    const std::size_t words = 4 + i % 9;
    for (std::size_t w = 0; w < words; ++w) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      if (!text.empty()) text += ' ';
      text += kWords[x % std::size(kWords)];
    }
    out.push_back({text + " #" + std::to_string(i), i, false, cli::tui::PromptHistoryKind::prompt});
  }
  return out;
}

// One round of typing, each key one query: "parser fix" a letter at a time, then Backspace back
// to the empty query, so that every round searches the same queries.
std::vector<hs::HistorySearchInput> keystrokes() {
  std::vector<hs::HistorySearchInput> out;
  constexpr std::string_view kTyped = "parser fix";
  for (char c : kTyped) out.push_back(hs::history_search_input_for_key(::ow::tui::KeyCode::character(c), 0));
  for (std::size_t i = 0; i < kTyped.size(); ++i) {
    out.push_back(hs::history_search_input_for_key(::ow::tui::KeyCode(::ow::tui::KeyCodeKind::Backspace), 0));
  }
  return out;
}

rt::Task<std::optional<cli::tui::TuiExternalEvent>> receive(cli::tui::TuiEventReceiver* rx) {
  co_return co_await rx->recv();
}

void BM_HistorySearchKeystroke(benchmark::State& bench) {
  const std::size_t n = static_cast<std::size_t>(bench.range(0));
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2});
  auto transport = client::ProductionDaemonTransport::from_base_url("http://127.0.0.1:9", "tok").value();
  auto [sender, receiver] = cli::tui::external_channel();
  cli::tui::AnimationScheduler scheduler;
  cli::tui::InertBellSink bell;
  cli::tui::InertEscapeSink title;
  cli::tui::InertReporter reporter;
  cli::tui::RenderSinkContext sinks{scheduler, bell, title, reporter};
  config::TuiConfig config;
  const rt::Instant now(std::chrono::seconds(1000));
  cli::tui::AppState state = cli::tui::new_demo(now);
  state.prompt_history = cli::tui::PromptHistory::from_entries(history(n), n);
  state.open_history_search();
  cli::tui::StateRefreshRuntime refresh;
  cli::tui::StateRefreshTaskSlot slot;
  const auto keys = keystrokes();

  std::vector<double> on_loop, road;
  std::size_t k = 0;
  for (auto _ : bench) {
    const auto start = std::chrono::steady_clock::now();
    cli::tui::TerminalContext c{state, config, cli::tui::TaskHandles{runtime, transport, sender}, refresh, now};
    auto outcome = cli::tui::handle_terminal_event(
        c, cli::tui::TerminalAction{cli::tui::TerminalAction::HistorySearchInput{keys[k++ % keys.size()]}});
    benchmark::DoNotOptimize(outcome);
    const auto keyed = std::chrono::steady_clock::now();
    on_loop.push_back(std::chrono::duration<double, std::micro>(keyed - start).count());
    if (!state.history_search->match_pending()) continue;  // matched on the loop
    while (state.history_search->match_pending()) {
      auto event = runtime.block_on(receive(&receiver));
      if (!event) {
        bench.SkipWithError("the channel closed");
        return;
      }
      cli::tui::ExternalEventContext context{state, transport, sender, refresh, slot, sinks, &runtime,
                                             cli::tui::ReduceClock{now, base::Timestamp{1'767'225'600, 0}}};
      cli::tui::handle_external_event(context, std::move(*event));
    }
    road.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  bench.counters["loop_p50_us"] = bench::percentile(on_loop, 0.50);
  bench.counters["loop_p99_us"] = bench::percentile(on_loop, 0.99);
  if (!road.empty()) {
    bench.counters["deferred_p50_us"] = bench::percentile(road, 0.50);
    bench.counters["deferred_p99_us"] = bench::percentile(road, 0.99);
  }
  bench.counters["deferred_keys"] = static_cast<double>(road.size());
}
BENCHMARK(BM_HistorySearchKeystroke)->Arg(200)->Arg(10'000)->Iterations(400)->Unit(benchmark::kMicrosecond);

void BM_HistorySearchMatchInPlace(benchmark::State& bench) {
  const std::size_t n = static_cast<std::size_t>(bench.range(0));
  std::vector<hs::HistoryCandidate> candidates;
  for (auto& e : history(n)) candidates.push_back({std::move(e.text), std::nullopt});
  static constexpr std::string_view kQueries[] = {"p", "pa", "par", "pars", "parser", "fix parser", "stag dep"};
  std::vector<double> micros;
  std::size_t q = 0;
  for (auto _ : bench) {
    const auto start = std::chrono::steady_clock::now();
    auto matches = hs::match_history_candidates(kQueries[q++ % std::size(kQueries)], candidates);
    benchmark::DoNotOptimize(matches);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  bench.counters["p50_us"] = bench::percentile(micros, 0.50);
  bench.counters["p99_us"] = bench::percentile(micros, 0.99);
}
BENCHMARK(BM_HistorySearchMatchInPlace)->Arg(256)->Arg(10'000)->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace
