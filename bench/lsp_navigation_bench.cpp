// `definition` on clangd in a small C project, cold and pooled. Cold: clangd is spawned,
// initialised, given the document, asked, and shut down (target: under 2 s). Pooled: the way the
// lsp tool asks a warm server, a lease from the pool and one document cycle (target: under 50 ms).
// The median of the repetitions is the figure.
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <fstream>

#include "base/test_temp_dir.hpp"
#include "lsp/client.hpp"
#include "lsp/pool/pool.hpp"

namespace {
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

struct Project {
  Project() {
    std::ofstream(dir.path() / "util.h") << "#pragma once\nstatic inline int add(int a, int b) { return a + b; }\n";
    std::ofstream(dir.path() / "main.c") << main_text;
    std::ofstream(dir.path() / "compile_commands.json")
        << "[{\"directory\":\"" << dir.path().string() << "\",\"file\":\"main.c\",\"command\":\"cc -c main.c\"}]";
    uri = ow::lsp::file_uri(dir.path() / "main.c");
    params["textDocument"] = json::object{{"uri", uri}};
    params["position"] = json::object{{"line", 1}, {"character", 24}};
  }
  ow::base::TempDir dir;
  const std::string main_text = "#include \"util.h\"\nint main(void) { return add(1, 2); }\n";
  std::string uri;
  json::object params;
};

void BM_PooledClangdDefinition(benchmark::State& state) {
  if (::access("/usr/bin/clangd", X_OK) != 0) {
    state.SkipWithError("clangd is not installed");
    return;
  }
  Project p;
  auto pool = ow::lsp::pool::LspPool::make({});
  ow::lsp::CatalogSelection selection;
  selection.id = "clangd";
  selection.command = "clangd";
  selection.language_id = "c";
  {
    // Warm: the server is running and has answered once.
    auto lease = pool->acquire(selection, p.dir.path(), "clangd", 60s);
    if (!lease) {
      state.SkipWithError(lease.error().display().c_str());
      return;
    }
    (void)(*lease)->client()->call_with_document({"definition", "textDocument/definition", p.params, 60s}, p.uri,
                                                 p.main_text, std::nullopt);
  }
  for (auto _ : state) {
    auto lease = pool->acquire(selection, p.dir.path(), "clangd", 60s);
    if (!lease) {
      state.SkipWithError(lease.error().display().c_str());
      break;
    }
    auto answer = (*lease)->client()->call_with_document({"definition", "textDocument/definition", p.params, 60s}, p.uri,
                                                         p.main_text, std::nullopt);
    if (!answer || !answer->response.result) {
      state.SkipWithError("no definition");
      break;
    }
  }
  pool->shutdown(std::chrono::steady_clock::now() + 5s);
}
BENCHMARK(BM_PooledClangdDefinition)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_ColdClangdDefinition(benchmark::State& state) {
  if (::access("/usr/bin/clangd", X_OK) != 0) {
    state.SkipWithError("clangd is not installed");
    return;
  }
  ow::base::TempDir dir;
  std::ofstream(dir.path() / "util.h") << "#pragma once\nstatic inline int add(int a, int b) { return a + b; }\n";
  const std::string main_text = "#include \"util.h\"\nint main(void) { return add(1, 2); }\n";
  std::ofstream(dir.path() / "main.c") << main_text;
  std::ofstream(dir.path() / "compile_commands.json")
      << "[{\"directory\":\"" << dir.path().string() << "\",\"file\":\"main.c\",\"command\":\"cc -c main.c\"}]";
  const std::string uri = ow::lsp::file_uri(dir.path() / "main.c");
  json::object params;
  params["textDocument"] = json::object{{"uri", uri}};
  params["position"] = json::object{{"line", 1}, {"character", 24}};
  for (auto _ : state) {
    ow::lsp::ClientSpawnSpec spec;
    spec.server_id = "clangd";
    spec.command = "clangd";
    spec.root = dir.path();
    spec.language_id = "c";
    auto client = ow::lsp::Client::spawn(std::move(spec));
    if (!client) {
      state.SkipWithError(client.error().display().c_str());
      return;
    }
    auto answer = (*client)->call_with_document({"definition", "textDocument/definition", params, 60s}, uri, main_text,
                                                std::nullopt);
    if (!answer || !answer->response.result) {
      state.SkipWithError("no definition");
      return;
    }
    (*client)->shutdown();
  }
}
BENCHMARK(BM_ColdClangdDefinition)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace
