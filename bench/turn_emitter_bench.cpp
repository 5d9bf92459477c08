// The turn's emitter and history writes: send_event latency with one subscriber draining the
// event channel, and append_messages of 10 messages through the real session log (real disk:
// OW_BENCH_DIR or the system temporary directory) with the fsyncs it makes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/fs_seam.hpp"
#include "base/log/log.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/turn_runner/main_session_runner.hpp"
#include "rt/runtime.hpp"
#include "session_history/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ow;
using daemon::turn_runner::TurnRunner;
using Clock = std::chrono::steady_clock;

const core::SessionId kId = *core::SessionId::parse("0k3a9z-emit");

struct ScratchDir {
  ScratchDir() {
    const char* root = std::getenv("OW_BENCH_DIR");
    std::string tmpl = ((root ? fs::path(root) : fs::temp_directory_path()) / "ow_emitter_bench_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
    path = tmpl;
  }
  ~ScratchDir() { fs::remove_all(path); }
  fs::path path;
};

struct Session {
  explicit Session(const fs::path& root) {
    const auto roots = session_history::SessionStoreRoots::from_legacy_dir(root / "sessions");
    if (!roots.create_v1_session(kId, {1700000000, 0})) throw std::runtime_error("session");
    daemon::state::AppStateArgs args;
    args.context = daemon::state::SessionContext{kId, root, "bench", base::Timestamp{1'700'000'000, 0}};
    args.sessions_root = root / "sessions";
    args.credential = std::make_shared<const std::string>("secret");
    args.selection.model = "m1";
    auto built = daemon::state::new_with_context_and_routes(std::move(args));
    app = std::move(built.state);
    events.emplace(std::move(built.event_receiver));
    runner = std::make_shared<TurnRunner>();
    runner->identity.prompt_id = core::PromptId::new_v7();
    runner->identity.session_id = kId;
    runner->identity.sessions_root = app->sessions_dir();
    runner->session.app = app;
    daemon::turn_runner::attach_main_session_emitter(*runner, app);
  }
  std::shared_ptr<daemon::state::AppState> app;
  std::optional<rt::mpsc::Receiver<core::DaemonEvent>> events;
  std::shared_ptr<TurnRunner> runner;
};

rt::Task<void> drain(rt::mpsc::Receiver<core::DaemonEvent>* events, std::atomic<std::uint64_t>* seen) {
  for (;;) {
    std::optional<core::DaemonEvent> next = co_await events->recv();
    if (!next) co_return;
    seen->fetch_add(1, std::memory_order_relaxed);
  }
}

rt::Task<std::vector<double>> send_many(std::shared_ptr<TurnRunner> runner, std::uint64_t count) {
  std::vector<double> micros;
  micros.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    core::DaemonEvent event(core::DaemonEvent::ContentBlockDelta{
        runner->identity.prompt_id, 0, {core::BlockDeltaPayload::Text{"token "}}, std::nullopt});
    const auto start = Clock::now();
    auto sent = co_await daemon::agent_loop::turn_runner_impl::send_event(runner, std::move(event));
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!sent) throw std::runtime_error(sent.error().display());
  }
  co_return micros;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

void BM_SendEventOneSubscriber(benchmark::State& state) {
  ScratchDir dir;
  Session session(dir.path);
  rt::Runtime runtime({.worker_threads = 3});
  std::atomic<std::uint64_t> seen{0};
  auto subscriber = rt::spawn(runtime, drain(&*session.events, &seen), "subscriber");
  std::vector<double> all;
  for (auto _ : state) {
    auto micros = runtime.block_on(send_many(session.runner, 10000));
    all.insert(all.end(), micros.begin(), micros.end());
  }
  state.counters["p50_us"] = percentile(all, 0.50);
  state.counters["p99_us"] = percentile(all, 0.99);
  state.SetItemsProcessed(static_cast<std::int64_t>(all.size()));
  subscriber.abort();
}
BENCHMARK(BM_SendEventOneSubscriber)->Iterations(5)->Unit(benchmark::kMillisecond);

class CountingFileSystem final : public base::FileSystem {
 public:
  int fsync(int fd) override {
    fsyncs.fetch_add(1, std::memory_order_relaxed);
    return FileSystem::fsync(fd);
  }
  std::atomic<std::uint64_t> fsyncs{0};
};

std::vector<core::Message> ten_messages(const core::PromptId& prompt, std::uint64_t round) {
  std::vector<core::Message> out;
  for (int i = 0; i < 10; ++i)
    out.push_back({core::Message::User{"round " + std::to_string(round) + " message " + std::to_string(i) +
                                           ": the quick brown fox jumps over the lazy dog",
                                       prompt, core::MessageUserKind::human, base::now_utc()}});
  return out;
}

void BM_AppendTenMessages(benchmark::State& state) {
  ScratchDir dir;
  Session session(dir.path);
  rt::Runtime runtime({.worker_threads = 3});
  CountingFileSystem counting;
  base::ScopedFileSystem installed(counting);
  std::vector<double> millis;
  std::uint64_t round = 0;
  for (auto _ : state) {
    auto messages = ten_messages(session.runner->identity.prompt_id, round++);
    const auto start = Clock::now();
    auto appended =
        runtime.block_on(daemon::agent_loop::turn_runner_impl::append_messages(session.runner, std::move(messages)));
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!appended) throw std::runtime_error(appended.error().display());
  }
  state.counters["p50_ms"] = percentile(millis, 0.50);
  state.counters["p99_ms"] = percentile(millis, 0.99);
  state.counters["fsyncs_per_append"] =
      static_cast<double>(counting.fsyncs.load()) / static_cast<double>(std::max<std::size_t>(millis.size(), 1));
}
BENCHMARK(BM_AppendTenMessages)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
