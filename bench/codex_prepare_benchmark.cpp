// The Codex request preparation of a large turn body without the network: the Responses body
// without an output cap, its compact JSON and the zstd level-3 frame sent as the request body.
// Reports the time per preparation and the compression ratio (JSON bytes per compressed byte).
//
//   OW_CMAKE_ARGS="-DOW_BUILD_BENCH=ON" scripts/build --target ow_codex_prepare_bench
//   build/bench/ow_codex_prepare_bench
#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "base/record/api.hpp"
#include "codex_auth/refresh.hpp"
#include "providers/openai_responses/codex.hpp"
#include "providers/testing/harness.hpp"

namespace {

using namespace ow;

// Source-like text: lines that repeat with small changes, as a long history does.
std::string history_text(std::size_t bytes) {
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i)
    out += "    let value_" + std::to_string(i % 977) + " = compute(" + std::to_string(i) + ", \"segment\");\n";
  out.resize(bytes);
  return out;
}

void BM_CodexPrepare(benchmark::State& state) {
  const std::size_t mib = static_cast<std::size_t>(state.range(0));
  config::ProviderConfig entry = providers::testing::provider_entry(config::ApiType::CodexResponses, "http://127.0.0.1:9");
  entry.auth = config::RuntimeProviderAuthConfig{
      config::RuntimeProviderAuthConfig::CodexDevice{*core::CodexAuthProfile::from_str("work")}};
  auto manager = std::make_shared<codex_auth::RefreshManager>(codex_auth::DeviceAuthService{std::nullopt, "", "", httpc::Client()});
  auto provider = *providers::openai_responses::CodexResponsesProvider::new_with_roots(entry, nullptr, manager);
  const providers::TurnRequest turn = providers::testing::user_turn({history_text(mib << 20)}, "gpt-6-sol");
  std::size_t json_bytes = 0, zstd_bytes = 0;
  for (auto _ : state) {
    auto body = provider->codex_request_body(turn);
    std::string json = rl::to_json(*body);
    auto compressed = providers::transport::compress_body_zstd(json);
    json_bytes = json.size();
    zstd_bytes = compressed ? compressed->size() : 0;
    benchmark::DoNotOptimize(zstd_bytes);
  }
  state.counters["ratio"] = zstd_bytes ? static_cast<double>(json_bytes) / static_cast<double>(zstd_bytes) : 0.0;
  state.counters["json_mib"] = static_cast<double>(json_bytes) / (1 << 20);
}
BENCHMARK(BM_CodexPrepare)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
