// What a Copilot turn costs on the host: text deltas from the CLI stand-in to the provider's turn
// stream (rate, and the time from the stand-in's send to the stream's chunk), and the request
// boundary's forwarding of a streamed model answer next to the same transfer made directly.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <numeric>

#include "copilot/boundary.hpp"
#include "copilot/stand_in_testing.hpp"
#include "httpc/client.hpp"
#include "httpc/fake_server.hpp"
#include "providers/copilot/provider.hpp"
#include "rt/runtime.hpp"

namespace {

namespace cp = ow::copilot;
using ow::httpc::testing::FakeServer;
using ow::httpc::testing::Recorded;
using ow::httpc::testing::Script;
using Clock = std::chrono::steady_clock;

constexpr int kDeltas = 2000;

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct DeltaRun {
  int deltas = 0;
  double first_to_last = 0;          // seconds on the steady clock
  std::vector<double> latencies;    // seconds, stand-in send to turn stream chunk
};

ow::rt::Task<DeltaRun> one_turn(std::shared_ptr<ow::providers::copilot::CopilotProvider> provider,
                                std::shared_ptr<const ow::providers::TurnRequest> request) {
  DeltaRun run;
  auto starting = provider->stream_turn(std::move(request));
  auto started = co_await std::move(starting);
  if (!started) co_return run;
  Clock::time_point first{};
  Clock::time_point last{};
  while (true) {
    auto reading = (*started)->next();
    auto item = co_await std::move(reading);
    if (!item) break;
    if (!*item) break;
    const auto* delta = std::get_if<ow::core::TurnChunk::Delta>(&(*item)->v);
    const auto* text = delta ? std::get_if<ow::core::BlockDeltaPayload::Text>(&delta->delta.value) : nullptr;
    if (!text) continue;
    const double received = wall_seconds();
    last = Clock::now();
    if (run.deltas++ == 0) first = last;
    run.latencies.push_back(received - std::stod(text->text));
  }
  run.first_to_last = std::chrono::duration<double>(last - first).count();
  co_return run;
}

void BM_CopilotTextDeltasToTheTurnStream(benchmark::State& state) {
  FakeServer upstream([](const Recorded&) {
    return Script{{{ow::httpc::testing::head(200, "OK", {"Content-Length: 2"}) + "{}"}}};
  });
  cp::testing::StandIn stand_in(R"(, "upstream": ")" + upstream.url("/v1/chat/completions") + R"(", "timed_deltas": )" +
                                std::to_string(kDeltas));
  auto config = stand_in.config();
  config.boundary = *cp::CopilotRequestBoundary::create(true);
  auto provider = std::make_shared<ow::providers::copilot::CopilotProvider>(
      "copilot", stand_in.runtime, [config](std::shared_ptr<cp::RuntimeManager> runtime) {
        return std::make_shared<cp::CopilotClient>(std::move(runtime), config);
      });
  std::vector<ow::core::Message> history{
      ow::core::Message{ow::core::Message::User{"hello", ow::core::PromptId::new_v7(), ow::core::MessageUserKind::human, {}}}};
  ow::providers::TurnRequest turn = ow::providers::TurnRequest::make(std::move(history), ow::config::ModelConfig{}, "copilot/gpt-5");
  turn.model.context_window = 200000;
  turn.selection_route = ow::core::CopilotSelectionV1{*ow::core::CopilotAccountLoginV1::make("octo"),
                                                      {*ow::core::CopilotUpstreamModelIdV1::make("gpt-5"), {}}};
  auto request = std::make_shared<const ow::providers::TurnRequest>(std::move(turn));
  ow::rt::Runtime runtime({.worker_threads = 2, .thread_name = "ow-bench"});
  std::vector<double> latencies;
  double streaming = 0;
  int deltas = 0;
  for (auto _ : state) {
    DeltaRun run = runtime.block_on(one_turn(provider, request));
    if (run.deltas != kDeltas) {
      state.SkipWithError("the turn did not stream every delta");
      break;
    }
    deltas += run.deltas;
    streaming += run.first_to_last;
    latencies.insert(latencies.end(), run.latencies.begin(), run.latencies.end());
  }
  runtime.block_on(provider->shutdown());
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  state.counters["deltas_per_s"] = deltas / streaming;
  state.counters["latency_p50_us"] = latencies[latencies.size() / 2] * 1e6;
  state.counters["latency_p99_us"] = latencies[latencies.size() * 99 / 100] * 1e6;
}
BENCHMARK(BM_CopilotTextDeltasToTheTurnStream)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

constexpr int kChunks = 256;
constexpr std::size_t kChunkBytes = 16 * 1024;

// A 4 MiB streamed answer in 256 chunk-coded pieces, written one by one.
Script streamed_answer() {
  Script script;
  script.steps.push_back({ow::httpc::testing::head(200, "OK", {"Transfer-Encoding: chunked", "Content-Type: text/event-stream"})});
  const std::string piece(kChunkBytes, 'x');
  for (int i = 0; i < kChunks; ++i) script.steps.push_back({ow::httpc::testing::chunk(piece)});
  script.steps.push_back({"0\r\n\r\n"});
  return script;
}

ow::rt::Task<std::size_t> direct_transfer(const ow::httpc::Client* client, std::string url) {
  ow::httpc::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = "{}";
  auto sending = client->send(std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent) co_return 0;
  std::size_t bytes = 0;
  while (true) {
    auto reading = sent->body.next();
    auto chunk = co_await std::move(reading);
    if (!chunk || !*chunk) break;
    bytes += (*chunk)->size();
  }
  co_return bytes;
}

ow::rt::Task<std::size_t> boundary_transfer(std::shared_ptr<cp::CopilotRequestBoundary> boundary, std::string url) {
  boundary->begin_attempt("s");
  cp::BoundaryContext context;
  context.session_id = "s";
  auto sending = boundary->send_request({"POST", std::move(url), {{"Authorization", "Bearer gho_bench"}}, "{}"}, context);
  auto sent = co_await std::move(sending);
  std::size_t bytes = 0;
  if (sent) {
    while (true) {
      auto reading = sent->body->next();
      auto chunk = co_await std::move(reading);
      if (!chunk || !*chunk) break;
      bytes += (*chunk)->size();
    }
  }
  (void)boundary->take_attempt("s");
  co_return bytes;
}

// Range 0: the transfer made directly with the host's HTTP client; 1: through the boundary as
// the attempt's one model request.
void BM_CopilotBoundaryStreamedAnswer(benchmark::State& state) {
  FakeServer upstream([](const Recorded&) { return streamed_answer(); });
  const std::string url = upstream.url("/v1/chat/completions");
  auto boundary = *cp::CopilotRequestBoundary::create(true);
  ow::httpc::ClientConfig config;
  config.follow_redirects = false;
  config.proxy.mode = ow::httpc::ProxyPolicy::Mode::none;
  ow::httpc::Client client(std::move(config));
  ow::rt::Runtime runtime({.worker_threads = 2, .thread_name = "ow-bench"});
  std::size_t total = 0;
  for (auto _ : state) {
    const std::size_t bytes = state.range(0) == 0 ? runtime.block_on(direct_transfer(&client, url))
                                                  : runtime.block_on(boundary_transfer(boundary, url));
    if (bytes != kChunks * kChunkBytes) {
      state.SkipWithError("the answer did not arrive whole");
      break;
    }
    total += bytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  state.counters["chunks"] = kChunks;
}
BENCHMARK(BM_CopilotBoundaryStreamedAnswer)->Arg(0)->Arg(1)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace
