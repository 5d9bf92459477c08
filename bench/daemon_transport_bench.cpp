// The terminal interface's daemon transport: GET /state round trips through the transport next
// to the same call on the bare client (the transport's own cost), its event stream next to the
// client's, and the peak memory while one 16 MiB frame passes. All against a local FakeServer.
#include "client/daemon_transport.hpp"
#include "httpc/fake_server.hpp"
#include "rt/rt.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "base/record/api.hpp"

namespace {

using namespace ow;

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// VmHWM or VmRSS of this process, in MiB.
double status_mib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0;
}

httpc::testing::Script state_answer(const std::string& body) {
  return httpc::testing::Script{
      {{httpc::testing::head(200, "OK", {"Content-Type: application/json", "Content-Length: " + std::to_string(body.size())}) +
        body}},
      /*close=*/false};
}

template <class Call>
rt::Task<std::vector<double>> round_trips(Call call, int count) {
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto task = call();
    auto result = co_await std::move(task);
    if (!result) co_return std::vector<double>{};
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  co_return micros;
}

constexpr int kCalls = 2000;

void BM_GetStateThroughTransport(benchmark::State& state) {
  const std::string body = rl::to_json(core::SessionStateSnapshot{});
  httpc::testing::FakeServer server([&](const httpc::testing::Recorded&) { return state_answer(body); });
  auto transport = client::ProductionDaemonTransport::from_base_url(server.url(""), "tok").value();
  rt::Runtime runtime({.flavor = rt::RuntimeFlavor::current_thread, .thread_name = "ow-bench"});
  std::vector<double> micros;
  for (auto _ : state) {
    micros = runtime.block_on(round_trips([&] { return transport.get_state(); }, kCalls));
    if (micros.empty()) return state.SkipWithError("get_state failed");
  }
  state.counters["p50_us"] = percentile(micros, 0.5);
  state.counters["p99_us"] = percentile(micros, 0.99);
}
BENCHMARK(BM_GetStateThroughTransport)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_GetStateBareClient(benchmark::State& state) {
  const std::string body = rl::to_json(core::SessionStateSnapshot{});
  httpc::testing::FakeServer server([&](const httpc::testing::Recorded&) { return state_answer(body); });
  auto client = client::HttpClient::with_bearer_token(server.url(""), "tok").value();
  rt::Runtime runtime({.flavor = rt::RuntimeFlavor::current_thread, .thread_name = "ow-bench"});
  std::vector<double> micros;
  for (auto _ : state) {
    micros = runtime.block_on(round_trips([&] { return client.get_state(); }, kCalls));
    if (micros.empty()) return state.SkipWithError("get_state failed");
  }
  state.counters["p50_us"] = percentile(micros, 0.5);
  state.counters["p99_us"] = percentile(micros, 0.99);
}
BENCHMARK(BM_GetStateBareClient)->Iterations(1)->Unit(benchmark::kMillisecond);

std::string envelope(std::uint64_t seq, std::string_view event) {
  return "{\"seq\":" + std::to_string(seq) +
         R"(,"emitted_at":"2026-01-01T00:00:00.123456Z","session_id":"0h2m3k-quiet","event":)" + std::string(event) + "}";
}

// Mostly text deltas, a heartbeat, a kind this client does not know.
httpc::testing::Script stream_script(std::size_t messages) {
  httpc::testing::Script script;
  script.steps.push_back({httpc::testing::head(200, "OK", {"Content-Type: text/event-stream", "Transfer-Encoding: chunked"})});
  std::string frames;
  for (std::size_t i = 0; i < messages; ++i) {
    if (i % 10 == 8) {
      frames += "data: " + envelope(i, R"({"type":"heartbeat","timestamp":"2026-01-01T00:00:00Z"})") + "\n\n";
    } else if (i % 10 == 9) {
      frames += "data: " + envelope(i, R"({"type":"future_kind_v2","detail":{"a":[1,2,3]}})") + "\n\n";
    } else {
      frames += "data: " +
                envelope(i, R"({"type":"content_block_delta","prompt_id":"0190a5a4-0000-7000-8000-000000000001",)"
                            R"("block_index":1,"delta":{"type":"text","text":"a few words of the reply "}})") +
                "\n\n";
    }
    if (i % 100 == 99) {
      script.steps.push_back({httpc::testing::chunk(frames)});
      frames.clear();
    }
  }
  if (!frames.empty()) script.steps.push_back({httpc::testing::chunk(frames)});
  script.steps.push_back({httpc::testing::chunk("")});
  return script;
}

