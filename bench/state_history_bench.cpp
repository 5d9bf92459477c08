// The history route's figures on a 100 000-entry session, alone (the file's name keeps it out
// of ow_bench) so that a Release tree builds only the core, the in-memory history and the
// public history service: a deep window, the whole projection, the time the log's lock is
// held per request, how long an append waits for that lock while requests run, and a public
// checkpoint's capture with its spool size. Peak RSS is reported as a counter.
//
// The locked half runs in two modes over the same log: "copy" copies the window's messages
// under the lock (the whole log when no limit is given), "snapshot" takes the log's snapshot,
// which copies none; the projection runs after release in both.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/record/api.hpp"
#include "base/test_temp_dir.hpp"
#include "core/state/history_snapshot.hpp"
#include "daemon/history/history_log.hpp"
#include "daemon/public_history/public_history_service.hpp"
#include "rt/locked.hpp"
#include "session_history/testing.hpp"

namespace {

using namespace ow;
namespace fs = std::filesystem;

// As history::MessageList, without the transaction's header.
using MessageList = rt::Locked<daemon::history::HistoryLog>;

const core::SessionId kSession = *core::SessionId::parse("0k3a9z-bench");
const core::PromptId kPrompt = *core::PromptId::parse("0190a4b2-7c3d-7e8f-9a0b-1c2d3e4f5a6b");

std::string prose(std::uint64_t n) {
  std::string text = "message " + std::to_string(n) + " ";
  while (text.size() < 400) text += "the quick brown fox jumps over the lazy dog; ";
  return text;
}

// Users, assistants and two-result tool_result entries in turn, and a hidden notification now
// and then: about 1.2 items per entry.
std::vector<core::Message> session_log(std::size_t entries) {
  std::vector<core::Message> log;
  log.reserve(entries);
  for (std::size_t i = 0; i < entries; ++i) {
    switch (i % 5) {
      case 0: log.push_back({core::Message::User{prose(i), kPrompt, core::MessageUserKind::human, {1700000000, 0}}}); break;
      case 1:
      case 3:
        log.push_back(rl::from_json<core::Message>(
            R"({"type":"assistant","blocks":[{"type":"text","text":")" + prose(i) +
            R"("}],"prompt_id":"0190a4b2-7c3d-7e8f-9a0b-1c2d3e4f5a6b","emitted_at":"2026-01-01T00:00:00Z"})"));
        break;
      case 2:
        log.push_back(rl::from_json<core::Message>(
            R"({"type":"tool_result","prompt_id":"0190a4b2-7c3d-7e8f-9a0b-1c2d3e4f5a6b","emitted_at":"2026-01-01T00:00:00Z",)"
            R"("results":[{"tool_use_id":"a","content":{"text":"x"}},{"tool_use_id":"b","content":{"text":"y"}}]})"));
        break;
      default:
        log.push_back(rl::from_json<core::Message>(R"({"type":"notification","notifications":[],"emitted_at":"2026-01-01T00:00:00Z"})"));
    }
  }
  return log;
}

const std::vector<core::Message>& log_100k() {
  static const std::vector<core::Message> log = session_log(100000);
  return log;
}

double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

MessageList& list_of(std::size_t entries) {
  static std::map<std::size_t, std::unique_ptr<MessageList>> lists;
  auto& list = lists[entries];
  if (!list) {
    // Built afresh rather than copied, so that peak RSS counts one log.
    list = std::make_unique<MessageList>(daemon::history::HistoryLog(session_log(entries)));
  }
  return *list;
}

enum Mode : std::int64_t { kCopy = 0, kSnapshot = 1 };

// One request: the locked half (how long the lock is held is returned in `held_ns`), then the
// projection and its JSON after release.
std::size_t history_request(MessageList& list, Mode mode, std::uint64_t offset,
                            std::optional<std::uint64_t> limit, double& held_ns) {
  core::SessionHistorySnapshot page;
  const auto t0 = std::chrono::steady_clock::now();
  if (mode == kCopy) {
    auto window = list.with([&](const daemon::history::HistoryLog& h) {
      return core::copy_history_window(h.messages(), offset, limit);
    });
    held_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    page = core::history_snapshot_of_window(kSession, 1, {1700000000, 0}, window->plan, window->entries, limit);
  } else {
    auto snapshot = list.with([](const daemon::history::HistoryLog& h) { return h.snapshot(); });
    held_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    page = *core::build_history_snapshot(kSession, 1, {1700000000, 0}, snapshot.messages(), offset, limit);
  }
  std::string body = rl::to_json(page);
  benchmark::DoNotOptimize(body);
  return page.items.size();
}

