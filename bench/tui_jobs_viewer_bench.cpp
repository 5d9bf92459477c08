// The jobs viewer redraws on every animation tick while it is open: one frame at 200×60 with
// 2,000 jobs in the window (goal under 2 ms), the detail pane's 4 KiB output page wrapped
// the first time (goal under 0.5 ms) and drawn from its cache afterwards, and a sub-agent's
// 1,000-entry conversation drawn again with nothing changed (goal under 1 ms: its card keys,
// layouts and header are cached).
#include <benchmark/benchmark.h>

#include "cli/tui/jobs_viewer/render.hpp"
#include "cli/tui/state/floating_window.hpp"
#include "cli/tui/state/jobs_viewer_selection.hpp"

namespace {

namespace tk = ::ow::tui;
using namespace ow;
using namespace ow::cli::tui;

const base::Timestamp kNow{1'767'225'600, 0};

core::JobSnapshot job(std::size_t i) {
  core::JobSnapshot j;
  j.handle = "shell_exec:job-" + std::to_string(i);
  j.tool_name = "shell_exec";
  j.kind = core::KnownJobKind::Shell;
  j.status = i % 3 == 0 ? core::JobStatus{core::JobStatus::Running{}} : core::JobStatus{core::JobStatus::Completed{0}};
  j.created_at = j.updated_at = base::Timestamp{kNow.seconds - static_cast<std::int64_t>(i), 0};
  j.command_line = "for i in $(seq 1 2000); do echo line $i; sleep 0.01; done";
  return j;
}

std::string output_page() {
  std::string out;
  for (int i = 1; out.size() < 4096; ++i) out += "line " + std::to_string(i) + " of the job's standard output, wrapped\n";
  out.resize(4096);
  return out;
}

AppState viewer_with_window(std::size_t jobs) {
  AppState s = new_demo(rt::Instant{});
  core::JobsWindowResponseV1 window;
  window.total = jobs;
  for (std::size_t i = 0; i < jobs; ++i) {
    core::JobSnapshot j = job(i);
    window.rows.push_back(core::JobsTreeRowV1{core::JobSummaryV1::from_snapshot(j), 0, false, false});
    s.async_jobs.push_back(JobRow{std::move(j)});
  }
  s.open_floating_window(FloatingWindow::JobsViewer);
  s.jobs_viewer.window = std::move(window);
  s.jobs_viewer.selected_handle = s.async_jobs.front().job.handle;
  s.jobs_viewer.begin_detail_state(s.jobs_viewer.selected_handle, std::nullopt);
  const std::string page = output_page();
  s.jobs_viewer.output_page = core::JobOutputPage{s.jobs_viewer.selected_handle.value(), {}, 0, 4096, 9000, page};
  return s;
}

void BM_JobsViewerFrame2000Jobs(benchmark::State& st) {
  AppState s = viewer_with_window(2000);
  tk::Buffer buffer(tk::Rect{0, 0, 200, 60});
  const jobs_viewer::ViewerSettings settings;
  for (auto _ : st) {
    s.viewport.hit_map.clear();
    jobs_viewer::render_jobs_viewer(s, buffer.area(), buffer, s.theme, settings, kNow);
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_JobsViewerFrame2000Jobs)->Unit(benchmark::kMicrosecond);

// The pane with its cache dropped before each draw: the 4 KiB page is wrapped every time.
void BM_JobDetailOutputPageWrap(benchmark::State& st) {
  AppState s = viewer_with_window(1);
  const core::JobSnapshot j = s.async_jobs.front().job;
  tk::Buffer buffer(tk::Rect{0, 0, 120, 56});
  for (auto _ : st) {
    s.jobs_viewer.body_cache.reset();
    s.viewport.hit_map.clear();
    jobs_viewer::render_job_detail(s, j, std::nullopt, buffer.area(), buffer, s.theme, kNow);
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_JobDetailOutputPageWrap)->Unit(benchmark::kMicrosecond);

void BM_JobDetailOutputPageCached(benchmark::State& st) {
  AppState s = viewer_with_window(1);
  const core::JobSnapshot j = s.async_jobs.front().job;
  tk::Buffer buffer(tk::Rect{0, 0, 120, 56});
  jobs_viewer::render_job_detail(s, j, std::nullopt, buffer.area(), buffer, s.theme, kNow);
  for (auto _ : st) {
    s.viewport.hit_map.clear();
    jobs_viewer::render_job_detail(s, j, std::nullopt, buffer.area(), buffer, s.theme, kNow);
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_JobDetailOutputPageCached)->Unit(benchmark::kMicrosecond);

// A sub-agent selected with a conversation of 1,000 entries: prompts, answers, and read calls
// with their results, in turns.
AppState viewer_with_subagent() {
  AppState s = new_demo(rt::Instant{});
  core::JobSnapshot agent = job(0);
  agent.handle = "reader:scout";
  agent.tool_name = "subagent";
  agent.kind = core::KnownJobKind::Subagent;
  agent.subagent_activity = "[user] Read the notes.\n[tool_result] 1 | first note";
  s.async_jobs.push_back(JobRow{agent});
  s.open_floating_window(FloatingWindow::JobsViewer);
  s.jobs_viewer.selected_handle = agent.handle;
  s.jobs_viewer.begin_detail_state(s.jobs_viewer.selected_handle, std::nullopt);
  std::vector<ConversationEntry> entries;
  for (std::size_t turn = 0; entries.size() < 1000; ++turn) {
    const std::string n = std::to_string(turn);
    entries.emplace_back(entry::UserPrompt{"Read note " + n + " and say what it holds."});
    entries.emplace_back(entry::AssistantMessage{{core::ContentBlock{core::ContentBlock::Text{
        "Reading note " + n + " first, then the one after it.", std::nullopt}}}});
    entries.emplace_back(entry::ToolCall{"a" + n, "file_read", "{\"path\":\"note-" + n + ".txt\"}"});
    entries.emplace_back(entry::ToolCall{"b" + n, "file_read", "{\"path\":\"next-" + n + ".txt\"}"});
    entries.emplace_back(entry::ToolResult{"a" + n, "1 | note " + n, std::nullopt, std::nullopt, false, std::nullopt, true});
    entries.emplace_back(entry::ToolResult{"b" + n, "1 | next " + n, std::nullopt, std::nullopt, false, std::nullopt, true});
    entries.emplace_back(entry::AssistantMessage{{core::ContentBlock{core::ContentBlock::Text{
        "Note " + n + " holds its number; the next one holds the next.", std::nullopt}}}});
  }
  entries.resize(1000);
  s.subagent_views[agent.handle].store_page(std::move(entries));
  return s;
}

// The whole viewer at 200×60 on an animation tick: the list, the header and the conversation,
// after a first frame laid the conversation out.
void BM_SubagentConversationFrame1000Entries(benchmark::State& st) {
  AppState s = viewer_with_subagent();
  tk::Buffer buffer(tk::Rect{0, 0, 200, 60});
  const jobs_viewer::ViewerSettings settings;
  for (int i = 0; i < 3; ++i) {
    s.viewport.hit_map.clear();
    jobs_viewer::render_jobs_viewer(s, buffer.area(), buffer, s.theme, settings, kNow);
  }
  for (auto _ : st) {
    s.viewport.hit_map.clear();
    jobs_viewer::render_jobs_viewer(s, buffer.area(), buffer, s.theme, settings, kNow);
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_SubagentConversationFrame1000Entries)->Unit(benchmark::kMicrosecond);

}  // namespace
