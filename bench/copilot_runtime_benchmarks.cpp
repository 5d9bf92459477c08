// The Copilot CLI runtime's costs a daemon pays: resolving a warm cache (the SHA-256 of a 120 MB
// installed CLI and its --help probe, once per process at first Copilot use), start-up to the
// first /health with a configured but unused Copilot provider next to a configuration without one,
// normalising an account's catalog of 300 models, and one verified listing taken from the CLI
// stand-in (status, probe sessions, model list, status).
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <chrono>
#include <fstream>

#include "base/digest.hpp"
#include "base/hex.hpp"
#include "copilot/catalog.hpp"
#include "copilot/runtime.hpp"
#include "copilot/stand_in_testing.hpp"
#include "providers/copilot/provider.hpp"
#include "daemon_process.hpp"
#include "rt/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace ow::bench;

// A pin directory holding a 120 MB executable that answers --help at once (the shell stops
// reading at its second line) and its manifest.
void seed_large_pin(const fs::path& pin_dir) {
  fs::create_directories(pin_dir);
  {
    std::ofstream out(pin_dir / "copilot", std::ios::binary);
    out << "#!/bin/sh\nexit 0\n";
    const std::string block(1 << 20, '#');
    for (int i = 0; i < 120; ++i) out << block;
  }
  fs::permissions(pin_dir / "copilot", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  ow::base::Sha256 hasher;
  std::ifstream in(pin_dir / "copilot", std::ios::binary);
  std::string buffer(1 << 20, '\0');
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  const auto digest = hasher.finish();
  write_text(pin_dir / ".verified.json",
             R"({"files":{"copilot":")" + ow::base::hex_encode(std::span<const std::uint8_t>(digest)) + R"("}})");
}

void BM_CopilotResolveWarmCache(benchmark::State& state) {
  DaemonTree tree;
  const fs::path root = tree.path / "copilot-runtime";
  seed_large_pin(ow::copilot::pins_dir(root) / "pin");
  const std::vector<ow::copilot::Pin> pins = {{"pin", "linux-x64", "copilot-linux-x64.tar.gz", "", "copilot"}};
  ow::rt::Runtime runtime({.worker_threads = 2, .thread_name = "ow-bench"});
  for (auto _ : state) {
    auto manager = std::make_shared<ow::copilot::RuntimeManager>(
        root, pins, "", [](const fs::path& exe) { return ow::copilot::process_probe(exe); });
    auto resolved = runtime.block_on(manager->resolve());
    if (!resolved) {
      state.SkipWithError(resolved.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(resolved->executable);
  }
}
BENCHMARK(BM_CopilotResolveWarmCache)->Unit(benchmark::kMillisecond)->Iterations(10);

// 300 decoded records of the shapes the CLI reports: prices and limits, a long-context price (an
// alias each), reasoning efforts, and an auto model taking the most frequent window.
void BM_CopilotNormalizeCatalog(benchmark::State& state) {
  std::vector<ow::copilot::CopilotModelRecord> records;
  for (int i = 0; i < 300; ++i) {
    const std::string id = i == 0 ? "auto" : "model-" + std::to_string(i);
    std::string text = R"({"id":")" + id + R"(","name":"Model )" + std::to_string(i) + R"(","vendor":"Vendor",)" +
                       R"("billing":{"tokenPrices":{"maxPromptTokens":)" + std::to_string(64000 * (1 + i % 4)) +
                       (i % 5 == 0 ? R"(,"longContext":{"maxPromptTokens":1000000})" : "") + R"(}},)" +
                       R"("capabilities":{"limits":{"max_output_tokens":16000},"supports":{"vision":true}},)" +
                       R"("supportedReasoningEfforts":["none","low","medium","high"]})";
    if (i == 0) text = R"({"id":"auto"})";
    records.push_back(*ow::copilot::decode_model_record(boost::json::parse(text)));
  }
  for (auto _ : state) {
    auto catalog = ow::copilot::normalize_catalog("copilot", records);
    benchmark::DoNotOptimize(catalog.models.data());
  }
}
BENCHMARK(BM_CopilotNormalizeCatalog)->Unit(benchmark::kMicrosecond);

// One listing fetch on a started client of the stand-in, as discovery takes it (the MCP server
// list computed once per client, so the first iteration also pays for that probe).
void BM_CopilotListingFetch(benchmark::State& state) {
  ow::copilot::testing::StandIn stand_in;
  auto config = stand_in.config();
  auto provider = std::make_shared<ow::providers::copilot::CopilotProvider>(
      "copilot", stand_in.runtime, [config](std::shared_ptr<ow::copilot::RuntimeManager> runtime) {
        return std::make_shared<ow::copilot::CopilotClient>(std::move(runtime), config);
      });
  ow::rt::Runtime runtime({.worker_threads = 2, .thread_name = "ow-bench"});
  auto client = runtime.block_on(provider->client());
  if (!client || !runtime.block_on((*client)->ensure_started())) {
    state.SkipWithError("the stand-in did not start");
    return;
  }
  for (auto _ : state) {
    auto listing = runtime.block_on(provider->fetch_listing(*client, false));
    if (!listing) {
      state.SkipWithError(listing.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(listing->get());
  }
  client->reset();
  runtime.block_on(provider->shutdown());
}
BENCHMARK(BM_CopilotListingFetch)->Unit(benchmark::kMillisecond)->Iterations(20);

const ow::core::SessionId& copilot_sid() {
  static const ow::core::SessionId id = *ow::core::SessionId::parse("0k3a9z-cobalt");
  return id;
}

void BM_DaemonStartWithUnusedCopilotProvider(benchmark::State& state) {
  std::string config(ow::providers::testing::kScriptedProviderConfig);
  if (state.range(0) == 1) config.insert(config.find("models:"), "  gh:\n    kind: {type: catalog, name: copilot}\n");
  DaemonTree tree(config);
  int n = 0;
  for (auto _ : state) {
    std::error_code ec;
    fs::remove_all(tree.path / "sessions-v1", ec);
    fs::remove_all(tree.path / "sessions-migration", ec);
    const auto spawned = Clock::now();
    DaemonRun run = spawn_daemon(tree, copilot_sid(), false, "copilot" + std::to_string(n++));
    if (run.pid < 0 || !health_ok(run)) {
      state.SkipWithError("the daemon did not answer /health");
      if (run.pid > 0) (void)stop(run);
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - spawned).count());
    (void)stop(run);
  }
}
BENCHMARK(BM_DaemonStartWithUnusedCopilotProvider)->ArgName("copilot")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
