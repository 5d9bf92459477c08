// The daemon-event reducer: a recorded-like mix of 100,000 stream items (mostly text deltas,
// with tool calls, results and heartbeats) reduced into the interface state, with an empty
// conversation and with 10,000 cards already present; and text deltas alone, for the cost of
// one delta. Items are parsed before the clock runs; the parse itself is BM_ParseSseEvent's.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <string>
#include <vector>

#include "cli/tui/reducer/reducer.hpp"
#include "cli/tui/state/card_pushes.hpp"
#include "client/sse.hpp"

namespace {

using namespace ow;
using ow::cli::tui::AppState;

std::string envelope(std::size_t seq, const std::string& event) {
  return fmt::format(R"({{"seq":{},"emitted_at":"2026-01-01T00:00:00Z","session_id":"0h2m3k-quiet","event":{}}})", seq, event);
}

std::string prompt_id(std::size_t turn) { return fmt::format("0190a5a4-0000-7000-8000-{:012x}", turn + 1); }

// One turn after another until `count` items: text, a tool call with its result, more text.
std::vector<std::string> recorded_lines(std::size_t count, std::size_t* deltas) {
  std::vector<std::string> lines;
  *deltas = 0;
  for (std::size_t turn = 0; lines.size() < count; ++turn) {
    const std::string p = prompt_id(turn);
    const auto add = [&](const std::string& e) { lines.push_back(envelope(lines.size() + 1, e)); };
    const auto text_block = [&](int n) {
      add(fmt::format(R"({{"type":"content_block_start","prompt_id":"{}","block_index":0,"block_type":{{"type":"text"}}}})", p));
      for (int i = 0; i < n; ++i) {
        if (i % 10 == 9) add(R"({"type":"heartbeat","timestamp":"2026-01-01T00:00:00Z"})");
        add(fmt::format(
            R"({{"type":"content_block_delta","prompt_id":"{}","block_index":0,"delta":{{"type":"text","text":"a few words of the reply "}}}})",
            p));
        ++*deltas;
      }
      add(fmt::format(R"({{"type":"content_block_stop","prompt_id":"{}","block_index":0}})", p));
    };
    add(fmt::format(R"({{"type":"message_start","prompt_id":"{}"}})", p));
    text_block(40);
    add(fmt::format(R"({{"type":"content_block_start","prompt_id":"{}","block_index":1,"block_type":{{"type":"tool_use","id":"c{}","name":"shell_exec"}}}})",
                    p, turn));
    add(fmt::format(R"({{"type":"content_block_delta","prompt_id":"{}","block_index":1,"delta":{{"type":"tool_use_input","partial_json":"{{\"command\":\"ls\"}}"}}}})",
                    p));
    add(fmt::format(R"({{"type":"content_block_stop","prompt_id":"{}","block_index":1}})", p));
    add(fmt::format(R"({{"type":"tool_call","prompt_id":"{}","call_id":"c{}","name":"shell_exec","input":{{"command":"ls"}}}})", p, turn));
    add(fmt::format(R"({{"type":"tool_result","prompt_id":"{}","call_id":"c{}","content":"README.md\nsrc\n","is_error":false}})", p, turn));
    text_block(10);
    add(fmt::format(R"({{"type":"message_complete","prompt_id":"{}"}})", p));
  }
  lines.resize(count);
  return lines;
}

std::vector<client::SseEvent> recorded_mix(std::size_t count, std::size_t* deltas) {
  const std::vector<std::string> lines = recorded_lines(count, deltas);
  std::vector<client::SseEvent> items;
  items.reserve(count);
  for (const auto& l : lines) items.push_back(client::parse_sse_event(l).value());
  return items;
}

std::vector<client::SseEvent> deltas_only(std::size_t count) {
  std::vector<client::SseEvent> items;
  const std::string p = prompt_id(0);
  items.push_back(client::parse_sse_event(envelope(1, fmt::format(R"({{"type":"content_block_start","prompt_id":"{}","block_index":0,"block_type":{{"type":"text"}}}})", p))).value());
  const auto delta = client::parse_sse_event(envelope(2, fmt::format(
      R"({{"type":"content_block_delta","prompt_id":"{}","block_index":0,"delta":{{"type":"text","text":"a few words of the reply "}}}})", p))).value();
  for (std::size_t i = 1; i < count; ++i) items.push_back(delta);
  return items;
}

AppState with_cards(std::size_t cards, rt::Instant now) {
  AppState s = cli::tui::new_demo(now);
  for (std::size_t i = 0; i < cards; ++i) cli::tui::push_runtime_note(s, cli::tui::NoteKind::notice, fmt::format("note {}", i));
  return s;
}

void run(benchmark::State& bench, const std::vector<client::SseEvent>& items, std::size_t deltas) {
  const auto cards = static_cast<std::size_t>(bench.range(0));
  for (auto _ : bench) {
    bench.PauseTiming();
    rt::Instant now(std::chrono::seconds(1000));
    AppState s = with_cards(cards, now);
    bench.ResumeTiming();
    for (const auto& item : items) {
      now += std::chrono::microseconds(1);
      auto out = cli::tui::apply_client_event(s, item, cli::tui::ReduceClock{now, base::Timestamp{1'767'225'600, 0}});
      benchmark::DoNotOptimize(out);
    }
    bench.PauseTiming();
    benchmark::DoNotOptimize(s.cards.size());
    { AppState gone = std::move(s); }  // the teardown stays out of the figure
    bench.ResumeTiming();
  }
  bench.SetItemsProcessed(static_cast<std::int64_t>(bench.iterations() * items.size()));
  bench.counters["deltas"] = static_cast<double>(deltas);
}

void BM_ReduceRecordedMix(benchmark::State& bench) {
  static std::size_t deltas = 0;
  static const auto items = recorded_mix(100'000, &deltas);
  run(bench, items, deltas);
}
BENCHMARK(BM_ReduceRecordedMix)->Arg(0)->Arg(10'000)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ReduceTextDeltas(benchmark::State& bench) {
  static const auto items = deltas_only(100'000);
  run(bench, items, items.size() - 1);
}
BENCHMARK(BM_ReduceTextDeltas)->Arg(0)->Arg(10'000)->Iterations(3)->Unit(benchmark::kMillisecond);

// The same mix through the stream parser, for comparison with the reduction.
void BM_ParseRecordedMix(benchmark::State& bench) {
  std::size_t deltas = 0;
  static const auto lines = recorded_lines(100'000, &deltas);
  for (auto _ : bench) {
    for (const auto& l : lines) {
      auto item = client::parse_sse_event(l);
      benchmark::DoNotOptimize(item);
    }
  }
  bench.SetItemsProcessed(static_cast<std::int64_t>(bench.iterations() * lines.size()));
}
BENCHMARK(BM_ParseRecordedMix)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
