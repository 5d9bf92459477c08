// Rewind of the 100 000-record session (the record mix of history_bench.cpp's generated log):
// preparation plus commit of every domain to a middle index and to index 0, in a forked child
// per run so that its peak resident size is the rewind's own (after a resume of the session).
//   BM_RewindPrepareCommit/<index>: prepare_ms, commit_ms (the observers alone), and
//   BM_RewindDriver/<index>: the whole driver (snapshot, marker with the log's digests, commits,
//   state rebuild); both report rss_after_resume_mb and peak_rss_mb.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "base/file_ops.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/rewind/driver.hpp"
#include "generated_session.hpp"
#include "daemon/rewind/observers.hpp"
#include "daemon/session_resume/restore.hpp"
#include "daemon/session_resume/resume_testing.hpp"
#include "rt/runtime.hpp"
#include "session_history/record.hpp"
#include "session_history/store.hpp"

namespace {

using namespace ow;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using ow::bench::capture;
using ow::bench::kId;
constexpr std::uint64_t kRecords = 100000;

void write_generated_log(const fs::path& sessions) { (void)ow::bench::write_generated_log(sessions, kRecords); }

fs::path bench_root() {
  if (const char* dir = std::getenv("OW_BENCH_DIR")) return dir;
  return fs::temp_directory_path();
}

struct ScratchDir {
  ScratchDir() {
    std::string tmpl = (bench_root() / "ow_rewind_bench_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
    path = tmpl;
  }
  ~ScratchDir() { fs::remove_all(path); }
  fs::path path;
};

const fs::path& generated_sessions() {
  static ScratchDir dir;
  static const bool written = (write_generated_log(dir.path / "sessions"), true);
  (void)written;
  return dir.path;
}

using State = daemon::session_resume::InMemoryRestoreState;

rt::Task<std::shared_ptr<State>> resume(fs::path sessions) {
  auto state = std::make_shared<State>(sessions, kId, capture());
  const daemon::session_resume::RestoreServices services = daemon::session_resume::testing::Services{}.all();
  daemon::session_resume::RestoreInputs in;
  in.sessions_dir = sessions;
  in.session_id = kId;
  in.project_root = sessions.parent_path();
  in.startup_selection.model = "model-x";
  auto r = co_await daemon::session_resume::load_history_and_restore(state, services, in);
  if (!r) throw std::runtime_error(r.error().text);
  if (*r) (void)co_await (*r)->join.join();
  co_return state;
}

const std::vector<std::string> kDomains = {"conversation", "notifications", "todos", "flags", "goals"};

struct Figures {
  double prepare_ms = 0, commit_ms = 0, total_ms = 0;
  long rss_after_resume_kb = 0, peak_rss_kb = 0;
};

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

rt::Task<Figures> observers_only(std::shared_ptr<State> state, std::uint64_t index) {
  Figures f;
  auto observers = daemon::rewind::session_observers(
      state, daemon::todo_store::TodoStorage(daemon::history::session_dir(state->sessions_dir(), kId) / "todos"), kDomains);
  if (!observers) throw std::runtime_error(observers.error().display());
  const daemon::history::HistoryTx tx = daemon::history::HistoryTx::for_state(state);
  auto guard = co_await tx.write_lock.lock();
  const auto t0 = Clock::now();
  auto snapshot = std::make_shared<const std::vector<core::Message>>(
      tx.messages->with([](const daemon::history::HistoryLog& h) { return h.messages(); }));
  std::vector<std::unique_ptr<daemon::rewind::PreparedRewind>> prepared;
  for (const auto& o : *observers) {
    auto p = co_await o->prepare_rewind_to(snapshot, index);
    if (!p) throw std::runtime_error(p.error().display());
    prepared.push_back(std::move(*p));
  }
  snapshot.reset();
  f.prepare_ms = ms_since(t0);
  const auto t1 = Clock::now();
  for (auto& p : prepared) {
    auto c = co_await p->commit_locked(guard);
    if (!c) throw std::runtime_error(c.error().display());
  }
  f.commit_ms = ms_since(t1);
  f.total_ms = ms_since(t0);
  co_return f;
}

rt::Task<Figures> whole_driver(std::shared_ptr<State> state, std::uint64_t index) {
  Figures f;
  daemon::rewind::RewindDriver driver;
  driver.state = state;
  auto observers = daemon::rewind::session_observers(
      state, daemon::todo_store::TodoStorage(daemon::history::session_dir(state->sessions_dir(), kId) / "todos"), kDomains);
  if (!observers) throw std::runtime_error(observers.error().display());
  driver.observers = std::move(*observers);
  driver.project_root = state->sessions_dir().parent_path();
  const auto t0 = Clock::now();
  auto r = co_await daemon::rewind::run_rewind(std::move(driver), index);
  if (!r) throw std::runtime_error(r.error().display());
  f.total_ms = ms_since(t0);
  co_return f;
}

// One run in a forked child on a fresh copy of the session: resume, then the rewind.
Figures run_in_child(std::uint64_t index, bool driver) {
  ScratchDir copy;
  // Both store roots: the v1 sessions live beside the legacy root ("sessions-v1").
  fs::copy(generated_sessions(), copy.path, fs::copy_options::recursive);
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t child = ::fork();
  if (child == 0) {
    Figures f;
    {
      rt::Runtime runtime({.worker_threads = 3});
      auto state = runtime.block_on(resume(copy.path / "sessions"));
      rusage before{};
      ::getrusage(RUSAGE_SELF, &before);
      f = driver ? runtime.block_on(whole_driver(state, index)) : runtime.block_on(observers_only(state, index));
      rusage after{};
      ::getrusage(RUSAGE_SELF, &after);
      f.rss_after_resume_kb = before.ru_maxrss;
      f.peak_rss_kb = after.ru_maxrss;
    }
    (void)::write(fds[1], &f, sizeof f);
    ::_exit(0);
  }
  ::close(fds[1]);
  Figures f;
  const bool got = ::read(fds[0], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("rewind child failed");
  return f;
}

void report(benchmark::State& state, const Figures& f) {
  state.SetIterationTime(f.total_ms / 1000.0);
  state.counters["prepare_ms"] = f.prepare_ms;
  state.counters["commit_ms"] = f.commit_ms;
  state.counters["rss_after_resume_mb"] = static_cast<double>(f.rss_after_resume_kb) / 1024.0;
  state.counters["peak_rss_mb"] = static_cast<double>(f.peak_rss_kb) / 1024.0;
}

void BM_RewindPrepareCommit(benchmark::State& state) {
  (void)generated_sessions();
  for (auto _ : state) report(state, run_in_child(static_cast<std::uint64_t>(state.range(0)), false));
}
BENCHMARK(BM_RewindPrepareCommit)->Arg(50001)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RewindDriver(benchmark::State& state) {
  (void)generated_sessions();
  for (auto _ : state) report(state, run_in_child(static_cast<std::uint64_t>(state.range(0)), true));
}
BENCHMARK(BM_RewindDriver)->Arg(50001)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
