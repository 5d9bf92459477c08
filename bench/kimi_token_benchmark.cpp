// One `fresh_access_token` of the Kimi Code refresh manager whose stored token is current: the
// single flight, one blocking-pool job that takes the profile lock (in-process mutex and flock)
// and reads and parses the token file, and no request. Reports p50_us and p99_us.
//
//   OW_CMAKE_ARGS="-DOW_BUILD_BENCH=ON" scripts/build --target ow_kimi_token_bench
//   build/bench/ow_kimi_token_bench
#include <algorithm>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

#include "account_files/testing/account_fixtures.hpp"
#include "kimi_auth/refresh.hpp"
#include "rt/runtime.hpp"

namespace {

using namespace ow;

rt::Task<bool> one_fetch(kimi_auth::KimiRefreshManager& manager) {
  auto fetching = manager.fresh_access_token("work");
  auto record = co_await std::move(fetching);
  co_return record.has_value();
}

void BM_KimiFreshAccessTokenCurrent(benchmark::State& state) {
  account_testing::ScopedDataRoot root;
  (void)kimi_auth::write("work", account_testing::current_kimi_record("access-1"));
  kimi_auth::KimiRefreshManager manager(kimi_auth::KimiDeviceAuthService{std::nullopt, "client", httpc::Client()});
  rt::Runtime runtime;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = runtime.block_on(one_fetch(manager));
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!ok) state.SkipWithError("fetch failed");
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros.empty() ? 0.0 : micros[std::min(micros.size() - 1, std::size_t(q * micros.size()))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}
BENCHMARK(BM_KimiFreshAccessTokenCurrent)->Iterations(2000)->UseRealTime();

}  // namespace
