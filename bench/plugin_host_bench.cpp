// Plugin host functions over the daemon's host operations: one file read of a 4 KiB project
// file from the guest's call to its answer, and one empty shell command, both through a C
// guest that forwards its input to the host function.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "daemon/extension_host_ops/daemon_host_ops.hpp"
#include "extensions/plugin_extism.hpp"
#include "rt/runtime.hpp"
#include "extensions/test_guests.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ow;

struct Fixture {
  fs::path root;
  rt::Runtime runtime{rt::RuntimeOptions{}};
  std::shared_ptr<daemon::extension_host_ops::DaemonHostOps> ops;
  std::unique_ptr<extensions::PluginInstance> instance;
  extensions::PluginCallContext context;

  Fixture() {
    root = fs::temp_directory_path() / ("ow-plugin-host-bench-" + std::to_string(::getpid()));
    fs::create_directories(root);
    std::ofstream(root / "four_k.txt") << std::string(4095, 'a') << '\n';
    daemon::extension_host_ops::DaemonHostOpsParts parts;
    parts.project_root = root;
    parts.sessions_dir = root / ".sessions";
    parts.session_id = "bench";
    ops = std::make_shared<daemon::extension_host_ops::DaemonHostOps>(std::move(parts));
    extensions::PluginModuleSpec spec;
    spec.plugin_name = "bench";
    spec.approved = {core::Capability::read_files, core::Capability::write_files, core::Capability::network,
                     core::Capability::shell, core::Capability::session_state};
    spec.host_ops = ops;
    auto made = extensions::testing::guest_instance("host_guest", std::move(spec));
    if (!made) throw std::runtime_error(made.error());
    instance = std::move(*made);
    context.cancellation = std::make_shared<extensions::PluginInvocationCancellation>();
    context.runtime = &runtime;
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void run(benchmark::State& state, const char* function, const std::string& request, std::string_view expect) {
    for (auto _ : state) {
      context.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
      auto out = instance->call(function, request, context);
      if (!out || out->find(expect) == std::string::npos) {
        state.SkipWithError(out ? out->c_str() : out.error().c_str());
        return;
      }
      benchmark::DoNotOptimize(out);
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_PluginFileRead4KiB(benchmark::State& state) {
  fixture().run(state, "file_read", R"({"path":"four_k.txt"})", R"("ok":true)");
}
BENCHMARK(BM_PluginFileRead4KiB)->Unit(benchmark::kMicrosecond);

void BM_PluginShellEmptyCommand(benchmark::State& state) {
  fixture().run(state, "shell_exec", R"({"command":""})", R"("ok":true)");
}
BENCHMARK(BM_PluginShellEmptyCommand)->Unit(benchmark::kMillisecond);

}  // namespace
