// The model step of a reload's staging (the active model looked up again, admitted, its binding
// replayed from the history, the tool-exposure comparison) over a 5,000-entry history, with an
// unchanged configuration and with the active model removed (the fallback path). No native
// context, so no conversion runs.
#include <benchmark/benchmark.h>

#include <vector>

#include "daemon/routes/reload/active_model.hpp"
#include "daemon/routes/testing/route_harness_testing.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::routes::config_reload {
namespace {

constexpr int kEntries = 5000;

config::ModelConfig model(const std::string& name) {
  config::ModelConfig m;
  m.name = name;
  m.provider = "fake";
  m.provider_name = name + "-1";
  return m;
}

config::EffectiveConfig config_with(std::vector<std::string> names, std::string default_model) {
  config::EffectiveConfig c;
  config::ProviderConfig fake;
  fake.name = "fake";
  fake.url = "http://127.0.0.1:9/v1";
  c.config.providers.push_back(fake);
  for (const std::string& name : names) c.config.models.insert_or_assign(name, model(name));
  c.config.default_model = std::move(default_model);
  return c;
}

std::vector<core::Message> history() {
  std::vector<core::Message> out;
  out.reserve(kEntries);
  for (int n = 0; n < kEntries; ++n) {
    if (n % 2 == 0) {
      core::Message::User user;
      user.content = "question " + std::to_string(n) + ": what does the parser do with an empty line?";
      out.push_back(core::Message{std::move(user)});
    } else {
      out.push_back(core::Message{core::Message::Assistant{
          {core::ContentBlock{core::ContentBlock::Text{"It skips it and keeps the line count; see parse.cpp " +
                                                           std::to_string(n) + ".",
                                                       std::nullopt}}},
          {},
          {}}});
    }
  }
  return out;
}

void stage(benchmark::State& st, const config::EffectiveConfig& next) {
  testing::RouteHarness h;
  h.state()->models.config.store(std::make_shared<const config::EffectiveConfig>(config_with({"a", "b"}, "a")));
  h.state()->models.active_model.set(core::ResolvedSelectionV1{"a", std::nullopt, {}, std::nullopt});
  h.state()->session.session_history.messages->with([](history::HistoryLog& log) { log = history(); });
  for (auto _ : st) {
    ReloadStagedState staged;
    staged.effective_config = next;
    staged.provider_map = state::ProviderMap{};
    const ActiveModelSnapshot snapshot = snapshot_active_model(*h.state());
    stage_active_model(staged, *h.state(), snapshot, false);
    benchmark::DoNotOptimize(staged.model_selection);
    // What a fallback armed is not left to pile up across iterations.
    st.PauseTiming();
    (void)h.state()->session.exposure_ledger.claim_exposure_discontinuities(
        h.state()->session.exposure_ledger.snapshot_exposure_discontinuities());
    st.ResumeTiming();
  }
  st.counters["history_entries"] = kEntries;
}

void BM_StageActiveModelUnchanged(benchmark::State& st) { stage(st, config_with({"a", "b"}, "a")); }
void BM_StageActiveModelFallback(benchmark::State& st) { stage(st, config_with({"b"}, "b")); }

BENCHMARK(BM_StageActiveModelUnchanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StageActiveModelFallback)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ow::daemon::routes::config_reload
