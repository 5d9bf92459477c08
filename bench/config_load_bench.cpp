// Loading the effective configuration from disk, as every cold start does: a global YAML with
// every block of the document (catalog and custom providers, models, inheritance and groups,
// the terminal interface with its chords), and a project JSON5 on top.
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
config_command_substitution: false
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
active_session: {default_facet: plan}
agent_behavior: {shell: {command: bash, init_script: scripts/env.sh}}
permissions: {secret_words: [hunter2], secret_files: [.env, secrets/*.pem]}
notifications: {auto_drain_notifications: false}
default_permission_matcher: standard
autonomous_permission_matcher: {classifier_model: gw-small, classifier_rules: Never touch files outside the project.}
plugins: {notes: {enabled: true, shelf: [inbox, archive]}}
mcp_servers:
  tools: {transport: stdio, command: mcp-tools, args: [--fast], env: {TOOLS_TOKEN: "${OW_BENCH_GATEWAY_KEY}"}}
  docs: {transport: http, url: "https://mcp.example.test/docs", headers: {X-Api-Key: "${OW_BENCH_GATEWAY_KEY}"}}
  tracker:
    transport: http
    url: https://tracker.example.test/mcp
    auth: {type: oauth, scopes: [read], registration: {type: pre-registered, client_id: ow}}
daemon:
  spice_level: 2
  web: {https_proxy: "https://proxy.example.test:8443"}
  tls: {trust_store: certs/corp.pem}
  retry: {max_retries: 5}
  lsp: {servers: {rust: {command: rust-analyzer}, py: {command: pylsp, args: [--check]}}}
  system_reminders: {disabled: [context-pressure]}
  tool_flow: {mcp_tools_deny: ["mcp__tracker__*"]}
  discovery: {extra_skills_dirs: [/opt/skills]}
integrations:
  search: {providers: {brave: {enabled: true, key: "${OW_BENCH_GATEWAY_KEY}"}, exa: {key: "${OW_BENCH_GATEWAY_KEY}"}}}
  decisions: {active: judge, backends: {judge: {type: typesafe, key: "${OW_BENCH_GATEWAY_KEY}"}}}
facets: {review: {source: .ostrawind/facets/review.md}}
subagents: {critic: {source: "ostrawind://subagents/critic.md"}}
tui:
  theme: dark
  showAllThinkingBlocks: true
  sidebar: {side: left, width: 48}
  keyboard: {commands: {open-help: [F1, ctrl+/], submit-prompt: Enter, insert-newline: [shift+enter], copy-card: []}}
  editor: {command: nvim}
  history: {max-entries: 5000}
  terminal-bell: audible
  status-line: [{kind: model}, {kind: cwd}, {kind: context-usage}]
exec: {max_turn_wall_secs: 600}
data: {automatic_crash_reporting: false}
updates: {channel: stable}
telemetry: {protocol: http/protobuf, endpoint: "http://localhost:4318", headers: {Authorization: "${OW_BENCH_GATEWAY_KEY}"}}
plugin_trust:
  trusted_publishers:
    - {plugin_name: notes, issuer: "https://id.example.test", identity: dev@example.test}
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
  permissions: {secret_words: ['project-word']},
  mcp_servers: {lint: {transport: 'stdio', command: './bin/lint-mcp'}},
  daemon: {lsp: {servers: {ts: {command: 'typescript-language-server', args: ['--stdio']}}}},
  tui: {density: 'compact', editor: {command: './bin/editor'}},
  exec: {provider_stream_idle_timeout_secs: 120},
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
