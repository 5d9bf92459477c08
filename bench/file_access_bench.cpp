// Opening a file six components deep through the session file access, against a plain open of
// the same path: the price of the descent (one openat per component, no links followed).
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "daemon/allowed_paths/session_file_access.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ow::daemon::allowed_paths;

constexpr const char* kRelative = "a/b/c/d/e/file.txt";

class BenchTree {
 public:
  BenchTree() {
    std::string pattern = (fs::temp_directory_path() / "ow-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = fs::canonical(pattern);
    for (const fs::path& base : {project(), granted()}) {
      fs::create_directories((base / kRelative).parent_path());
      std::ofstream(base / kRelative) << "content\n";
    }
  }
  ~BenchTree() { fs::remove_all(root_); }
  fs::path project() const { return root_ / "project"; }
  fs::path granted() const { return root_ / "granted"; }

 private:
  fs::path root_;
};

// Times each call on its own so the median (p50) can be reported beside the mean.
void timed_loop(benchmark::State& state, const std::function<void()>& call) {
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    call();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
}

void BM_PlainOpen(benchmark::State& state) {
  BenchTree tree;
  const fs::path path = tree.project() / kRelative;
  timed_loop(state, [&] {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) state.SkipWithError("open failed");
    ::close(fd);
  });
}
BENCHMARK(BM_PlainOpen);

void BM_SessionOpenInsideProject(benchmark::State& state) {
  BenchTree tree;
  SessionFileAccess access(tree.project(), tree.project(), NoCallGrants{}, make_shared_allowed_paths(tree.project()),
                           std::make_shared<CwdExternalCache>());
  timed_loop(state, [&] {
    auto file = access.open_existing_file(kRelative);
    if (!file) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(file);
  });
}
BENCHMARK(BM_SessionOpenInsideProject);

// Outside the project: resolved, judged against the grant, then opened beneath the canonical
// parent after checking that parent again.
void BM_SessionOpenInGrant(benchmark::State& state) {
  BenchTree tree;
  SharedAllowedPaths allowed = make_shared_allowed_paths(tree.project());
  allowed->with([&](AllowedPaths& paths) {
    paths.add({AllowedPathKind::Directory, AllowedPathAccess::Read, tree.granted()});
  });
  SessionFileAccess access(tree.project(), tree.project(), NoCallGrants{}, allowed,
                           std::make_shared<CwdExternalCache>());
  const std::string path = (tree.granted() / kRelative).string();
  timed_loop(state, [&] {
    auto file = access.open_existing_file(path);
    if (!file) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(file);
  });
}
BENCHMARK(BM_SessionOpenInGrant);

}  // namespace
