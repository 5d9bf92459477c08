// A plugin model query from the guest's call to its answer: a C guest forwards its input to
// ostrawind_plugin_model_query, the daemon's host operations build the one-shot request and the
// scripted test provider streams a short answer back.
#include <benchmark/benchmark.h>


#include "daemon/extension_host_ops/daemon_host_ops.hpp"
#include "extensions/plugin_extism.hpp"
#include "providers/test/test_provider.hpp"
#include "rt/runtime.hpp"
#include "extensions/test_guests.hpp"

namespace {

using namespace ow;

struct Fixture {
  rt::Runtime runtime{rt::RuntimeOptions{}};
  std::shared_ptr<const config::EffectiveConfig> config;
  std::shared_ptr<const daemon::extension_host_ops::HostProviderMap> providers;
  std::shared_ptr<daemon::extension_host_ops::DaemonHostOps> ops;
  std::unique_ptr<extensions::PluginInstance> instance;
  extensions::PluginCallContext context;

  Fixture() {
    auto effective = std::make_shared<config::EffectiveConfig>();
    effective->config.models.insert_or_assign("tiny", config::ModelConfig{.name = "tiny", .provider_name = "tiny-1",
                                                                          .provider = "scripted"});
    config = effective;
    config::TestProviderConfig scripted;
    scripted.default_.v = config::DefaultBehavior::Ignore{"the scripted answer"};
    auto provider = providers::TestProvider::make(scripted);
    if (!provider) throw std::runtime_error(provider.error().display());
    auto map = std::make_shared<daemon::extension_host_ops::HostProviderMap>();
    (*map)["scripted"] = *provider;
    providers = map;
    daemon::extension_host_ops::DaemonHostOpsParts parts;
    parts.session_id = "0k3a9z-amber";
    parts.config = [this] { return config; };
    parts.providers = [this] { return providers; };
    ops = std::make_shared<daemon::extension_host_ops::DaemonHostOps>(std::move(parts));
    extensions::PluginModuleSpec spec;
    spec.plugin_name = "bench";
    spec.approved = {core::Capability::model_access, core::Capability::emit_message};
    spec.host_ops = ops;
    auto made = extensions::testing::guest_instance("model_card_guest", std::move(spec));
    if (!made) throw std::runtime_error(made.error());
    instance = std::move(*made);
    context.cancellation = std::make_shared<extensions::PluginInvocationCancellation>();
    context.runtime = &runtime;
  }
};

void BM_PluginModelQueryScripted(benchmark::State& state) {
  static Fixture f;
  const std::string request = R"({"model":"tiny","prompt":"hello"})";
  for (auto _ : state) {
    f.context.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    auto out = f.instance->call("model_query", request, f.context);
    if (!out || out->find("the scripted answer") == std::string::npos) {
      state.SkipWithError(out ? out->c_str() : out.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PluginModelQueryScripted)->Unit(benchmark::kMicrosecond);

}  // namespace
