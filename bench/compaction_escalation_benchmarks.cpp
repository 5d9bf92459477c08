// The summary request's history at each escalation level and the level search, over the same
// generated 5,000-entry session as the projection benchmarks (written into the build tree by
// ow_compaction_projection_bench's generator on its first run, or here).
//   BM_PrepareLevel/<level>: provider_history_for_compaction of the pruned history at window
//     200,000 (levels 2 and 3 with a budget the history passes, so truncation runs);
//   BM_LevelSearch/<window>: resolve_preflight_escalation_owned from level 0;
//   BM_TokensSaved: the provider-visible history's estimate before, the continuation prompt's
//     after (counters before_tokens, after_tokens).
// All report ms per call.
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "compaction_core/canonical.hpp"
#include "compaction_core/image_reattach.hpp"
#include "compaction_core/prune.hpp"
#include "compaction_core/tail.hpp"
#include "compaction_core/token_estimate.hpp"
#include "daemon/agent_loop/history/provider_history.hpp"
#include "daemon/compaction/orchestrator/history_prep.hpp"
#include "compaction_session.hpp"

namespace {

using namespace ow;
namespace fs = std::filesystem;

constexpr auto kVariant = config::ModelVariant::openai;

const std::vector<core::Message>& session() { return bench::compaction_session(); }

// What the compaction task hands the attempts: the visible window, pruned.
const std::vector<core::Message>& pruned() {
  static const std::vector<core::Message> out = [] {
    const std::vector<core::Message>& log = session();
    const std::size_t start = daemon::agent_loop::provider_history::provider_visibility_start(log);
    return compaction_core::prune(std::vector<core::Message>(log.begin() + static_cast<std::ptrdiff_t>(start), log.end()),
                                  512, 3072);
  }();
  return out;
}

void BM_PrepareLevel(benchmark::State& state) {
  const auto level = static_cast<std::uint32_t>(state.range(0));
  const std::vector<core::Message>& history = pruned();
  // A base that leaves a budget of a few thousand tokens, so levels 2 and 3 cut.
  const std::uint64_t base = 180000;
  for (auto _ : state)
    benchmark::DoNotOptimize(daemon::compaction::provider_history_for_compaction(history, level, 200000, 0, kVariant, base));
  state.counters["entries"] = static_cast<double>(history.size());
}
BENCHMARK(BM_PrepareLevel)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_LevelSearch(benchmark::State& state) {
  const auto window = static_cast<std::uint32_t>(state.range(0));
  const std::vector<core::Message>& history = pruned();
  std::uint32_t level = 0;
  for (auto _ : state) {
    daemon::compaction::PreflightEscalation found =
        daemon::compaction::resolve_preflight_escalation_owned(history, {}, 0, 400, window, 0, kVariant);
    if (auto* fitted = std::get_if<daemon::compaction::PreflightEscalation::Fitted>(&found.v)) level = fitted->level;
    benchmark::DoNotOptimize(found);
  }
  state.counters["fitted_level"] = level;
}
BENCHMARK(BM_LevelSearch)->Arg(16000)->Arg(200000)->Unit(benchmark::kMillisecond);

void BM_TokensSaved(benchmark::State& state) {
  const std::vector<core::Message>& log = session();
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  for (auto _ : state) {
    const std::vector<core::Message> visible =
        daemon::agent_loop::provider_history::filter_history_for_provider(log, base::now_utc()).messages;
    before = compaction_core::estimate_history_tokens(visible, kVariant);
    const compaction_core::ContinuationProjection projected = compaction_core::build_continuation_projection(log, 200000);
    const compaction_core::ImageReattachmentSelection images =
        compaction_core::select_image_reattachment(projected.projection.literal_messages);
    const std::string prompt = compaction_core::render_canonical_continuation_prompt_with_images(
        "The session read notes and tracked its steps.", projected.projection, core::ReattachmentState{}, images, "");
    after = compaction_core::estimate_tokens(prompt, kVariant);
  }
  state.counters["before_tokens"] = static_cast<double>(before);
  state.counters["after_tokens"] = static_cast<double>(after);
}
BENCHMARK(BM_TokensSaved)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
