// The source-control identity and the built-in virtual files (binary ow_source_control_bench): `current_snapshot` of a
// 10,000-file Git repository, clean and with one modified file, next to the `git status` it
// runs; `repository_status_snapshot` of a 20,000-file repository with 150 modified files and
// `git_metadata_fingerprint` of one with 500 loose references, both warm; `read_uri` of the
// built-in tree, and the tree's first-use build (the first benchmark, one iteration, so run
// this binary alone to see it).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/test_temp_dir.hpp"
#include "daemon/source_control/repository_status.hpp"
#include "daemon/source_control/source_control.hpp"
#include "daemon/source_control/source_control_testing.hpp"
#include "daemon/vfs/vfs.hpp"

namespace {

using namespace ow;
namespace fs = std::filesystem;
namespace sct = daemon::source_control::testing;

void BM_VfsFirstUse(benchmark::State& state) {
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    auto text = daemon::vfs::read_uri("ostrawind://system_prompts/base_other.md");
    const auto elapsed = std::chrono::steady_clock::now() - started;
    benchmark::DoNotOptimize(text);
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
}
BENCHMARK(BM_VfsFirstUse)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_VfsReadUri(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(daemon::vfs::read_uri("ostrawind://system_prompts/base.md"));
}
BENCHMARK(BM_VfsReadUri)->Unit(benchmark::kMicrosecond);

void BM_VfsListUri(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(daemon::vfs::list_uri("ostrawind://system_prompts"));
}
BENCHMARK(BM_VfsListUri)->Unit(benchmark::kMicrosecond);

// 100 files in each of `directories` directories, one commit.
void commit_files(const fs::path& dir, int directories) {
  fs::create_directories(dir);
  sct::git(dir, "init -q");
  for (int d = 0; d < directories; ++d) {
    const fs::path sub = dir / ("d" + std::to_string(d));
    fs::create_directories(sub);
    for (int f = 0; f < 100; ++f) std::ofstream(sub / ("f" + std::to_string(f) + ".txt")) << d << ' ' << f << '\n';
  }
  sct::git(dir, "add -A");
  sct::git(dir, "commit -q -m files");
}

// 10,000 files in 100 directories, one commit.
struct Repository {
  base::TempDir tmp;
  fs::path dir = tmp.path() / "repo";
  Repository() {
    commit_files(dir, 100);
    sct::git(dir, "status --porcelain");   // settle the index's stat data
  }
};

Repository& repository() {
  static Repository r;
  return r;
}

void set_dirty(bool dirty) {
  std::ofstream(repository().dir / "d0/f0.txt") << (dirty ? "changed\n" : "0 0\n");
}

void BM_CurrentSnapshot(benchmark::State& state) {
  set_dirty(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(daemon::source_control::current_snapshot(repository().dir));
  state.SetLabel(state.range(0) ? "dirty" : "clean");
}
BENCHMARK(BM_CurrentSnapshot)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitStatusAlone(benchmark::State& state) {
  set_dirty(state.range(0) != 0);
  const std::vector<std::string> args = {"status", "--porcelain=v1", "-z"};
  for (auto _ : state) {
    benchmark::DoNotOptimize(daemon::source_control::run_source_control_command(repository().dir, "git", args));
  }
  state.SetLabel(state.range(0) ? "dirty" : "clean");
}
BENCHMARK(BM_GitStatusAlone)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 20,000 files in 200 directories, one commit, then 150 of them modified and 500 loose branches.
struct StatusRepository {
  base::TempDir tmp;
  fs::path dir = tmp.path() / "repo";
  StatusRepository() {
    commit_files(dir, 200);
    for (int i = 0; i < 150; ++i) std::ofstream(dir / ("d" + std::to_string(i) + "/f0.txt")) << "changed\n";
    std::string refs;
    for (int i = 0; i < 500; ++i) refs += "create refs/heads/b" + std::to_string(i) + " HEAD\n";
    std::ofstream(tmp.path() / "refs.txt") << refs;
    sct::git(dir, "update-ref --stdin < " + sct::shell_quote((tmp.path() / "refs.txt").string()));
    sct::git(dir, "status --porcelain");   // settle the index's stat data
  }
};

StatusRepository& status_repository() {
  static StatusRepository r;
  return r;
}

void BM_RepositoryStatusSnapshot(benchmark::State& state) {
  const fs::path& dir = status_repository().dir;
  benchmark::DoNotOptimize(daemon::source_control::repository_status_snapshot(dir));   // warm
  std::size_t omitted = 0;
  for (auto _ : state) {
    auto snapshot = daemon::source_control::repository_status_snapshot(dir);
    omitted = snapshot ? snapshot->omitted_count : 0;
    benchmark::DoNotOptimize(snapshot);
  }
  state.SetLabel("20000 files, 150 changed, " + std::to_string(omitted) + " omitted");
}
BENCHMARK(BM_RepositoryStatusSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitMetadataFingerprint(benchmark::State& state) {
  const fs::path& dir = status_repository().dir;
  benchmark::DoNotOptimize(daemon::source_control::git_metadata_fingerprint(dir));   // warm
  for (auto _ : state) benchmark::DoNotOptimize(daemon::source_control::git_metadata_fingerprint(dir));
  state.SetLabel("500 loose references");
}
BENCHMARK(BM_GitMetadataFingerprint)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
