// The continuation projection and the continuation prompt of a 5,000-entry session recorded
// from `ostrawind exec` by the compaction tests' generator (src/compaction_core/testdata), written
// into the build tree on the first run and read from there afterwards.
//   BM_ContinuationProjection/<window>: build_continuation_projection over the whole log;
//   BM_ContinuationPrompt: the image selection and the canonical prompt at window 200,000.
// Both report entries (the log's length) and µs per call.
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "compaction_core/canonical.hpp"
#include "compaction_core/image_reattach.hpp"
#include "compaction_core/tail.hpp"
#include "core/state/durable_state.hpp"
#include "compaction_session.hpp"

namespace {

using namespace ow;
namespace fs = std::filesystem;

const std::vector<core::Message>& session() { return bench::compaction_session(); }

void BM_ContinuationProjection(benchmark::State& state) {
  const std::vector<core::Message>& log = session();
  const auto window = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(compaction_core::build_continuation_projection(log, window));
  state.counters["entries"] = static_cast<double>(log.size());
}
BENCHMARK(BM_ContinuationProjection)->Arg(8000)->Arg(200000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

void BM_ContinuationPrompt(benchmark::State& state) {
  const std::vector<core::Message>& log = session();
  const compaction_core::ContinuationProjection projected = compaction_core::build_continuation_projection(log, 200000);
  core::DurableSessionState durable;
  for (const core::Message& m : log)
    if (const auto* update = std::get_if<core::Message::StateUpdate>(&m.value))
      core::apply_delta(durable, update->delta, update->emitted_at);
  core::ReattachmentState reattachment;
  reattachment.todos = durable.todo_snapshots();
  for (auto _ : state) {
    const compaction_core::ImageReattachmentSelection images =
        compaction_core::select_image_reattachment(projected.projection.literal_messages);
    benchmark::DoNotOptimize(compaction_core::render_canonical_continuation_prompt_with_images(
        "The session read notes and tracked its steps.", projected.projection, reattachment, images, ""));
  }
  state.counters["entries"] = static_cast<double>(log.size());
}
BENCHMARK(BM_ContinuationPrompt)->Unit(benchmark::kMicrosecond);

}  // namespace
