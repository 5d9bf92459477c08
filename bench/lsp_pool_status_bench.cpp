// How long GET /lsp/status holds the language-server pool's lock: `status_view()` takes the lock
// on its first line and lets it go on its last, so its time is the hold. The pool is as full as a
// busy session's gets: 16 running servers (the live cap) and 14 whose launch failed, each failure
// in the ledger, 30 servers in all.
#include <benchmark/benchmark.h>

#include <string>

#include "lsp/pool/pool.hpp"

namespace {
using namespace std::chrono_literals;
namespace pool = ow::lsp::pool;

constexpr int kRunning = 16;
constexpr int kFailed = 14;

ow::lsp::CatalogSelection selection_of(const std::string& id) {
  ow::lsp::CatalogSelection s;
  s.id = id;
  s.command = id;
  s.args = {"--stdio", "--log=error"};
  return s;
}

void BM_PoolStatusViewLockHold(benchmark::State& state) {
  pool::PoolConfig config;
  config.max_live = kRunning;
  auto launcher = [](ow::lsp::ClientSpawnSpec spec, const ow::lsp::CallWatch&)
      -> std::expected<ow::lsp::ClientHandle, ow::lsp::LspError> {
    if (spec.server_id.starts_with("failing-"))
      return std::unexpected(ow::lsp::LspError(ow::lsp::LspError::Spawn{"No such file or directory (os error 2)"}));
    return std::make_shared<ow::lsp::Client>(std::move(spec));
  };
  auto p = pool::LspPool::make(config, nullptr, nullptr, launcher, [](const ow::lsp::ClientHandle&) {});
  // The failures first: at the live cap a new server is refused before it is launched.
  for (int i = 0; i < kFailed; ++i) {
    const std::string id = "failing-" + std::to_string(i);
    (void)p->acquire(selection_of(id), "/home/dev/work/project/packages/" + id, id, 30s);
  }
  std::vector<std::unique_ptr<pool::ClientLease>> leases;
  for (int i = 0; i < kRunning; ++i) {
    const std::string id = "server-" + std::to_string(i);
    auto lease = p->acquire(selection_of(id), "/home/dev/work/project/packages/" + id, id, 30s);
    if (!lease) {
      state.SkipWithError("a stand-in server did not start");
      return;
    }
    leases.push_back(std::move(*lease));
  }
  if (p->status_view().entries.size() != static_cast<std::size_t>(kRunning + kFailed)) {
    state.SkipWithError("the pool does not hold every server");
    return;
  }
  for (auto _ : state) {
    pool::StatusView view = p->status_view();
    benchmark::DoNotOptimize(view);
  }
  state.counters["entries"] = kRunning + kFailed;
  leases.clear();
  p->shutdown(std::chrono::steady_clock::now() + 5s);
}
BENCHMARK(BM_PoolStatusViewLockHold)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
