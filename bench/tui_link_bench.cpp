// The daemon link: 100,000 text deltas handled as external events (the count, the dispatch,
// the reducer and the follow-up decisions) beside the reducer alone on the same items; and the
// time from a spawn to its event for one round trip to a local FakeServer through the real
// curl engine, with p50 and p99 over the iterations.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <string>
#include <vector>

#include "base/record/api.hpp"
#include "cli/tui/link/external_event_handler.hpp"
#include "cli/tui/link/spawn_actions.hpp"
#include "cli/tui/state/card_pushes.hpp"
#include "httpc/client.hpp"
#include "httpc/fake_server.hpp"
#include "rt/rt.hpp"

namespace {

using namespace ow;
using cli::tui::AppState;
using cli::tui::TuiExternalEvent;

constexpr std::string_view kPrompt = "0190a5a4-0000-7000-8000-000000000001";

std::string envelope(std::size_t seq, const std::string& event) {
  return fmt::format(R"({{"seq":{},"emitted_at":"2026-01-01T00:00:00Z","session_id":"0h2m3k-quiet","event":{}}})", seq,
                     event);
}

std::vector<client::SseEvent> deltas(std::size_t count) {
  std::vector<client::SseEvent> items;
  items.push_back(client::parse_sse_event(
                      envelope(1, fmt::format(R"({{"type":"content_block_start","prompt_id":"{}","block_index":0,"block_type":{{"type":"text"}}}})",
                                              kPrompt)))
                      .value());
  const auto delta = client::parse_sse_event(
                         envelope(2, fmt::format(R"({{"type":"content_block_delta","prompt_id":"{}","block_index":0,"delta":{{"type":"text","text":"a few words of the reply "}}}})",
                                                 kPrompt)))
                         .value();
  for (std::size_t i = 1; i < count; ++i) items.push_back(delta);
  return items;
}

AppState accepted(rt::Instant now) {
  AppState s = cli::tui::new_demo(now);
  cli::tui::apply_prompt_accepted_at(s, "p", core::PromptId::parse(kPrompt).value(), {}, now,
                                     base::Timestamp{1'767'225'600, 0});
  return s;
}

const std::vector<client::SseEvent>& items() {
  static const auto all = deltas(100'000);
  return all;
}

void BM_ApplyClientEventDeltas(benchmark::State& bench) {
  for (auto _ : bench) {
    bench.PauseTiming();
    rt::Instant now(std::chrono::seconds(1000));
    AppState s = accepted(now);
    bench.ResumeTiming();
    for (const auto& item : items()) {
      now += std::chrono::microseconds(1);
      auto out = cli::tui::apply_client_event(s, item, cli::tui::ReduceClock{now, base::Timestamp{1'767'225'600, 0}});
      benchmark::DoNotOptimize(out);
    }
    bench.PauseTiming();
    { AppState gone = std::move(s); }
    bench.ResumeTiming();
  }
  bench.SetItemsProcessed(static_cast<std::int64_t>(bench.iterations() * items().size()));
}
BENCHMARK(BM_ApplyClientEventDeltas)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_HandleExternalEventDeltas(benchmark::State& bench) {
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1});
  auto transport = client::ProductionDaemonTransport::from_base_url("http://127.0.0.1:9", "tok").value();
  auto [sender, receiver] = cli::tui::external_channel();
  cli::tui::AnimationScheduler scheduler;
  cli::tui::InertBellSink bell;
  cli::tui::InertEscapeSink title;
  cli::tui::InertReporter reporter;
  cli::tui::RenderSinkContext sinks{scheduler, bell, title, reporter};
  for (auto _ : bench) {
    bench.PauseTiming();
    rt::Instant now(std::chrono::seconds(1000));
    AppState s = accepted(now);
    cli::tui::StateRefreshRuntime refresh;
    cli::tui::StateRefreshTaskSlot slot;
    // The events as the forwarder boxes them; boxing is the forwarder's cost, not the handler's.
    std::vector<TuiExternalEvent> events;
    events.reserve(items().size());
    for (const auto& item : items()) {
      events.emplace_back(TuiExternalEvent::DaemonEvent{std::make_unique<client::SseEvent>(item)});
    }
    bench.ResumeTiming();
    for (auto& event : events) {
      now += std::chrono::microseconds(1);
      cli::tui::ExternalEventContext context{s,     transport, sender, refresh, slot, sinks, &runtime,
                                             cli::tui::ReduceClock{now, base::Timestamp{1'767'225'600, 0}}};
      auto out = cli::tui::handle_external_event(context, std::move(event));
      benchmark::DoNotOptimize(out);
    }
    bench.PauseTiming();
    { AppState gone = std::move(s); }
    events.clear();
    bench.ResumeTiming();
  }
  bench.SetItemsProcessed(static_cast<std::int64_t>(bench.iterations() * items().size()));
}
BENCHMARK(BM_HandleExternalEventDeltas)->Iterations(3)->Unit(benchmark::kMillisecond);

rt::Task<std::optional<TuiExternalEvent>> receive(cli::tui::TuiEventReceiver* rx) { co_return co_await rx->recv(); }

// From spawn_prompt_submission to the PromptAccepted taken off the channel.
void BM_SpawnToEventRoundTrip(benchmark::State& bench) {
  core::PromptAccepted answer;
  answer.prompt_id = core::PromptId::parse(kPrompt).value();
  answer.session_id = core::SessionId::parse("0k3a9z-amber").value();
  const std::string body = rl::to_json(answer);
  httpc::testing::FakeServer server([&](const httpc::testing::Recorded&) {
    httpc::testing::Script script{{{httpc::testing::head(202, "Accepted",
                                                         {"Content-Type: application/json",
                                                          "Content-Length: " + std::to_string(body.size())}) +
                                    body}}};
    script.close = false;
    return script;
  });
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2});
  auto transport = client::ProductionDaemonTransport::from_base_url(server.url(""), "tok").value();
  auto [sender, receiver] = cli::tui::external_channel();
  std::vector<double> micros;
  for (auto _ : bench) {
    const auto start = std::chrono::steady_clock::now();
    cli::tui::spawn_prompt_submission(cli::tui::TaskHandles{runtime, transport, sender}, "hello", {});
    auto event = runtime.block_on(receive(&receiver));
    const auto end = std::chrono::steady_clock::now();
    if (!event || event->name() != "PromptAccepted") {
      bench.SkipWithError("no PromptAccepted");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))]; };
  bench.counters["p50_us"] = at(0.50);
  bench.counters["p99_us"] = at(0.99);
}
BENCHMARK(BM_SpawnToEventRoundTrip)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