// range(0): copy or snapshot; range(1): the offset; range(2): the limit, 0 for none.
void BM_HistoryRequest(benchmark::State& state) {
  auto& list = list_of(100000);
  const Mode mode = static_cast<Mode>(state.range(0));
  const std::uint64_t offset = static_cast<std::uint64_t>(state.range(1));
  const std::optional<std::uint64_t> limit =
      state.range(2) == 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(state.range(2)));
  double held_ns = 0;
  std::size_t items = 0;
  std::vector<double> latencies_ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    items = history_request(list, mode, offset, limit, held_ns);
    latencies_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  state.counters["p50_ms"] = latencies_ms[latencies_ms.size() / 2];
  state.counters["p99_ms"] = latencies_ms[(latencies_ms.size() - 1) * 99 / 100];
  state.counters["lock_held_us"] = held_ns / static_cast<double>(state.iterations()) / 1000.0;
  state.counters["items"] = static_cast<double>(items);
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_HistoryRequest)
    ->ArgNames({"snapshot", "offset", "limit"})
    ->Args({kCopy, 99800, 200})
    ->Args({kSnapshot, 99800, 200})
    ->Args({kCopy, 0, 0})
    ->Args({kSnapshot, 0, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Lock hold time against log size for a 200-item window at the end. range(0): copy or
// snapshot; range(1): entries.
void BM_HistoryLockHold(benchmark::State& state) {
  auto& list = list_of(static_cast<std::size_t>(state.range(1)));
  const Mode mode = static_cast<Mode>(state.range(0));
  const std::uint64_t total =
      list.with([](const daemon::history::HistoryLog& h) { return core::plan_history_window(h.messages(), 0, 0)->total; });
  for (auto _ : state) {
    if (mode == kCopy) {
      auto window = list.with([&](const daemon::history::HistoryLog& h) {
        return core::copy_history_window(h.messages(), total - 200, 200);
      });
      benchmark::DoNotOptimize(window);
    } else {
      auto snapshot = list.with([](const daemon::history::HistoryLog& h) { return h.snapshot(); });
      benchmark::DoNotOptimize(snapshot);
    }
  }
}
BENCHMARK(BM_HistoryLockHold)
    ->ArgNames({"snapshot", "entries"})
    ->ArgsProduct({{kCopy, kSnapshot}, {1000, 10000, 100000}})
    ->Unit(benchmark::kMicrosecond);

// The first snapshot of a log of exactly its size (as a load leaves it) grows it by an eighth,
// moving every message: a one-off cost of the lock's holder. range(0): entries.
void BM_FirstSnapshotGrowth(benchmark::State& state) {
  std::vector<daemon::history::HistoryLog> logs;   // destroyed after the timing
  for (auto _ : state) {
    state.PauseTiming();
    logs.emplace_back(session_log(static_cast<std::size_t>(state.range(0))));
    state.ResumeTiming();
    auto snapshot = logs.back().snapshot();
    benchmark::DoNotOptimize(snapshot);
    state.PauseTiming();
    snapshot = {};
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstSnapshotGrowth)->Arg(10000)->Arg(100000)->Iterations(5)->Unit(benchmark::kMillisecond);

// The same growth as the first append makes it: range(0) 0 appends to a plain vector (the log's
// storage before snapshots), 1 to the log; range(1): entries.
void BM_FirstAppendGrowth(benchmark::State& state) {
  const core::Message message{core::Message::User{prose(0), kPrompt, core::MessageUserKind::human, {1700000000, 0}}};
  std::vector<std::vector<core::Message>> vectors;
  std::vector<daemon::history::HistoryLog> logs;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<core::Message> log = session_log(static_cast<std::size_t>(state.range(1)));
    if (state.range(0) == 0) vectors.push_back(std::move(log));
    else logs.emplace_back(std::move(log));
    state.ResumeTiming();
    if (state.range(0) == 0) vectors.back().push_back(message);
    else logs.back().push_back(message);
  }
}
BENCHMARK(BM_FirstAppendGrowth)
    ->ArgNames({"log", "entries"})
    ->ArgsProduct({{0, 1}, {100000}})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// How long appends wait for the lock while another thread serves whole-log requests (no
// limit) without pause; the appends go to a copy of the 100 000-entry log. range(0): copy or
// snapshot.
void BM_AppendWhileRequested(benchmark::State& state) {
  const Mode mode = static_cast<Mode>(state.range(0));
  MessageList list{daemon::history::HistoryLog(session_log(100000))};
  std::atomic<bool> stop = false;
  std::atomic<std::size_t> requests = 0;
  std::jthread reader([&] {
    double held_ns = 0;
    while (!stop.load()) {
      history_request(list, mode, 0, std::nullopt, held_ns);
      requests.fetch_add(1);
    }
  });
  while (requests.load() == 0) std::this_thread::yield();
  const core::Message message{core::Message::User{prose(0), kPrompt, core::MessageUserKind::human, {1700000000, 0}}};
  std::vector<double> waits_us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    list.with([&](daemon::history::HistoryLog& h) { h.push_back(message); });
    waits_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::microseconds(500));   // a turn appends now and then
  }
  stop = true;
  reader.join();
  std::sort(waits_us.begin(), waits_us.end());
  state.counters["append_p50_us"] = waits_us[waits_us.size() / 2];
  state.counters["append_p99_us"] = waits_us[(waits_us.size() - 1) * 99 / 100];
  state.counters["append_max_us"] = waits_us.back();
  state.counters["requests"] = static_cast<double>(requests.load());
}
BENCHMARK(BM_AppendWhileRequested)->ArgName("snapshot")->Arg(kCopy)->Arg(kSnapshot)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A fresh checkpoint of a 100 000-entry legacy log: read, scrub, spool, first page.
void BM_CaptureCheckpoint(benchmark::State& state) {
  base::TempDir dir;
  const fs::path session = dir / "session";
  fs::create_directories(session);
  std::string text;
  for (const auto& m : log_100k()) text += rl::to_json(m) + "\n";
  session_history::testing::spit(session / "log.jsonl", text);
  daemon::public_history::PublicHistoryService service(dir / "spool");
  core::CredentialInventory secrets;
  secrets.add_secret("sk-bench-0123456789abcdef");
  std::uint64_t items = 0;
  std::int64_t seconds = 1'700'000'000;
  for (auto _ : state) {
    auto page = service.capture_checkpoint(session, kSession, secrets, {seconds, 0});
    if (!page) state.SkipWithError(page.error().display().c_str());
    else items = page->total_items;
    seconds += 1000;   // each capture finds the previous one expired and sweeps it
  }
  state.counters["items"] = static_cast<double>(items);
  state.counters["spool_mib"] = static_cast<double>(service.spooled_bytes()) / (1024.0 * 1024.0);
  state.counters["log_mib"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_CaptureCheckpoint)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
