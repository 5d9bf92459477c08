// Trace export: what one span costs the code that ends it, with export on (queued for the batch
// thread) and off (no provider: only the ids and the time are stamped), and how many spans per
// second reach a real HTTP collector on 127.0.0.1.
#include <benchmark/benchmark.h>

#include "httpc/fake_server.hpp"
#include "telemetry/provider.hpp"

namespace {

using namespace ow::telemetry;

class SinkTransport : public SpanTransport {
 public:
  std::expected<void, std::string> send(std::string) override { return {}; }
};

// A chat span with the attributes the agent records.
SpanData chat_span() {
  SpanData span;
  span.trace_id = random_trace_id();
  span.span_id = random_span_id();
  span.parent_span_id = random_span_id();
  span.start_unix_nanos = now_unix_nanos();
  span.name = chat_span_name("model-1");
  span.kind = SpanKind::client;
  span.attributes = {{"gen_ai.operation.name", std::string("chat")},
                     {"gen_ai.provider.name", std::string("provider")},
                     {"gen_ai.request.model", std::string("model-1")},
                     {"ostrawind.session.id", std::string("0m18g5-nail")},
                     {"gen_ai.conversation.id", std::string("0m18g5-nail")},
                     {"ostrawind.prompt.id", std::string("01a2cf9b-66a3-751e-8230-65d3cceab85d")},
                     {"gen_ai.usage.input_tokens", tokens_to_i64(1200)},
                     {"gen_ai.usage.output_tokens", tokens_to_i64(80)}};
  return span;
}

void BM_SpanExportOn(benchmark::State& st) {
  auto provider = std::make_shared<TracerProvider>(std::make_unique<SinkTransport>(), ResourceAttributes{}, "0");
  for (auto _ : st) {
    SpanData span = chat_span();
    span.end_unix_nanos = now_unix_nanos();
    provider->on_end(std::move(span));
  }
  provider->shutdown(std::chrono::seconds(10));
}
BENCHMARK(BM_SpanExportOn);

void BM_SpanExportOff(benchmark::State& st) {
  const std::shared_ptr<TracerProvider> provider = process_provider();   // none: export is off
  for (auto _ : st) {
    TraceId trace = random_trace_id();
    SpanId id = random_span_id();
    std::uint64_t start = now_unix_nanos();
    benchmark::DoNotOptimize(trace);
    benchmark::DoNotOptimize(id);
    benchmark::DoNotOptimize(start);
    if (provider) provider->on_end(chat_span());
  }
}
BENCHMARK(BM_SpanExportOff);

void BM_ExportThroughputToHttpCollector(benchmark::State& st) {
  ow::httpc::testing::FakeServer collector([](const ow::httpc::testing::Recorded&) {
    ow::httpc::testing::Script script;
    script.close = false;
    script.steps.push_back({ow::httpc::testing::head(200, "OK", {"Content-Length: 0"})});
    return script;
  });
  ow::config::EffectiveTelemetryConfig block;
  block.endpoint = "http://127.0.0.1:" + std::to_string(collector.port());
  block.service_name = "bench";
  std::shared_ptr<TracerProvider> provider = init_telemetry(block, ExecutionMode::daemon, "0", OtelEnv{});
  constexpr int kSpans = 2048;
  for (auto _ : st) {
    for (int i = 0; i < kSpans; ++i) provider->on_end(chat_span());
    provider->force_flush(std::chrono::seconds(30));
  }
  st.SetItemsProcessed(st.iterations() * kSpans);
  provider->shutdown(std::chrono::seconds(10));
}
BENCHMARK(BM_ExportThroughputToHttpCollector)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