rt::Task<std::size_t> drain_transport(client::ProductionEventStream stream) {
  std::size_t items = 0;
  for (;;) {
    auto item = co_await stream.next();
    if (!item) break;
    items += item->has_value() ? 1 : 0;
  }
  co_return items;
}

rt::Task<std::size_t> drain_client(client::EventStream stream) {
  std::size_t items = 0;
  for (;;) {
    auto item = co_await stream.next();
    if (!item) break;
    items += item->has_value() ? 1 : 0;
  }
  co_return items;
}

constexpr std::size_t kMessages = 10'000;

void BM_TuiEventStream(benchmark::State& state) {
  const auto script = stream_script(kMessages);
  httpc::testing::FakeServer server([&](const httpc::testing::Recorded&) { return script; });
  auto transport = client::ProductionDaemonTransport::from_base_url(server.url(""), "tok").value();
  rt::Runtime runtime({.flavor = rt::RuntimeFlavor::current_thread, .thread_name = "ow-bench"});
  std::size_t total = 0;
  for (auto _ : state) {
    auto stream = transport.open_event_stream().value();
    const std::size_t items = runtime.block_on(drain_transport(std::move(stream)));
    if (items != kMessages) return state.SkipWithError("items were lost");
    total += items;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_TuiEventStream)->Unit(benchmark::kMillisecond);

void BM_ClientEventStream(benchmark::State& state) {
  const auto script = stream_script(kMessages);
  httpc::testing::FakeServer server([&](const httpc::testing::Recorded&) { return script; });
  auto client = client::HttpClient::with_bearer_token(server.url(""), "tok").value();
  rt::Runtime runtime({.flavor = rt::RuntimeFlavor::current_thread, .thread_name = "ow-bench"});
  std::size_t total = 0;
  for (auto _ : state) {
    auto stream = client::EventStream::connect(client.connection(), client::event_stream_url(client.base_url())).value();
    const std::size_t items = runtime.block_on(drain_client(std::move(stream)));
    if (items != kMessages) return state.SkipWithError("items were lost");
    total += items;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_ClientEventStream)->Unit(benchmark::kMillisecond);

// Run alone (--benchmark_filter=BM_LargeFrame) so the high-water mark is this frame's.
void BM_LargeFramePeakRss(benchmark::State& state) {
  const std::string content(16u << 20, 'x');
  const std::string whole =
      "data: " +
      envelope(1, R"({"type":"tool_result","prompt_id":"0190a4b2-7c3d-7e8f-9a0b-1c2d3e4f5a6b","call_id":"c1","content":")" +
                      content + "\"}") +
      "\n\n";
  httpc::testing::Script script;
  script.steps.push_back({httpc::testing::head(200, "OK", {"Content-Type: text/event-stream", "Transfer-Encoding: chunked"})});
  for (std::size_t at = 0; at < whole.size(); at += 64u << 10) script.steps.push_back({httpc::testing::chunk(whole.substr(at, 64u << 10))});
  script.steps.push_back({httpc::testing::chunk("")});
  httpc::testing::FakeServer server([&](const httpc::testing::Recorded&) { return script; });
  auto transport = client::ProductionDaemonTransport::from_base_url(server.url(""), "tok").value();
  rt::Runtime runtime({.flavor = rt::RuntimeFlavor::current_thread, .thread_name = "ow-bench"});
  const double before = status_mib("VmHWM:");
  for (auto _ : state) {
    auto stream = transport.open_event_stream().value();
    if (runtime.block_on(drain_transport(std::move(stream))) != 1) return state.SkipWithError("the frame was lost");
  }
  state.counters["hwm_before_mib"] = before;
  state.counters["hwm_after_mib"] = status_mib("VmHWM:");
}
BENCHMARK(BM_LargeFramePeakRss)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
