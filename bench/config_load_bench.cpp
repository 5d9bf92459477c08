// Loading the effective configuration from disk, as every cold start does: a global YAML with
// catalog and custom providers, models, inheritance and groups, and a project JSON5 on top.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "config/loader/effective/load.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kGlobal = R"(# a typical user configuration
version: 1
providers:
  anthropic:
    kind: {type: catalog, name: anthropic}
    auth: {type: static_key, key: "${OW_BENCH_ANTHROPIC_KEY}"}
  openai:
    kind: {type: catalog, name: openai}
    auth: {type: static_key, key: "${OW_BENCH_OPENAI_KEY}"}
  openrouter:
    kind: {type: catalog, name: openrouter}
    auth: {type: static_key, key: "${OW_BENCH_OPENROUTER_KEY}"}
    enabled: false
  gateway:
    kind: {type: custom_anthropic_compatible}
    url: https://gateway.example.test
    auth: {type: static_key, key: "${OW_BENCH_GATEWAY_KEY}"}
    headers: {X-Team: core, X-Cost-Center: "4711"}
  local:
    kind: {type: custom_open_ai_compatible}
    url: http://127.0.0.1:11434/v1
    auth: {type: no_auth}
  scripted:
    kind: {type: custom_open_ai_compatible}
    protocol: test
    url: http://127.0.0.1:9
    test:
      rules:
        - matcher: {substring: list the files}
          response: {tool_use: {calls: [{id: call_1, name: glob, input: {pattern: "*"}}]}}
          count: 1
        - matcher: {regex: "^hello( world)?"}
          response: {text: hi there}
      default: error
models:
  gw-large: {provider: gateway, provider_name: claude-large, class: full, context_window: 200000, max_tokens: 16000}
  gw-small: {provider: gateway, provider_name: claude-small, class: mini, context_window: 200000, max_tokens: 8000}
  gw-tight: {inherits: gw-large, max_tokens: 4000, compaction_threshold: 0.7}
  qwen-local: {provider: local, provider_name: "qwen3:32b", class: full, context_window: 32768}
  llama-local: {provider: local, provider_name: "llama3.3:70b", class: mini, context_window: 131072}
  tiny: {provider: scripted, provider_name: tiny-1, class: full, context_window: 100000}
  tiny-mini: {provider: scripted, provider_name: tiny-m, class: mini, context_window: 50000}
modelgroups:
  ostrawind:default_model_full: gw-large
  ostrawind:default_model_mini: gw-small
  fast: [gw-small, llama-local]
  careful: [gw-large, gw-tight]
  offline: [qwen-local, llama-local]
)";

constexpr const char* kProject = R"(// a project's own layer
{
  providers: {
    scripted: {prompt_cache_key: false},
    staging: {
      kind: {type: 'custom_open_ai_compatible'},
      url: 'http://127.0.0.1:8080/v1',
      auth: {type: 'no_auth'},
    },
  },
  modelgroups: {
    fast: ['tiny-mini'],
    project: ['tiny', 'qwen-local'],
  },
}
)";

class Files {
 public:
  Files() : root_(fs::temp_directory_path() / ("ow-config-bench-" + std::to_string(::getpid()))) {
    fs::create_directories(root_ / "global");
    fs::create_directories(root_ / "project/.ostrawind");
    std::ofstream(global()) << kGlobal;
    std::ofstream(project()) << kProject;
  }
  ~Files() { fs::remove_all(root_); }
  fs::path global() const { return root_ / "global/config.yaml"; }
  fs::path project() const { return root_ / "project/.ostrawind/config.json5"; }

 private:
  fs::path root_;
};

void BM_LoadTwoLayerConfiguration(benchmark::State& state) {
  const Files files;
  ow::config::MapEnvironment env;
  for (const char* key : {"OW_BENCH_ANTHROPIC_KEY", "OW_BENCH_OPENAI_KEY", "OW_BENCH_OPENROUTER_KEY", "OW_BENCH_GATEWAY_KEY"})
    env.set(key, "bench-key");
  ow::config::RealCommandTiming timing;
  const ow::config::LoadEffects effects{&env, &timing};
  for (auto _ : state) {
    auto loaded = ow::config::load_effective_from_explicit_files(files.global(), files.project(), effects);
    if (!loaded) {
      state.SkipWithError(loaded.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_LoadTwoLayerConfiguration)->Unit(benchmark::kMicrosecond);

}  // namespace
