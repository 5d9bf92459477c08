// From didOpen to the first published diagnostics on clangd, in a small C project with one type
// error. Cold: a server just spawned and initialised (the spawn is not timed). Warm: a pooled
// server that has analysed the file before, through a lease and a new document cycle. Each
// repetition times one document cycle by hand; the median of the repetitions is the figure.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <fstream>
#include <thread>

#include "base/test_temp_dir.hpp"
#include "lsp/client.hpp"
#include "lsp/pool/pool.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Project {
  Project() {
    std::ofstream(dir.path() / "bad.c") << text;
    std::ofstream(dir.path() / "compile_commands.json")
        << "[{\"directory\":\"" << dir.path().string() << "\",\"file\":\"bad.c\",\"command\":\"cc -c bad.c\"}]";
    uri = ow::lsp::file_uri(dir.path() / "bad.c");
  }
  ow::base::TempDir dir;
  const std::string text = "struct S { int a; };\nint main(void) { struct S s = {1}; return s + 1; }\n";
  std::string uri;
};

// Seconds from didOpen to the first batch for the document, or a negative value on failure.
double first_diagnostics(ow::lsp::Client& client, const Project& p) {
  const auto started = Clock::now();
  auto cycle = client.open_document(p.uri, p.text, std::string("c"));
  if (!cycle) return -1;
  while ((*cycle)->diagnostics().empty()) {
    if (Clock::now() - started > 60s) return -1;
    std::this_thread::sleep_for(1ms);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (!(*cycle)->close()) return -1;
  return seconds;
}

bool have_clangd(benchmark::State& state) {
  if (::access("/usr/bin/clangd", X_OK) == 0) return true;
  state.SkipWithError("clangd is not installed");
  return false;
}

void BM_ColdClangdFirstDiagnostics(benchmark::State& state) {
  if (!have_clangd(state)) return;
  Project p;
  for (auto _ : state) {
    ow::lsp::ClientSpawnSpec spec;
    spec.server_id = "clangd";
    spec.command = "clangd";
    spec.root = p.dir.path();
    spec.language_id = "c";
    auto client = ow::lsp::Client::spawn(std::move(spec));
    if (!client) {
      state.SkipWithError(client.error().display().c_str());
      return;
    }
    const double seconds = first_diagnostics(**client, p);
    (*client)->shutdown();
    if (seconds < 0) {
      state.SkipWithError("no diagnostics");
      return;
    }
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_ColdClangdFirstDiagnostics)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_WarmClangdFirstDiagnostics(benchmark::State& state) {
  if (!have_clangd(state)) return;
  Project p;
  auto pool = ow::lsp::pool::LspPool::make({});
  ow::lsp::CatalogSelection selection;
  selection.id = "clangd";
  selection.command = "clangd";
  selection.language_id = "c";
  {
    auto lease = pool->acquire(selection, p.dir.path(), "clangd", 60s);
    if (!lease || first_diagnostics(*(*lease)->client(), p) < 0) {
      state.SkipWithError("clangd did not start or publish");
      return;
    }
  }
  for (auto _ : state) {
    auto lease = pool->acquire(selection, p.dir.path(), "clangd", 60s);
    if (!lease) {
      state.SkipWithError(lease.error().display().c_str());
      break;
    }
    const double seconds = first_diagnostics(*(*lease)->client(), p);
    if (seconds < 0) {
      state.SkipWithError("no diagnostics");
      break;
    }
    state.SetIterationTime(seconds);
  }
  pool->shutdown(Clock::now() + 5s);
}
BENCHMARK(BM_WarmClangdFirstDiagnostics)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace
