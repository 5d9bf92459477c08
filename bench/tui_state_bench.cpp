// The interface state's card tables at conversation scale: pushes, one removal repair, the
// jobs reconciliation, and what one runtime-note card costs in memory.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "cli/tui/state/app_state.hpp"
#include "cli/tui/state/card_pushes.hpp"

namespace {

using namespace ow::cli::tui;

const ow::rt::Instant kNow{std::chrono::seconds(1000)};

void BM_TuiStatePush10kCards(benchmark::State& st) {
  for (auto _ : st) {
    st.PauseTiming();
    AppState s = new_demo(kNow);
    st.ResumeTiming();
    for (int i = 0; i < 10'000; ++i) push_runtime_note(s, NoteKind::notice, "runtime note " + std::to_string(i));
    benchmark::DoNotOptimize(s.cards.data());
  }
  st.SetItemsProcessed(st.iterations() * 10'000);
}
BENCHMARK(BM_TuiStatePush10kCards)->Unit(benchmark::kMillisecond);

// 10,000 cards, every hundredth a symlink warning, with position-keyed and id-keyed entries.
AppState removal_fixture() {
  AppState s = new_demo(kNow);
  for (int i = 0; i < 10'000; ++i) {
    if (i % 100 == 50) {
      push_client_card(s, entry::SymlinkWarning{"/link", "symlink"});
    } else {
      ow::base::Uuid id;
      id.bytes[0] = static_cast<std::uint8_t>(i);
      id.bytes[1] = static_cast<std::uint8_t>(i >> 8);
      push_local_message(s, entry::SystemEvent{NoteKind::notice, "note"}, {}, id);
    }
    if (i % 10 == 0) s.thinking_durations[static_cast<std::size_t>(i)] = {5};
  }
  return s;
}

void BM_TuiStateRemove100Of10kCards(benchmark::State& st) {
  const AppState fixture = removal_fixture();
  for (auto _ : st) {
    st.PauseTiming();
    AppState s = fixture;
    st.ResumeTiming();
    benchmark::DoNotOptimize(s.remove_symlink_warnings());
  }
}
BENCHMARK(BM_TuiStateRemove100Of10kCards)->Unit(benchmark::kMillisecond);

void BM_TuiStateReconcile10kJobs(benchmark::State& st) {
  std::vector<JobRow> rows(10'000);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].job.handle = "job-" + std::to_string(i);
    rows[i].job.status = ow::core::JobStatus{ow::core::JobStatus::Running{}};
  }
  AppState base = new_demo(kNow);
  base.replace_async_jobs(rows);
  for (std::size_t i = 0; i < rows.size(); i += 3) {
    base.apply_job_status(rows[i].job.handle, ow::core::JobStatus{ow::core::JobStatus::Completed{0, {}}}, {});
  }
  for (auto _ : st) {
    st.PauseTiming();
    AppState s = base;
    std::vector<JobRow> update = rows;
    st.ResumeTiming();
    s.reconcile_async_jobs(std::move(update));
    benchmark::DoNotOptimize(s.async_jobs.data());
  }
}
BENCHMARK(BM_TuiStateReconcile10kJobs)->Unit(benchmark::kMillisecond);

// Heap bytes in use per runtime-note card (23-byte texts, past the small-string buffer),
// with the fixed part of the four parallel lists.
void BM_TuiStateBytesPerNoteCard(benchmark::State& st) {
  for (auto _ : st) {
    AppState s = new_demo(kNow);
    const std::size_t before = mallinfo2().uordblks;
    for (int i = 0; i < 10'000; ++i) push_runtime_note(s, NoteKind::notice, "a runtime note of 24 b.");
    const std::size_t after = mallinfo2().uordblks;
    st.counters["bytes_per_card"] = static_cast<double>(after - before) / 10'000.0;
    st.counters["sizeof_entry"] = sizeof(ConversationEntry);
  }
}
BENCHMARK(BM_TuiStateBytesPerNoteCard)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
