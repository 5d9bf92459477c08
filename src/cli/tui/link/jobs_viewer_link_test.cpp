// The jobs answers on events built by hand and against a scripted daemon: the sidebar's
// summary, the viewer's windows, output pages, results, lookups and stops, each dropped once
// it no longer belongs to what is shown.
#include <gtest/gtest.h>

#include "base/record/api.hpp"
#include "base/record/define.hpp"
#include "cli/tui/link/jobs_viewer_requests.hpp"
#include "cli/tui/link/testing/link_testing.hpp"

namespace ow::cli::tui::jobs_viewer_link_test {
namespace {

using httpc::testing::FakeServer;
using httpc::testing::Recorded;
using httpc::testing::Script;
using testing::dead_url;
using testing::error_body;
using testing::json_answer;
using testing::Link;
namespace jv = jobs_viewer;
using E = TuiExternalEvent;

core::JobSnapshot job(std::string handle, core::KnownJobKind kind = core::KnownJobKind::Shell) {
  core::JobSnapshot j;
  j.handle = std::move(handle);
  j.tool_name = "shell_exec";
  j.kind = kind;
  j.status = core::JobStatus{core::JobStatus::Running{}};
  return j;
}

core::JobsWindowResponseV1 window_of(std::vector<core::JobSnapshot> jobs, std::uint64_t start, std::uint64_t total) {
  core::JobsWindowResponseV1 w;
  w.start = start;
  w.total = total;
  for (const auto& j : jobs) w.rows.push_back(core::JobsTreeRowV1{core::JobSummaryV1::from_snapshot(j), 0, false, false});
  w.snapshots = std::move(jobs);
  return w;
}

// The viewer open with its first window asked for (sequence 1).
void open_viewer(AppState& s) {
  s.open_floating_window(FloatingWindow::JobsViewer);
  s.jobs_viewer.window_sequence = 1;
  s.jobs_viewer.window_stale = false;
}

TEST(JobsSummary, StaleUnsupportedPartialAndComplete) {
  struct Row {
    const char* name;
    std::uint64_t generation;
    std::expected<core::JobsWindowResponseV1, std::string> result;
    bool filled, unsupported;
  };
  core::JobsWindowResponseV1 complete = window_of({job("a"), job("b"), job("c")}, 0, 3);
  core::JobsWindowResponseV1 partial = window_of({job("a"), job("b"), job("c")}, 0, 4);
  core::JobsWindowResponseV1 with_block = partial;
  with_block.active_sidebar = core::ActiveJobsSidebarV1{};
  const Row rows[] = {
      {"one behind the counter", 4, complete, false, false},
      {"a window reaching the end", 5, complete, true, false},
      {"a partial window without the block", 5, partial, false, false},
      {"a partial window with the block", 5, with_block, true, false},
      {"a daemon that cannot", 5,
       std::unexpected(std::string("unexpected response status 501: active jobs summary unavailable: daemon upgrade required")),
       false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Link link(dead_url());
    link.state.jobs_refresh_counter = 5;
    link.state.active_jobs_summary = core::JobsWindowResponseV1{};
    link.state.active_jobs_summary->total = 99;
    EXPECT_TRUE(link.handle(E::ActiveJobsSummaryLoaded{row.result, row.generation}).redraw);
    EXPECT_EQ(link.state.active_jobs_summary_unsupported, row.unsupported);
    if (row.generation != 5) {
      EXPECT_EQ(link.state.active_jobs_summary->total, 99u) << "dropped";
    } else {
      EXPECT_EQ(link.state.active_jobs_summary.has_value(), row.filled);
    }
  }
}

TEST(JobsWindowAnswer, AnAnswerThatNoLongerDescribesTheRequestIsDroppedWithoutARedraw) {
  struct Row {
    const char* name;
    std::function<void(JobsViewerMk2State&)> change;
  };
  const Row rows[] = {
      {"a newer request went out", [](JobsViewerMk2State& v) { ++v.window_sequence; }},
      {"one more search character typed", [](JobsViewerMk2State& v) { v.search_text = "x"; }},
      {"the filter flipped", [](JobsViewerMk2State& v) { v.active_only = true; }},
      {"a row folded", [](JobsViewerMk2State& v) { v.folded.insert("a"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Link link(dead_url());
    open_viewer(link.state);
    const core::JobsWindowRequestV1 sent = link.state.jobs_viewer.window_request;
    row.change(link.state.jobs_viewer);
    const ExternalEventOutcome outcome = link.handle(E::JobsWindowLoaded{sent, 1, window_of({job("a")}, 0, 1), false});
    EXPECT_EQ(outcome, ExternalEventOutcome{});
    EXPECT_FALSE(link.state.jobs_viewer.window);
  }
}

TEST(JobsWindowAnswer, TheSelectionIntentIsConsumedWithItsScroll) {
  struct Row {
    const char* name;
    SelectAfterLoad intent;
    std::size_t rows;
    std::uint16_t scroll;
    std::optional<std::string> selected;
  };
  const Row rows[] = {
      {"last row, 5 rows, 3 visible", SelectAfterLoad::last, 5, 2, "j4"},
      {"last row, 2 rows, 3 visible", SelectAfterLoad::last, 2, 0, "j1"},
      {"first row", SelectAfterLoad::first, 5, 0, "j0"},
      {"none keeps the scroll", SelectAfterLoad::none, 5, 7, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Link link(dead_url());
    link.with_runtime = false;
    open_viewer(link.state);
    JobsViewerMk2State& v = link.state.jobs_viewer;
    v.select_after_load = row.intent;
    v.list_viewport_rows = 3;
    v.list_scroll = 7;
    v.window_request.anchor = "old";
    std::vector<core::JobSnapshot> jobs;
    for (std::size_t i = 0; i < row.rows; ++i) jobs.push_back(job("j" + std::to_string(i)));
    EXPECT_TRUE(link.handle(E::JobsWindowLoaded{v.window_request, 1, window_of(jobs, 40, 200), false}).redraw);
    EXPECT_EQ(v.list_scroll, row.scroll);
    EXPECT_EQ(v.selected_handle, row.selected);
    EXPECT_EQ(v.select_after_load, SelectAfterLoad::none) << "one-shot";
    EXPECT_EQ(v.window_request.offset, 40u);
    EXPECT_FALSE(v.window_request.anchor);
    EXPECT_EQ(link.state.async_jobs.size(), row.rows);
  }
}

TEST(JobsWindowAnswer, TheShownJobStaysKnownAndAFailureKeepsTheOldWindow) {
  Link link(dead_url());
  link.with_runtime = false;
  open_viewer(link.state);
  link.state.async_jobs = {JobRow{job("shown")}};
  JobsViewerMk2State& v = link.state.jobs_viewer;
  v.selected_handle = "shown";
  link.handle(E::JobsWindowLoaded{v.window_request, 1, window_of({job("other")}, 0, 1), false});
  ASSERT_EQ(link.state.async_jobs.size(), 2u);
  EXPECT_EQ(link.state.async_jobs[1].job.handle, "shown");
  v.window_sequence = 2;
  EXPECT_TRUE(link.handle(E::JobsWindowLoaded{v.window_request, 2, std::unexpected(std::string("down")), false}).redraw);
  EXPECT_EQ(v.window->rows.size(), 1u) << "the previous window stays";
}

TEST(JobOutputAnswer, OnlyTheNewestRequestOfTheShownJobChannelAndRowIsTaken) {
  struct Row {
    const char* name;
    std::string handle;
    std::optional<std::uint32_t> sub;
    core::JobOutputChannel channel;
    std::uint64_t generation;
    bool taken;
  };
  const Row rows[] = {
      {"the newest request", "sh", std::nullopt, core::JobOutputChannel::Stdout, 3, true},
      {"an older request of the same job", "sh", std::nullopt, core::JobOutputChannel::Stdout, 2, false},
      {"after a switch to stderr", "sh", std::nullopt, core::JobOutputChannel::Stderr, 3, false},
      {"another job", "other", std::nullopt, core::JobOutputChannel::Stdout, 3, false},
      {"another row", "sh", 0, core::JobOutputChannel::Stdout, 3, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Link link(dead_url());
    JobsViewerMk2State& v = link.state.jobs_viewer;
    v.selected_handle = "sh";
    v.latest_output_request = JobOutputRequest{3, 0, core::JobOutputChannel::Stdout};
    v.in_flight_output_request = JobOutputRequest{2, 0, core::JobOutputChannel::Stdout};
    core::JobOutputPage page{row.handle, row.channel, 100, 4096, 300, "text"};
    const ExternalEventOutcome outcome =
        link.handle(E::JobOutputLoaded{row.handle, row.sub, row.channel, row.generation, page});
    EXPECT_EQ(outcome.redraw, row.taken);
    EXPECT_EQ(v.output_page.has_value(), row.taken);
    EXPECT_EQ(v.output_offset, row.taken ? 100u : 0u);
    EXPECT_FALSE(v.in_flight_output_request) << "an answer not older than the one in flight clears it";
  }
}

TEST(JobResultAnswer, AFailureShowsItsMessageAndReselectingShowsLoadingAgain) {
  FakeServer server([](const Recorded&) { return json_answer(409, error_body("job_running", "job still running")); });
  Link link(server.url(""));
  link.state.async_jobs = {JobRow{job("flow", core::KnownJobKind::ToolFlow)}};
  link.state.jobs_viewer.selected_handle = "flow";
  jv::request_selected_job_detail(link.state, link.tasks());
  link.handle_next("JobResultLoaded");
  ASSERT_TRUE(link.state.jobs_viewer.result_error);
  EXPECT_NE(link.state.jobs_viewer.result_error->find("job still running"), std::string::npos);
  jv::request_selected_job_detail(link.state, link.tasks());
  EXPECT_FALSE(link.state.jobs_viewer.result_error) << "loading again until the new answer";
  EXPECT_EQ(link.state.jobs_viewer.result_generation, 2u);
}

TEST(JobLookup, AMissingJobClearsTheSelectionAndNamesTheHandle) {
  FakeServer server([](const Recorded& r) {
    if (r.target.starts_with("/job/nope")) return json_answer(404, error_body("job_not_found", "no such job"));
    return json_answer(500, error_body("internal", "broken"));
  });
  Link link(server.url(""));
  jv::open_jobs_mk2_for_handle(link.state, "nope", link.tasks());
  EXPECT_EQ(link.state.floating_window, FloatingWindow::JobsViewer);
  EXPECT_EQ(link.state.jobs_viewer.selected_handle, "nope");
  link.handle_next("JobDetailLoaded");
  EXPECT_FALSE(link.state.jobs_viewer.selected_handle);
  EXPECT_FALSE(link.state.jobs_viewer.pending_lookup);
  ASSERT_TRUE(link.state.status_flash);
  EXPECT_EQ(link.state.status_flash->text, "Job nope not found");
  EXPECT_EQ(link.state.status_flash->level, FlashLevel::warning);
  // A second answer for the same handle finds no lookup waiting.
  link.state.status_flash.reset();
  link.handle(E::JobDetailLoaded{"nope", std::unexpected(std::string("x")), true});
  EXPECT_FALSE(link.state.status_flash);

  jv::open_jobs_mk2_for_handle(link.state, "other", link.tasks());
  link.handle_next("JobDetailLoaded");
  ASSERT_TRUE(link.state.status_flash);
  EXPECT_EQ(link.state.status_flash->text.rfind("Could not load job other: ", 0), 0u) << link.state.status_flash->text;
  EXPECT_EQ(link.state.jobs_viewer.selected_handle, "other") << "only a missing job clears the selection";
}

TEST(JobLookup, AFoundJobJoinsTheListAndItsDetailIsAsked) {
  FakeServer server([](const Recorded& r) {
    if (r.target == "/job/late") return json_answer(200, rl::to_json(job("late")));
    return json_answer(200, rl::to_json(core::JobOutputPage{"late", {}, 0, 4096, 2, "hi"}));
  });
  Link link(server.url(""));
  jv::open_jobs_mk2_for_handle(link.state, "late", link.tasks());
  link.handle_next("JobDetailLoaded");
  ASSERT_TRUE(jv::find_job(link.state, "late"));
  link.handle_next("JobOutputLoaded");
  ASSERT_TRUE(link.state.jobs_viewer.output_page);
  EXPECT_EQ(link.state.jobs_viewer.output_page->content, "hi");
}

TEST(JobCancel, TheFlashNamesTheJobOrTheFailure) {
  struct Row {
    std::optional<std::uint32_t> sub;
    std::optional<std::string> error;
    std::string flash;
    FlashLevel level;
  };
  const Row rows[] = {
      {std::nullopt, std::nullopt, "Killed job sh", FlashLevel::success},
      {0, std::nullopt, "Killed job sh:1", FlashLevel::success},
      {4294967295u, std::nullopt, "Killed job sh:4294967295", FlashLevel::success},
      {std::nullopt, "conflict: [job_not_running] done", "Kill failed: conflict: [job_not_running] done", FlashLevel::error},
  };
  for (const Row& row : rows) {
    Link link(dead_url());
    link.with_runtime = false;
    EXPECT_TRUE(link.handle(E::JobCancelled{"sh", row.sub, row.error}).redraw);
    ASSERT_TRUE(link.state.status_flash);
    EXPECT_EQ(link.state.status_flash->text, row.flash);
    EXPECT_EQ(link.state.status_flash->level, row.level);
  }
}

TEST(JobsViewerTick, TheWindowQueryCarriesTheSettingsAndAChangeStartsAgainAtZero) {
  std::vector<std::string> targets;
  std::mutex mutex;
  FakeServer server([&](const Recorded& r) {
    {
      std::lock_guard lock(mutex);
      targets.push_back(r.target);
    }
    return json_answer(200, rl::to_json(window_of({job("b"), job("a")}, 0, 2)));
  });
  Link link(server.url(""));
  link.state.open_floating_window(FloatingWindow::JobsViewer);
  JobsViewerMk2State& v = link.state.jobs_viewer;
  EXPECT_TRUE(jv::tick_selected_job_detail(link.state, link.tasks(), link.clock.now) || !v.window_stale);
  link.handle_next("JobsWindowLoaded");
  ASSERT_TRUE(v.window);
  // Folding in another order gives the same sorted list: nothing new is due.
  v.window_request.offset = 200;
  v.folded = {"b", "a"};
  jv::tick_selected_job_detail(link.state, link.tasks(), link.clock.now);
  link.handle_next("JobsWindowLoaded");
  v.search_text = "x y";
  v.window_request.offset = 200;
  jv::tick_selected_job_detail(link.state, link.tasks(), link.clock.now);
  link.handle_next("JobsWindowLoaded");
  jv::tick_selected_job_detail(link.state, link.tasks(), link.clock.now);
  EXPECT_TRUE(link.channel_empty()) << "nothing changed: no request";
  std::lock_guard lock(mutex);
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0], "/jobs/window?offset=0&limit=200&filter=all&include_snapshots=true");
  EXPECT_EQ(targets[1], "/jobs/window?offset=0&limit=200&filter=all&include_snapshots=true&folded=a&folded=b");
  EXPECT_EQ(targets[2],
            "/jobs/window?offset=0&limit=200&filter=all&include_snapshots=true&folded=a&folded=b&search=x%20y");
}

TEST(JobTypeahead, TheQueryIsFetchedOnceAndALateAnswerIsDropped) {
  FakeServer server([](const Recorded&) { return json_answer(200, rl::to_json(window_of({job("shell_exec:build-1")}, 0, 1))); });
  Link link(server.url(""));
  link.state.jobs_refresh_counter = 1;  // the first summary fetch is not this test's
  link.state.prompt_input.replace_with("/jobs ");
  link.state.recompute_prompt_typeahead();
  ASSERT_TRUE(link.state.typeahead_picker_state);
  link.handle(E::AnimationTick{link.clock.now});
  EXPECT_EQ(link.state.job_picker_key, "");
  link.handle_next("JobTypeaheadRowsLoaded");
  ASSERT_EQ(link.state.job_picker_rows.size(), 1u);
  ASSERT_TRUE(link.state.typeahead_picker_state) << "built again with the rows";
  link.handle(E::AnimationTick{link.clock.now});
  EXPECT_TRUE(link.channel_empty()) << "the same query is not fetched again";
  EXPECT_EQ(server.requests().size(), 1u);

  // An answer that comes after the typeahead closed leaves the rows alone.
  link.state.prompt_input.clear();
  link.state.recompute_prompt_typeahead();
  link.handle(E::JobTypeaheadRowsLoaded{"", window_of({job("a"), job("b")}, 0, 2)});
  EXPECT_EQ(link.state.job_picker_rows.size(), 1u);
}

}  // namespace
}  // namespace ow::cli::tui::jobs_viewer_link_test
