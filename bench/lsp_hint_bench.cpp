// The language-server hint decision for one read, as the daemon makes it after a file_read: a
// catalog of 30 custom servers for the file's kind (plus the built-ins, which the file's kind
// leaves out), each tested for its root marker on the file's directory chain in a real project
// and its launch command looked up on the real PATH. "missing" finds none of the 30 commands
// (every PATH directory is searched for each), "first_runs" finds the first.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "base/test_temp_dir.hpp"
#include "daemon/lsp_hint/lsp_hint.hpp"
#include "daemon/lsp_runtime/lsp_runtime.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ow;

constexpr int kServers = 30;

struct Project {
  base::TempDir tmp;
  fs::path root = tmp.path() / "project";
  fs::path file = root / "src" / "deep" / "a.zz";
  fs::path bin = tmp.path() / "bin";
  lsp::ServerOverrides overrides;
  std::string path;

  Project() {
    fs::create_directories(file.parent_path());
    fs::create_directories(bin);
    std::ofstream(root / "zz.toml") << "";
    std::ofstream(file) << "zz\n";
    for (int i = 0; i < kServers; ++i) {
      config::LspServerOverride o;
      o.command = "zz-ls-" + std::to_string(i);
      o.file_types = std::vector<std::string>{"zz"};
      o.root_markers = std::vector<std::string>{"zz.toml"};
      overrides.emplace("zz-" + std::to_string(100 + i), std::move(o));
    }
    const char* system = std::getenv("PATH");
    path = bin.string() + ":" + (system ? system : "/usr/bin:/bin");
  }
};

void decide(benchmark::State& state, bool first_runs) {
  Project project;
  if (first_runs) {
    std::ofstream(project.bin / "zz-ls-0") << "#!/bin/sh\n";
    fs::permissions(project.bin / "zz-ls-0", fs::perms::owner_all);
  }
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", project.path.c_str(), 1);
  const std::set<std::string, std::less<>> decided;
  for (auto _ : state) {
    const daemon::lsp_runtime::DaemonCatalogProbe probe;
    daemon::lsp_hint::LspHintQuery query;
    query.file = project.file;
    query.extension = "zz";
    query.overrides = &project.overrides;
    query.latched = [](std::string_view) { return false; };
    query.decided = &decided;
    query.applicable = [&](const lsp::CatalogSelection& s) {
      return lsp::candidate_root_resolves(s, project.root, project.file, probe);
    };
    query.resolves = [&](std::string_view command) { return probe.binary_resolves(command); };
    auto decisions = daemon::lsp_hint::lsp_hint_decisions(query);
    if (decisions.size() != kServers) state.SkipWithError("the catalog lost a server");
    benchmark::DoNotOptimize(decisions);
  }
  ::setenv("PATH", saved.c_str(), 1);
}

void BM_LspHintDecision_Missing(benchmark::State& state) { decide(state, false); }
void BM_LspHintDecision_FirstRuns(benchmark::State& state) { decide(state, true); }
BENCHMARK(BM_LspHintDecision_Missing)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LspHintDecision_FirstRuns)->Unit(benchmark::kMicrosecond);

}  // namespace
