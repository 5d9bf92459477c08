// What a provider attempt adds for its request diagnostics, on a history of about 1 MB (100
// user messages of 10 KiB) sent through the Messages dialect:
//   Off   the settings off: the skipped line and the handle on the request kept to describe it
//         should the provider refuse it with an HTTP 400 (the attempt and the provider share
//         the one request, moved into its handle once per attempt whatever the settings);
//   On    provider_request_diagnostics on: the body serialized and measured (on the blocking
//         pool, as its estimate is over 256 KiB) and the line logged.
// For scale, Serialize is the provider measuring the same body inline (what sending it costs
// the attempt anyway). Run: build/bench/ow_request_diagnostics_bench
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log/log.hpp"
#include "daemon/agent_loop/request_diagnostics/request_diagnostics.hpp"
#include "providers/anthropic/generic.hpp"
#include "providers/testing/harness.hpp"
#include "rt/runtime.hpp"

namespace {

using namespace ow;
namespace rd = daemon::agent_loop::request_diagnostics;

struct Setup {
  std::shared_ptr<const providers::TurnRequest> request;
  providers::ProviderHandle provider;
  Setup() {
    std::vector<std::string> texts(100, std::string(10 * 1024, 'x'));
    request = std::make_shared<const providers::TurnRequest>(providers::testing::user_turn(std::move(texts)));
    const config::ProviderConfig entry = providers::testing::provider_entry(
        config::ApiType::Anthropic, "http://127.0.0.1:9", std::pair{std::string("sk-bench"), config::AuthFormat::anthropic_x_api_key});
    provider = *providers::anthropic::AnthropicGenericProvider::new_with_roots(entry, nullptr, {});
  }
  rd::DiagnosticsJob job(bool collect) const {
    rd::DiagnosticsJob j;
    j.identity = {"s", "p", "", "m-1", "p", 1};
    j.request = request.get();
    j.provider = provider;
    j.switches = {collect, false};
    return j;
  }
};

void Off(benchmark::State& state) {
  Setup s;
  rt::Runtime runtime(rt::RuntimeOptions{rt::RuntimeFlavor::current_thread});
  for (auto _ : state) {
    runtime.block_on(rd::prepare_provider_request_diagnostics(s.job(false)));
    std::shared_ptr<const providers::TurnRequest> kept = s.request;
    benchmark::DoNotOptimize(kept);
  }
}

void On(benchmark::State& state) {
  Setup s;
  rt::Runtime runtime(rt::RuntimeOptions{rt::RuntimeFlavor::current_thread});
  for (auto _ : state) {
    auto kept = runtime.block_on(rd::prepare_provider_request_diagnostics(s.job(true)));
    benchmark::DoNotOptimize(kept);
  }
}

void Serialize(benchmark::State& state) {
  Setup s;
  for (auto _ : state) benchmark::DoNotOptimize(s.provider->request_diagnostics(*s.request));
}

BENCHMARK(Off)->Unit(benchmark::kMicrosecond);
BENCHMARK(On)->Unit(benchmark::kMicrosecond);
BENCHMARK(Serialize)->Unit(benchmark::kMicrosecond);

}  // namespace
