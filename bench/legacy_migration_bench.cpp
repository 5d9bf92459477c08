// Migrating a generated legacy session of 100 000 messages into the v1 store, with every
// durable write it makes (real disk: OW_BENCH_DIR or the system temporary directory). Each
// iteration migrates in a fresh child process, so that its peak resident memory is its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "session_history/lock.hpp"
#include "session_history/migrate.hpp"
#include "session_history/migration_testing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ow;
using namespace session_history::testing;

constexpr std::size_t kMessages = 100000;

fs::path bench_root() {
  const char* dir = std::getenv("OW_BENCH_DIR");
  return dir && *dir ? fs::path(dir) : fs::temp_directory_path();
}

std::string message_text(std::size_t i) {
  return "message " + std::to_string(i) + ": " + std::string(160, static_cast<char>('a' + i % 26));
}

void BM_MigrateLegacySession(benchmark::State& state) {
  const fs::path root = bench_root() / ("ow_migrate_bench_" + std::to_string(::getpid()));
  const auto& id = migration_session_id();
  double seconds = 0;
  double mb = 0;
  long peak_kb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root);
    const auto roots = session_history::SessionStoreRoots::from_legacy_dir(root / "sessions");
    fs::create_directories(roots.legacy_session(id));
    {
      std::string log;
      for (std::size_t i = 0; i < kMessages; ++i) log += legacy_line(user_message(message_text(i)));
      spit(roots.legacy_session(id) / "log.jsonl", log);
      mb = static_cast<double>(log.size()) / 1e6;
    }
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
    state.ResumeTiming();
    const pid_t child = ::fork();
    if (child == 0) {
      const auto start = std::chrono::steady_clock::now();
      auto lock = session_history::SessionStorageLock::try_acquire(roots.lock_path(id));
      session_history::IgnoreMigrationProgress sink;
      const bool ok = lock && session_history::migrate_session_with_progress_locked(
                                  roots, id, core::CredentialInventory{}, base::now_utc(), sink, *lock);
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      rusage usage{};
      ::getrusage(RUSAGE_SELF, &usage);
      const double out[2] = {elapsed, static_cast<double>(usage.ru_maxrss)};
      (void)::write(pipe_fds[1], out, sizeof out);
      ::_exit(ok ? 0 : 1);
    }
    double in[2] = {0, 0};
    ::close(pipe_fds[1]);
    (void)::read(pipe_fds[0], in, sizeof in);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("migration failed");
    seconds = in[0];
    peak_kb = static_cast<long>(in[1]);
  }
  fs::remove_all(root);
  state.counters["seconds"] = seconds;
  state.counters["legacy_mb"] = mb;
  state.counters["mb_per_s"] = seconds > 0 ? mb / seconds : 0;
  state.counters["peak_rss_mb"] = static_cast<double>(peak_kb) / 1024.0;
}
BENCHMARK(BM_MigrateLegacySession)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
