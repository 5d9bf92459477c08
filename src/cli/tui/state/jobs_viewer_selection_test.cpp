// Moving the jobs viewer's selection over the local tree and across the daemon's windows,
// folding, and what the copy key stages.
#include "cli/tui/state/jobs_viewer_selection.hpp"

#include <gtest/gtest.h>

namespace ow::cli::tui::jobs_viewer {
namespace {

core::JobSnapshot job(std::string handle, core::JobKind kind = core::KnownJobKind::Shell,
                      core::JobStatus status = core::JobStatus{core::JobStatus::Running{}}) {
  core::JobSnapshot j;
  j.handle = std::move(handle);
  j.tool_name = "shell_exec";
  j.kind = std::move(kind);
  j.status = std::move(status);
  return j;
}

AppState with_jobs(std::vector<core::JobSnapshot> jobs) {
  AppState s = new_demo(rt::Instant{});
  for (auto& j : jobs) s.async_jobs.push_back(JobRow{std::move(j)});
  return s;
}

// A window of `count` rows named job_{start}.., starting at `start` of `total`; the job list
// holds its jobs.
AppState windowed(std::uint64_t start, std::size_t count, std::uint64_t total) {
  std::vector<core::JobSnapshot> jobs;
  core::JobsWindowResponseV1 window;
  window.start = start;
  window.total = total;
  for (std::size_t i = 0; i < count; ++i) {
    jobs.push_back(job("job_" + std::to_string(start + i)));
    window.rows.push_back(core::JobsTreeRowV1{core::JobSummaryV1::from_snapshot(jobs.back()), 0, false, false});
  }
  AppState s = with_jobs(std::move(jobs));
  s.jobs_viewer.window = std::move(window);
  s.jobs_viewer.window_stale = false;
  return s;
}

TEST(JobsViewerSelection, MovingAcrossWindowsAsksForTheNextOrPreviousOne) {
  struct Row {
    const char* name;
    std::uint64_t start;
    std::size_t count;
    std::uint64_t total;
    std::string selected;
    int step;
    bool asks;
    std::uint64_t offset;
    SelectAfterLoad intent;
    std::string after;  // the selection when nothing is asked for
  };
  const Row rows[] = {
      {"Down on the last row, more below", 0, 200, 450, "job_199", +1, true, 200, SelectAfterLoad::first, ""},
      {"Down on the last row of the last window", 250, 200, 450, "job_449", +1, false, 0, SelectAfterLoad::none,
       "job_449"},
      {"Up on the first row of a window at 50", 50, 200, 450, "job_50", -1, true, 0, SelectAfterLoad::last, ""},
      {"Up on the first row of a window at 250", 250, 200, 450, "job_250", -1, true, 50, SelectAfterLoad::last, ""},
      {"Up on the first row of the first window", 0, 200, 450, "job_0", -1, false, 0, SelectAfterLoad::none, "job_0"},
      {"Down inside the window", 0, 200, 450, "job_5", +1, false, 0, SelectAfterLoad::none, "job_6"},
      {"Down with nothing selected", 0, 200, 450, "", +1, false, 0, SelectAfterLoad::none, "job_0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AppState s = windowed(row.start, row.count, row.total);
    if (!row.selected.empty()) s.jobs_viewer.selected_handle = row.selected;
    s.jobs_viewer.window_request.offset = row.start;
    select_adjacent_job(s, row.step);
    EXPECT_EQ(s.jobs_viewer.window_stale, row.asks);
    EXPECT_EQ(s.jobs_viewer.select_after_load, row.intent);
    if (row.asks) {
      EXPECT_EQ(s.jobs_viewer.window_request.offset, row.offset);
      EXPECT_EQ(s.jobs_viewer.selected_handle, row.selected) << "the selection waits for the window";
    } else {
      EXPECT_EQ(s.jobs_viewer.selected_handle, row.after);
    }
  }
}

TEST(JobsViewerSelection, MovingInAWindowKeepsTheRowInView) {
  AppState s = windowed(0, 50, 50);
  s.jobs_viewer.list_viewport_rows = 10;
  s.jobs_viewer.selected_handle = "job_9";
  select_adjacent_job(s, +1);
  EXPECT_EQ(s.jobs_viewer.selected_handle, "job_10");
  EXPECT_EQ(s.jobs_viewer.list_scroll, 1u);
  s.jobs_viewer.list_scroll = 20;
  select_adjacent_job(s, -1);
  EXPECT_EQ(s.jobs_viewer.list_scroll, 9u);
}

TEST(JobsViewerSelection, LocalTreeMovesStayInsideTheRows) {
  struct Row {
    const char* name;
    std::optional<std::string> selected;
    int step;
    std::optional<std::string> after;
  };
  // The local order is newest first; all three jobs are created at the same time, so by handle.
  const Row rows[] = {
      {"Down on the last row stays", "c", +1, "c"},
      {"no selection counts as the first row: Down", std::nullopt, +1, "b"},
      {"no selection counts as the first row: Up", std::nullopt, -1, "a"},
      {"a selection that is not listed counts as the first row", "gone", +1, "b"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AppState s = with_jobs({job("a"), job("b"), job("c")});
    s.jobs_viewer.selected_handle = row.selected;
    select_adjacent_job(s, row.step);
    EXPECT_EQ(s.jobs_viewer.selected_handle, row.after);
    EXPECT_TRUE(s.jobs_viewer.selection_changed);
  }
  AppState empty = with_jobs({});
  empty.jobs_viewer.selected_handle = "x";
  select_adjacent_job(empty, +1);
  EXPECT_FALSE(empty.jobs_viewer.selected_handle) << "no rows: the selection is cleared";
}

TEST(JobsViewerSelection, FoldingNeedsChildren) {
  core::JobSnapshot agent = job("agent", core::KnownJobKind::Subagent);
  core::JobSnapshot child = job("child");
  child.parent = core::ParentRef{core::ParentRef::Subagent{"agent"}};
  AppState s = with_jobs({agent, child, job("lone")});
  s.jobs_viewer.selected_handle = "lone";
  EXPECT_FALSE(toggle_selected_job_fold(s, false)) << "a row without children";
  s.jobs_viewer.selected_handle = "agent";
  EXPECT_TRUE(toggle_selected_job_fold(s, false));
  EXPECT_FALSE(toggle_selected_job_fold(s, false)) << "already folded";
  EXPECT_EQ(visible_tree_rows(s.async_jobs, false, "", s.jobs_viewer.folded).size(), 2u);
  EXPECT_TRUE(toggle_selected_job_fold(s, true));
  s.jobs_viewer.selected_sub = 0;
  EXPECT_FALSE(toggle_selected_job_fold(s, false)) << "a sub-row never folds";
}

TEST(JobsViewerSelection, TheCopyKeyStagesWhatTheFocusedSideShows) {
  core::JobSnapshot shell = job("sh");
  shell.output_channels = {core::JobOutputChannelSnapshot{core::JobOutputChannel::Stdout, true, 3, std::nullopt,
                                                          std::string("/s/out.log")}};
  core::JobSnapshot service = job("svc", core::KnownJobKind::Service);
  service.copy_url = "http://127.0.0.1:8000";
  core::JobSnapshot flow = job("flow", core::KnownJobKind::ToolFlow);
  struct Row {
    const char* name;
    std::string selected;
    bool detail;
    bool page;    // an output page is loaded for the shell job
    bool result;  // a result is loaded for the flow job
    std::optional<std::string> staged;
  };
  const Row rows[] = {
      {"list focused: the handle", "sh", false, true, false, "sh"},
      {"shell detail with a page: its output", "sh", true, true, false, "page text"},
      {"shell detail without a page: the first log path", "sh", true, false, false, "/s/out.log"},
      {"service detail: its URL", "svc", true, false, false, "http://127.0.0.1:8000"},
      {"tool flow detail with its result", "flow", true, false, true, "the document"},
      {"tool flow detail still loading", "flow", true, false, false, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AppState s = with_jobs({shell, service, flow});
    s.jobs_viewer.selected_handle = row.selected;
    s.jobs_viewer.begin_detail_state(row.selected, std::nullopt);
    s.jobs_viewer.detail_focused = row.detail;
    if (row.page) s.jobs_viewer.output_page = core::JobOutputPage{"sh", {}, 0, 4096, 9, "page text"};
    if (row.result) {
      s.jobs_viewer.result = core::JobResultResponse{"flow", {}, core::ToolResultContent::text("the document"), false};
    }
    stage_jobs_copy(s);
    EXPECT_EQ(s.staged_copy_jobs_text, row.staged);
  }
}

TEST(JobsViewerSelection, OpeningOnAHandleNeedsAKnownJob) {
  AppState s = with_jobs({job("a"), job("b")});
  EXPECT_FALSE(select_jobs_mk2_target(s, "nope", std::nullopt));
  EXPECT_EQ(s.floating_window, FloatingWindow::None);
  s.jobs_viewer.search_text = "x";
  EXPECT_TRUE(select_jobs_mk2_target(s, "b", std::nullopt));
  EXPECT_EQ(s.floating_window, FloatingWindow::JobsViewer);
  EXPECT_EQ(s.jobs_viewer.selected_handle, "b");
  EXPECT_TRUE(s.jobs_viewer.search_text.empty()) << "opening starts the view afresh";
  s.dismiss_floating_window();
  EXPECT_TRUE(select_initial_jobs_mk2_target(s));
  EXPECT_EQ(s.jobs_viewer.selected_handle, "b") << "the previous selection when it still exists";
}

}  // namespace
}  // namespace ow::cli::tui::jobs_viewer
