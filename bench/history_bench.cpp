// Durable session history: appends through HistoryTx with a full sync per batch (real disk:
// OW_BENCH_DIR or the system temporary directory; CPU cost: /dev/shm), the creating append's
// directory sync, loading a generated 100 000-record v1 log, and a real daemon resuming
// generated sessions of 10 000 and 100 000 records up to its first /health answer.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/file_ops.hpp"
#include "daemon_process.hpp"
#include "generated_session.hpp"
#include "percentile.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/history/in_process_state.hpp"
#include "daemon/history/load.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/public_history/public_history_service.hpp"
#include "daemon/session_resume/replay.hpp"
#include "daemon/session_resume/restore.hpp"
#include "daemon/session_resume/resume_testing.hpp"
#include "base/log/log.hpp"
#include "rt/runtime.hpp"
#include "session_history/reader.hpp"
#include "session_history/store.hpp"

namespace history_bench {
namespace {

namespace fs = std::filesystem;
using namespace ow;
using daemon::history::HistoryTx;
using daemon::history::InProcessHistoryState;
using Clock = std::chrono::steady_clock;

using ow::bench::capture;
using ow::bench::kId;
using ow::bench::kPrompt;
using ow::bench::user;
using ow::bench::write_generated_log;

fs::path bench_root(bool tmpfs) {
  if (tmpfs) return "/dev/shm";
  if (const char* dir = std::getenv("OW_BENCH_DIR")) return dir;
  return fs::temp_directory_path();
}

struct ScratchDir {
  explicit ScratchDir(const fs::path& root) {
    std::string tmpl = (root / "ow_history_bench_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
    path = tmpl;
  }
  ~ScratchDir() { fs::remove_all(path); }
  fs::path path;
};

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

using ow::bench::percentile;

struct AppendRun {
  std::vector<double> latencies_us;
  double seconds = 0;
  double cpu = 0;
};

rt::Task<AppendRun> append_all(std::shared_ptr<InProcessHistoryState> state, std::uint64_t messages,
                               std::uint64_t batch, bool with_usage) {
  AppendRun run;
  const auto start = Clock::now();
  const double cpu_start = cpu_seconds();
  for (std::uint64_t next = 0; next < messages; next += batch) {
    std::vector<core::Message> list;
    for (std::uint64_t i = next; i < std::min(messages, next + batch); ++i) list.push_back(user(i, 1024));
    std::optional<daemon::usage::UsageSnapshot> usage;
    if (with_usage) usage = daemon::usage::UsageSnapshot{static_cast<std::uint32_t>(next + 1), 1};
    const auto t0 = Clock::now();
    const HistoryTx tx = HistoryTx::for_state(state);   // named: no temporaries inside co_await (gcc 12)
    auto r = co_await tx.append(std::move(list), usage);
    if (!r) throw std::runtime_error(r.error().display());
    run.latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.cpu = cpu_seconds() - cpu_start;
  co_return run;
}

// 10 000 messages of about 1 KiB per run, appended in batches of range(0), range(1): with the
// usage side file, range(2): on tmpfs.
void BM_HistoryAppend(benchmark::State& state) {
  const std::uint64_t messages = 10000;
  const auto batch = static_cast<std::uint64_t>(state.range(0));
  const bool with_usage = state.range(1) != 0;
  const bool tmpfs = state.range(2) != 0;
  rt::Runtime runtime({.worker_threads = 1});
  AppendRun run;
  for (auto _ : state) {
    ScratchDir dir(bench_root(tmpfs));
    const auto roots = session_history::SessionStoreRoots::from_legacy_dir(dir.path / "sessions");
    if (!roots.create_v1_session(kId, {1700000000, 0})) throw std::runtime_error("create session");
    auto history = std::make_shared<InProcessHistoryState>(dir.path / "sessions", kId, capture());
    run = runtime.block_on(append_all(history, messages, batch, with_usage));
    state.SetIterationTime(run.seconds);
  }
  state.counters["records_per_s"] = static_cast<double>(messages) / run.seconds;
  state.counters["appends_per_s"] = static_cast<double>(run.latencies_us.size()) / run.seconds;
  state.counters["p50_us"] = percentile(run.latencies_us, 0.50);
  state.counters["p99_us"] = percentile(run.latencies_us, 0.99);
  state.counters["cpu_us_per_record"] = run.cpu * 1e6 / static_cast<double>(messages);
}
BENCHMARK(BM_HistoryAppend)
    ->ArgNames({"batch", "usage", "tmpfs"})
    ->ArgsProduct({{1, 8, 64}, {0, 1}, {0}})
    ->ArgsProduct({{1, 8, 64}, {0}, {1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

rt::Task<std::pair<double, double>> first_and_second(std::shared_ptr<InProcessHistoryState> state) {
  const HistoryTx tx = HistoryTx::for_state(state);
  std::vector<core::Message> one{user(0, 1024)};
  const auto t0 = Clock::now();
  if (!co_await tx.append(std::move(one))) throw std::runtime_error("append");
  const auto t1 = Clock::now();
  std::vector<core::Message> two{user(1, 1024)};
  if (!co_await tx.append(std::move(two))) throw std::runtime_error("append");
  const auto t2 = Clock::now();
  co_return std::pair{std::chrono::duration<double, std::micro>(t1 - t0).count(),
                      std::chrono::duration<double, std::micro>(t2 - t1).count()};
}

// The append that creates the log also syncs the session directory.
void BM_CreatingAppend(benchmark::State& state) {
  rt::Runtime runtime({.worker_threads = 1});
  std::vector<double> creating, steady;
  for (auto _ : state) {
    ScratchDir dir(bench_root(false));
    const auto roots = session_history::SessionStoreRoots::from_legacy_dir(dir.path / "sessions");
    if (!roots.create_v1_session(kId, {1700000000, 0})) throw std::runtime_error("create session");
    auto history = std::make_shared<InProcessHistoryState>(dir.path / "sessions", kId, capture());
    auto [first, second] = runtime.block_on(first_and_second(history));
    creating.push_back(first);
    steady.push_back(second);
  }
  state.counters["creating_p50_us"] = percentile(creating, 0.5);
  state.counters["steady_p50_us"] = percentile(steady, 0.5);
  state.counters["dir_sync_cost_us"] = percentile(creating, 0.5) - percentile(steady, 0.5);
}
BENCHMARK(BM_CreatingAppend)->Iterations(200)->Unit(benchmark::kMillisecond);


// The 100 000-record log, generated once per process.
class GeneratedLog {
 public:
  static GeneratedLog& instance() {
    static GeneratedLog log;
    return log;
  }
  const fs::path& session_dir() const { return session_dir_; }
  fs::path log() const { return daemon::history::log_path(session_dir_); }
  const std::string& bytes() const { return bytes_; }

 private:
  GeneratedLog() : dir_(bench_root(false)) {
    bytes_ = write_generated_log(dir_.path / "sessions", 100000);
    session_dir_ = session_history::SessionStoreRoots::from_legacy_dir(dir_.path / "sessions").v1_session(kId);
  }

  ScratchDir dir_;
  fs::path session_dir_;
  std::string bytes_;
};

void BM_ReadV1History(benchmark::State& state) {
  auto& log = GeneratedLog::instance();
  for (auto _ : state) {
    auto history = session_history::read_v1_history(log.log());
    if (!history || history->records.size() != 100000) throw std::runtime_error("read");
    benchmark::DoNotOptimize(history);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.bytes().size()));
  state.counters["file_mb"] = static_cast<double>(log.bytes().size()) / 1e6;
}
BENCHMARK(BM_ReadV1History)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LoadHistory(benchmark::State& state) {
  auto& log = GeneratedLog::instance();
  for (auto _ : state) {
    auto messages = daemon::history::load_history(log.session_dir());
    if (!messages || messages->size() != 100000) throw std::runtime_error("load");
    benchmark::DoNotOptimize(messages);
  }
}
BENCHMARK(BM_LoadHistory)->Unit(benchmark::kMillisecond)->Iterations(5);

// The load a resume makes (line places, and decoded only the messages the resume reads), then
// with decode:1 the decode of every other message that the first full use adds.
void BM_LoadHistoryLog(benchmark::State& state) {
  auto& log = GeneratedLog::instance();
  const bool decode = state.range(0) != 0;
  for (auto _ : state) {
    auto loaded = daemon::history::load_history_log(log.session_dir());
    if (!loaded || loaded->size() != 100000) throw std::runtime_error("load");
    state.counters["decoded_by_the_load"] = static_cast<double>(loaded->decoded_messages().size());
    if (decode) benchmark::DoNotOptimize(loaded->messages().data());
  }
}
BENCHMARK(BM_LoadHistoryLog)->ArgName("decode")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

// What an eager diagnosis pass would add to every sound load.
void BM_IndexDiagnosisForced(benchmark::State& state) {
  auto& log = GeneratedLog::instance();
  for (auto _ : state) benchmark::DoNotOptimize(daemon::history::diagnose_v1_indexes(log.bytes()));
}
BENCHMARK(BM_IndexDiagnosisForced)->Unit(benchmark::kMillisecond)->Iterations(5);

// A load whose last line is torn: read, cut (truncate and sync), parse.
void BM_LoadHistoryTornTail(benchmark::State& state) {
  auto& log = GeneratedLog::instance();
  const std::string torn = log.bytes() + log.bytes().substr(0, 700);
  for (auto _ : state) {
    state.PauseTiming();
    if (!base::write_file_atomic(log.log(), torn, 0600)) throw std::runtime_error("write");
    state.ResumeTiming();
    auto messages = daemon::history::load_history(log.session_dir());
    if (!messages || messages->size() != 100000) throw std::runtime_error("load");
  }
  if (!base::write_file_atomic(log.log(), log.bytes(), 0600)) throw std::runtime_error("write");
}
BENCHMARK(BM_LoadHistoryTornTail)->Unit(benchmark::kMillisecond)->Iterations(5);

// Peak resident memory of a process that does nothing but load the log.
void BM_LoadPeakRss(benchmark::State& state) {
  auto& log = GeneratedLog::instance();
  double rss_mb = 0;
  for (auto _ : state) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
    const pid_t child = ::fork();
    if (child == 0) {
      rusage before{};
      ::getrusage(RUSAGE_SELF, &before);
      auto messages = daemon::history::load_history(log.session_dir());
      rusage after{};
      ::getrusage(RUSAGE_SELF, &after);
      const long kb[2] = {before.ru_maxrss, after.ru_maxrss};
      (void)::write(pipe_fds[1], kb, sizeof kb);
      ::_exit(messages ? 0 : 1);
    }
    long kb[2] = {0, 0};
    ::close(pipe_fds[1]);
    (void)::read(pipe_fds[0], kb, sizeof kb);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    rss_mb = static_cast<double>(kb[1]) / 1024.0;
    state.counters["rss_before_load_mb"] = static_cast<double>(kb[0]) / 1024.0;
  }
  state.counters["peak_rss_mb"] = rss_mb;
  state.counters["file_mb"] = static_cast<double>(log.bytes().size()) / 1e6;
  state.counters["rss_per_file_byte"] = rss_mb * 1024 * 1024 / static_cast<double>(log.bytes().size());
}
BENCHMARK(BM_LoadPeakRss)->Unit(benchmark::kMillisecond)->Iterations(1);


// The resume of the 100 000-record session: load_history_and_restore on a fresh copy of the
// store each run. Reports the routine's own "elapsed_ms" of the session_history_load phase and
// its parts (load, replay_state), and peak RSS of a process that only resumes.
std::uint64_t logged_elapsed_ms(const std::vector<std::string>& lines, std::string_view phase) {
  for (const std::string& line : lines) {
    if (line.find(phase) == std::string::npos) continue;
    const auto at = line.find("\"elapsed_ms\":");
    if (at != std::string::npos) return std::strtoull(line.c_str() + at + 13, nullptr, 10);
  }
  return 0;
}

// A resume of the copied session under `root` with in-memory services.
struct ResumeRun {
  std::shared_ptr<daemon::session_resume::InMemoryRestoreState> state;
  daemon::session_resume::RestoreServices services;
  daemon::session_resume::RestoreInputs in;
};

ResumeRun resume_run(const fs::path& root) {
  const fs::path legacy = root / "sessions";
  ResumeRun run{std::make_shared<daemon::session_resume::InMemoryRestoreState>(legacy, kId, capture()),
                daemon::session_resume::testing::Services{}.all(),
                {}};
  run.in.sessions_dir = legacy;
  run.in.session_id = kId;
  run.in.is_resume = true;
  run.in.project_root = root;
  return run;
}

void BM_ResumeHistory(benchmark::State& state) {
  auto& log = GeneratedLog::instance();
  const fs::path sessions_root = log.session_dir().parent_path().parent_path();
  double phase_ms = 0, load_ms = 0, replay_ms = 0, second_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ScratchDir copy(bench_root(false));
    fs::copy(sessions_root, copy.path, fs::copy_options::recursive);
    auto [rs, services, in] = resume_run(copy.path);
    in.startup_selection.model = "model-x";
    rt::Runtime runtime({.worker_threads = 3});
    base::log::Capture logs;
    state.ResumeTiming();
    auto r = runtime.block_on(daemon::session_resume::load_history_and_restore(rs, services, in));
    state.PauseTiming();
    if (!r) throw std::runtime_error(r.error().text);
    if (*r) (void)runtime.block_on((*r)->join.join());   // the seed runs on; not part of the phase
    const auto lines = logs.lines();
    phase_ms = static_cast<double>(logged_elapsed_ms(lines, "\"session_history_load\""));
    second_ms = static_cast<double>(logged_elapsed_ms(lines, "\"facet_model_restoration\""));
    load_ms = static_cast<double>(logged_elapsed_ms(lines, "session history loaded"));
    const auto messages = rs->history_slots().messages->get();
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(daemon::session_resume::replay_state(messages, copy.path));
    replay_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    state.ResumeTiming();
  }
  state.counters["session_history_load_elapsed_ms"] = phase_ms;
  state.counters["load_ms"] = load_ms;
  state.counters["replay_state_ms"] = replay_ms;
  state.counters["other_steps_ms"] = std::max(0.0, phase_ms - load_ms - replay_ms);
  state.counters["facet_model_restoration_ms"] = second_ms;
}
BENCHMARK(BM_ResumeHistory)->Unit(benchmark::kMillisecond)->Iterations(3);

// The resume usage seed on a log over the 50 MiB cap: tail read and estimate, no side file.
void BM_ResumeSeedCapped(benchmark::State& state) {
  auto& log = GeneratedLog::instance();
  if (log.bytes().size() <= daemon::session_resume::kResumeSeedCap) {
    state.SkipWithError("generated log is not over the cap");
    return;
  }
  const fs::path legacy = log.session_dir().parent_path().parent_path() / "sessions";
  auto rs = std::make_shared<daemon::session_resume::InMemoryRestoreState>(legacy, kId, capture());
  rt::Runtime runtime({.worker_threads = 2});
  for (auto _ : state) runtime.block_on(daemon::session_resume::run_resume_usage_seed(rs));
  state.counters["file_mb"] = static_cast<double>(log.bytes().size()) / 1e6;
  if (fs::exists(daemon::history::usage_sibling_path(log.session_dir()))) state.SkipWithError("side file written");
}
BENCHMARK(BM_ResumeSeedCapped)->Unit(benchmark::kMillisecond)->Iterations(3);

// Peak resident memory of a process that only resumes the session: a fresh process (this
// binary again, started by posix_spawn) runs the resume and reports its ru_maxrss through a
// pipe. A fork of this process would inherit its memory, and hang when another thread held a
// lock at the fork.
constexpr const char* kResumeChildRoot = "OW_BENCH_RESUME_CHILD_ROOT";
constexpr const char* kResumeChildFd = "OW_BENCH_RESUME_CHILD_FD";

void resume_rss_child(benchmark::State& state) {
  const fs::path root = std::getenv(kResumeChildRoot);
  const int fd = std::atoi(std::getenv(kResumeChildFd));
  for (auto _ : state) {
    auto [rs, services, in] = resume_run(root);
    in.startup_selection.model = "model-x";
    rt::Runtime runtime({.worker_threads = 3});
    auto r = runtime.block_on(daemon::session_resume::load_history_and_restore(rs, services, in));
    if (r && *r) (void)runtime.block_on((*r)->join.join());
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    const long kb = r ? after.ru_maxrss : -1;
    (void)!::write(fd, &kb, sizeof kb);
  }
  ::_exit(0);
}

// Registered only in the child process.
const bool resume_child_registered = [] {
  if (std::getenv(kResumeChildRoot) && std::getenv(kResumeChildFd))
    benchmark::RegisterBenchmark("BM_ResumeRssChild", resume_rss_child)->Iterations(1);
  return true;
}();

void BM_ResumePeakRss(benchmark::State& state) {
  auto& log = GeneratedLog::instance();
  const fs::path sessions_root = log.session_dir().parent_path().parent_path();
  double rss_mb = 0;
  for (auto _ : state) {
    ScratchDir copy(bench_root(false));
    fs::copy(sessions_root, copy.path, fs::copy_options::recursive);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(kResumeChildRoot) + "=" + copy.path.string());
    env_text.push_back(std::string(kResumeChildFd) + "=" + std::to_string(pipe_fds[1]));
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--benchmark_filter=^BM_ResumeRssChild/";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t child = 0;
    if (::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0)
      throw std::runtime_error("posix_spawn");
    ::close(pipe_fds[1]);
    long kb = -1;
    (void)!::read(pipe_fds[0], &kb, sizeof kb);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (kb < 0) throw std::runtime_error("the resume in the child failed");
    rss_mb = static_cast<double>(kb) / 1024.0;
  }
  state.counters["peak_rss_mb"] = rss_mb;
  state.counters["file_mb"] = static_cast<double>(log.bytes().size()) / 1e6;
}
BENCHMARK(BM_ResumePeakRss)->Unit(benchmark::kMillisecond)->Iterations(1);

// `ostrawind daemon --resume` of a generated session of range(0) records, from the spawn to the
// first 200 of an authenticated GET /health (the iteration time), and the daemon's peak RSS
// (VmHWM) at that moment: a fresh process each run. The daemon is $OW_BENCH_BINARY when set.
void BM_DaemonResumeToHealth(benchmark::State& state) {
  const auto records = static_cast<std::uint64_t>(state.range(0));
  ow::bench::DaemonTree tree;
  const std::string bytes = write_generated_log(tree.sessions(), records);
  ow::bench::write_session_metadata(tree, kId);
  std::vector<double> wall, rss;
  int n = 0;
  for (auto _ : state) {
    const auto spawned = Clock::now();
    ow::bench::DaemonRun run = ow::bench::spawn_daemon(tree, kId, true, "resume" + std::to_string(n++));
    if (run.pid < 0 || !ow::bench::health_ok(run)) {
      state.SkipWithError("the daemon did not answer /health");
      if (run.pid > 0) (void)ow::bench::stop(run);
      break;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - spawned).count();
    state.SetIterationTime(seconds);
    wall.push_back(seconds * 1000);
    rss.push_back(ow::bench::proc_status(run.pid, "VmHWM") / 1024.0);
    (void)ow::bench::stop(run);
  }
  state.counters["p50_ms"] = ow::bench::percentile(wall, 0.5);
  state.counters["peak_rss_mib_p50"] = ow::bench::percentile(rss, 0.5);
  state.counters["peak_rss_mib_max"] = ow::bench::percentile(rss, 1.0);
  state.counters["file_mb"] = static_cast<double>(bytes.size()) / 1e6;
}
BENCHMARK(BM_DaemonResumeToHealth)
    ->ArgName("records")
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A `next_page` of a checkpoint of range(0) records, from its middle: one page decoded, the
// rest of the spool only counted.
void BM_HistoryPageFromTheMiddle(benchmark::State& state) {
  const auto records = static_cast<std::uint64_t>(state.range(0));
  ScratchDir dir(bench_root(false));
  (void)write_generated_log(dir.path / "sessions", records);
  const fs::path session = daemon::history::resolve_session_dir(dir.path / "sessions", kId);
  daemon::public_history::PublicHistoryService service(dir.path / "spool");
  const base::Timestamp now{1'700'000'000, 0};
  auto first = service.capture_checkpoint(session, kId, core::CredentialInventory(), now);
  if (!first) {
    state.SkipWithError(first.error().display().c_str());
    return;
  }
  auto cursor = service.mint_cursor(kId, first->checkpoint_id.as_str(), first->total_items / 2,
                                    first->expires_at.seconds);
  std::size_t items = 0;
  for (auto _ : state) {
    auto page = service.page_for_token(cursor->as_str(), kId, now);
    if (!page) {
      state.SkipWithError(page.error().display().c_str());
      break;
    }
    items = page->items.size();
  }
  state.counters["page_items"] = static_cast<double>(items);
  state.counters["spool_mib"] = static_cast<double>(service.spooled_bytes()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_HistoryPageFromTheMiddle)->ArgName("records")->Arg(100000)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace history_bench
