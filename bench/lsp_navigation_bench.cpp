// One cold `definition` the way the lsp tool makes it: clangd is spawned in a small C project,
// initialised, given the document, asked, and shut down. The median of the repetitions is the
// figure (target: under 2 s).
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <fstream>

#include "base/test_temp_dir.hpp"
#include "lsp/client.hpp"

namespace {
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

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
