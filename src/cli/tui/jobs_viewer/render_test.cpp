// Drawing the jobs viewer: the layouts by width, the footer by what is selected, the list's
// rows and search line, the detail pane's texts and scrolling, the sub-agent header and the
// stop confirmation.
#include "cli/tui/jobs_viewer/render.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "cli/tui/state/jobs_viewer_selection.hpp"
#include "tui_kit/testing/buffer_text.hpp"

namespace ow::cli::tui::jobs_viewer {
namespace {

namespace tk = ::ow::tui;

const base::Timestamp kNow{1'767'225'600, 0};  // 2026-01-01 00:00:00 UTC
const std::filesystem::path kSnapshots = std::filesystem::path(OW_SOURCE_DIR) / "src/cli/tui/jobs_viewer/testdata";

core::JobSnapshot job(std::string handle, core::JobKind kind = core::KnownJobKind::Shell,
                      core::JobStatus status = core::JobStatus{core::JobStatus::Running{}}) {
  core::JobSnapshot j;
  j.handle = std::move(handle);
  j.tool_name = "shell_exec";
  j.kind = std::move(kind);
  j.status = std::move(status);
  j.created_at = j.updated_at = base::Timestamp{kNow.seconds - 100, 0};
  return j;
}

AppState viewer(std::vector<core::JobSnapshot> jobs, std::optional<std::string> selected = std::nullopt) {
  AppState s = new_demo(rt::Instant{});
  for (auto& j : jobs) s.async_jobs.push_back(JobRow{std::move(j)});
  s.open_floating_window(FloatingWindow::JobsViewer);
  s.jobs_viewer.selected_handle = std::move(selected);
  s.jobs_viewer.begin_detail_state(s.jobs_viewer.selected_handle, std::nullopt);
  return s;
}

std::string row_text(const tk::Buffer& b, std::uint16_t y) {
  std::string out;
  for (std::uint16_t x = b.area().x; x < b.area().right(); ++x) out += b.at(x, y).symbol.view();
  return out;
}

std::string screen(const tk::Buffer& b) {
  std::string out;
  for (std::uint16_t y = 0; y < b.area().height; ++y) out += row_text(b, y) + "\n";
  return out;
}

tk::Buffer draw(AppState& s, std::uint16_t width, std::uint16_t height) {
  tk::Buffer buffer(tk::Rect{0, 0, width, height});
  render_jobs_viewer(s, buffer.area(), buffer, s.theme, ViewerSettings{}, kNow);
  return buffer;
}

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

std::string line_text(const tk::Line& line) {
  std::string out;
  for (const tk::Span& span : line.spans) out += span.content;
  return out;
}

TEST(JobsViewerRow, MarkerTreePrefixAndLabel) {
  core::JobSnapshot root = job("scout", core::KnownJobKind::Subagent);
  root.current_tool = core::JobSnapshotCurrentTool{"grep", std::nullopt, {}};
  core::JobSnapshot idle_agent = job("idle", core::KnownJobKind::Subagent);
  core::JobSnapshot done_agent = job("done", core::KnownJobKind::Subagent, core::JobStatus{core::JobStatus::Completed{0}});
  done_agent.current_tool = core::JobSnapshotCurrentTool{"grep", std::nullopt, {}};
  core::JobSnapshot shell = job("sh_1");
  shell.current_tool = core::JobSnapshotCurrentTool{"grep", std::nullopt, {}};
  const std::vector<JobsViewerRowEntry> entries{
      {&root, 0, false}, {&idle_agent, 1, false}, {&done_agent, 2, true}, {&shell, 3, true}, {&shell, 1, true}};
  const AppState s = new_demo(rt::Instant{});
  struct Row {
    std::size_t index;
    std::size_t selected;
    bool active;
    std::string lead;   // the marker and the tree prefix, before the status glyph
    std::string label;  // the last span
  };
  const std::vector<Row> rows{
      {0, 0, true, "> ", "scout · grep"},  // a running sub-agent in a tool
      {0, 0, false, "  ", "scout · grep"},  // the same index without an active selection
      {1, 0, true, "  ├ ", "idle"},        // running but in no tool: the name alone
      {2, 2, true, ">   └ ", "done"},      // finished: the tool is not shown
      {3, 0, true, "      └ ", "sh_1"},    // depth 3, last child: four spaces and the corner
      {4, 0, true, "  └ ", "sh_1"},        // a shell in a tool keeps its name alone
  };
  for (const Row& row : rows) {
    const JobsViewerRowInput input{entries, row.selected, row.active, 60, &s.theme, 0, false};
    const std::optional<tk::Line> line = jobs_viewer_row(row.index, input);
    ASSERT_TRUE(line) << row.index;
    const std::string text = line_text(*line);
    EXPECT_TRUE(text.starts_with(row.lead)) << row.index << ": '" << text << "'";
    EXPECT_EQ(line->spans.back().content, row.label) << row.index;
  }
  const JobsViewerRowInput input{entries, 0, true, 60, &s.theme, 0, false};
  EXPECT_FALSE(jobs_viewer_row(entries.size(), input));
  EXPECT_FALSE(jobs_viewer_row(0, JobsViewerRowInput{{}, 0, true, 60, &s.theme, 0, false}));
}

TEST(JobsViewerRender, ListWidthFollowsTheInnerWidthAndTheDeepestRow) {
  struct Row {
    std::uint16_t inner;
    std::uint64_t depth;
    std::uint16_t width;
  };
  const Row rows[] = {{120, 0, 42}, {50, 0, 24}, {30, 0, 20}, {120, 3, 48}, {200, 40000, 174}, {10, 0, 20}};
  for (const Row& r : rows) EXPECT_EQ(list_pane_width(r.inner, r.depth), r.width) << r.inner << " " << r.depth;
}

TEST(JobsViewerRender, BelowTheThresholdTheTabbedFormAtItTwoPanes) {
  struct Row {
    std::uint16_t width;
    bool narrow;
  };
  for (const Row& r : {Row{81, true}, Row{82, false}}) {
    AppState s = viewer({job("sh")}, "sh");
    const tk::Buffer b = draw(s, r.width, 20);
    EXPECT_EQ(s.jobs_viewer.narrow, r.narrow) << r.width;
    EXPECT_EQ(has(row_text(b, 1), " Tree │ Detail "), r.narrow) << screen(b);
    EXPECT_EQ(has(screen(b), "Jobs *"), !r.narrow) << screen(b);
  }
}

TEST(JobsViewerRender, TheFooterNamesWhatTheSelectionAllows) {
  core::JobSnapshot stopped_service = job("svc", core::KnownJobKind::Service);
  stopped_service.service_state = core::ServiceState{core::ServiceState::Stopped{}};
  struct Row {
    const char* name;
    std::optional<std::string> selected;
    std::vector<std::string> present, absent;
  };
  const Row rows[] = {
      {"nothing selected", std::nullopt, {"Close", "Fold", "Search", "Copy"}, {"Stop", "Channel"}},
      {"a running shell job", "sh", {"Close", "[C] Stop", "Channel", "Page", "Copy"}, {"Search"}},
      {"a queued job", "queued", {"Close", "Search"}, {"[C]"}},
      {"a running service that is stopped", "svc", {"[C] Close"}, {"Stop"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    AppState s = viewer({job("sh"), job("queued", core::KnownJobKind::ToolFlow, core::JobStatus{core::JobStatus::Queued{}}),
                         stopped_service},
                        r.selected);
    const tk::Buffer b = draw(s, 150, 30);
    const std::string footer = row_text(b, 29);
    for (const auto& p : r.present) EXPECT_TRUE(has(footer, p)) << p << "\n" << footer;
    for (const auto& a : r.absent) EXPECT_FALSE(has(footer, a)) << a << "\n" << footer;
  }
}

TEST(JobsViewerRender, NothingSelectedShowsTheSessionOverview) {
  AppState s = viewer({job("a"), job("b", core::KnownJobKind::Shell, core::JobStatus{core::JobStatus::Cancelled{}})});
  const std::string text = screen(draw(s, 120, 20));
  for (const char* line : {"Session overview", "jobs: 2", "live: 1", "terminal: 1", "Select a job for details"}) {
    EXPECT_TRUE(has(text, line)) << line << "\n" << text;
  }
}

TEST(JobsViewerRender, TheSearchLineScrollsAwayWithTheRows) {
  std::vector<core::JobSnapshot> jobs;
  for (int i = 0; i < 30; ++i) jobs.push_back(job("job_" + std::to_string(100 + i)));
  AppState s = viewer(jobs);
  s.jobs_viewer.search_active = true;
  EXPECT_TRUE(has(screen(draw(s, 120, 20)), "search: "));
  EXPECT_EQ(s.jobs_viewer.list_viewport_rows, 15u) << "the search line takes one of the rows";
  s.jobs_viewer.list_scroll = 1;
  EXPECT_FALSE(has(screen(draw(s, 120, 20)), "search: "));
}

TEST(JobsViewerRender, WindowRowsWhoseJobIsNotKnownAreLeftOut) {
  AppState s = viewer({job("known")});
  core::JobsWindowResponseV1 w;
  w.total = 2;
  w.rows = {core::JobsTreeRowV1{core::JobSummaryV1::from_snapshot(job("unknown")), 0, false, false},
            core::JobsTreeRowV1{core::JobSummaryV1::from_snapshot(job("known")), 0, false, false}};
  s.jobs_viewer.window = w;
  const std::string text = screen(draw(s, 120, 20));
  EXPECT_TRUE(has(text, "known"));
  EXPECT_FALSE(has(text, "unknown"));
}

TEST(JobsViewerRender, TheStopConfirmationCountsLiveChildShells) {
  struct Row {
    int children;
    std::string line;
  };
  for (const Row& r : {Row{1, "1 child shell job will also be stopped"}, Row{2, "2 child shell jobs will also be stopped"}}) {
    std::vector<core::JobSnapshot> jobs{job("agent", core::KnownJobKind::Subagent)};
    for (int i = 0; i < r.children; ++i) {
      core::JobSnapshot child = job("child_" + std::to_string(i));
      child.parent = core::ParentRef{core::ParentRef::Subagent{"agent"}};
      jobs.push_back(child);
    }
    core::JobSnapshot finished = job("child_done", core::KnownJobKind::Shell, core::JobStatus{core::JobStatus::Completed{0}});
    finished.parent = core::ParentRef{core::ParentRef::Subagent{"agent"}};
    jobs.push_back(finished);
    AppState s = viewer(jobs, "agent");
    s.jobs_viewer.stop_target = "agent";
    const std::string text = screen(draw(s, 120, 30));
    EXPECT_TRUE(has(text, "Confirm stop")) << text;
    EXPECT_TRUE(has(text, "Stop job agent?")) << text;
    EXPECT_TRUE(has(text, r.line)) << text;
  }
}

// The body of the detail pane for one job and viewer state, as text.
std::string detail_text(const core::JobSnapshot& j, const std::function<void(JobsViewerMk2State&)>& setup,
                        std::optional<std::uint32_t> sub = std::nullopt, std::uint16_t height = 40) {
  AppState s = viewer({j}, j.handle);
  s.jobs_viewer.begin_detail_state(j.handle, sub);
  setup(s.jobs_viewer);
  tk::Buffer b(tk::Rect{0, 0, 80, height});
  render_job_detail(s, j, sub, b.area(), b, s.theme, kNow);
  return screen(b);
}

TEST(JobDetail, TheOutputPaneByWhatIsLoaded) {
  core::JobSnapshot sh = job("sh");
  sh.output_channels = {core::JobOutputChannelSnapshot{core::JobOutputChannel::Stdout, true, 9, {}, std::string("/s/o.log")},
                        core::JobOutputChannelSnapshot{core::JobOutputChannel::Stderr, true, 0, {}, std::string("/s/e.log")}};
  const auto page = [](std::uint64_t offset, std::string content, std::uint64_t total) {
    return core::JobOutputPage{"sh", core::JobOutputChannel::Stdout, offset, 4096, total, std::move(content)};
  };
  struct Row {
    const char* name;
    std::function<void(JobsViewerMk2State&)> setup;
    std::vector<std::string> present, absent;
  };
  const Row rows[] = {
      {"loading", [](JobsViewerMk2State&) {}, {"stdout @ 0", "output loading..."}, {"log:"}},
      {"a failed request",
       [](JobsViewerMk2State& v) { v.output_error = "conflict: [output_unavailable] logs were removed"; },
       {"output unavailable: conflict: [output_unavailable] logs were removed"}, {}},
      {"paged away from the tail",
       [&](JobsViewerMk2State& v) {
         v.paged = true;
         v.output_offset = 4096;
         v.output_page = page(4096, std::string(1023, 'x') + "\n", 9000);
       },
       {"stdout @ 4096", "stdout: bytes 4096-5120 of 9000", "-- new output below (End to resume) --",
        "log: /s/o.log, /s/e.log"},
       {}},
      {"following",
       [&](JobsViewerMk2State& v) {
         v.following = true;
         v.paged = false;
         v.output_page = page(4096, std::string(1024, 'x'), 9000);
       },
       {"stdout: bytes 4096-5120 of 9000"}, {"new output below"}},
      {"an empty page", [&](JobsViewerMk2State& v) { v.output_page = page(0, "", 0); }, {"(empty)"}, {}},
      {"stderr", [](JobsViewerMk2State& v) { v.output_channel = core::JobOutputChannel::Stderr; }, {"stderr @ 0"}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string text = detail_text(sh, r.setup);
    for (const auto& p : r.present) EXPECT_TRUE(has(text, p)) << p << "\n" << text;
    for (const auto& a : r.absent) EXPECT_FALSE(has(text, a)) << a << "\n" << text;
  }
  EXPECT_TRUE(has(detail_text(sh, [](JobsViewerMk2State&) {}, 0), "stdout/stderr not applicable for this job"));
}

TEST(JobDetail, ARetainedResultOrWhyThereIsNone) {
  const core::JobSnapshot flow = job("flow", core::KnownJobKind::ToolFlow);
  struct Row {
    const char* name;
    std::function<void(JobsViewerMk2State&)> setup;
    std::string line;
  };
  const Row rows[] = {
      {"loading", [](JobsViewerMk2State&) {}, "retained result loading..."},
      {"failed", [](JobsViewerMk2State& v) { v.result_error = "job still running"; },
       "retained result unavailable: job still running"},
      {"complete",
       [](JobsViewerMk2State& v) {
         v.result = core::JobResultResponse{"flow", {}, core::ToolResultContent::text("line one\nline two"), false};
       },
       "retained result: complete"},
      {"an error", [](JobsViewerMk2State& v) { v.result = core::JobResultResponse{"flow", {}, {}, true}; },
       "retained result: error"},
  };
  for (const Row& r : rows) EXPECT_TRUE(has(detail_text(flow, r.setup), r.line)) << r.name;
  const std::string doc = detail_text(flow, rows[2].setup);
  EXPECT_TRUE(has(doc, "line one") && has(doc, "line two")) << doc;
  EXPECT_TRUE(has(detail_text(job("agent", core::JobKind::unrecognized("later")), [](JobsViewerMk2State&) {}),
                  "stdout/stderr not applicable for this job"));
}

TEST(JobDetail, HeaderLines) {
  core::JobSnapshot j = job("sh");
  j.command_line = "make\nmake test\nmake install";
  j.model = "gpt-5(high)";
  j.reasoning_effort = core::ReasoningEffort::from_wire("high");
  j.started_at = base::Timestamp{kNow.seconds - 42, 500'000'000};
  const std::vector<std::string> lines = job_detail_header_lines(j, kNow);
  const std::vector<std::string> expected{"handle: sh",        "tool: shell_exec",      "status: running",
                                          "command: make",     "         make test",    "         make install",
                                          "model: gpt-5(high)", "elapsed: 41s",         ""};
  EXPECT_EQ(lines, expected);
}

TEST(JobDetail, TextHelpers) {
  core::JobSnapshot j = job("x");
  j.model = "claude";
  j.reasoning_effort = core::ReasoningEffort::from_wire("low");
  j.model_group = "fast";
  EXPECT_EQ(job_model_text(j), "model: @mg:fast (claude(low))");
  j.model = "claude(high)";
  EXPECT_EQ(job_model_text(j), "model: @mg:fast (claude(high)(low))") << "another effort goes behind";
  j.model_selection = "@mg:fast";
  EXPECT_EQ(job_model_text(j), "model: @mg:fast");
  EXPECT_FALSE(job_model_text(job("y")));

  core::JobSnapshot t = job("t");
  t.created_at = base::Timestamp{kNow.seconds - 30, 0};
  EXPECT_EQ(job_elapsed_text(t, kNow), "elapsed: 30s") << "not started: from creation";
  t.started_at = base::Timestamp{kNow.seconds - 20, 0};
  t.ended_at = base::Timestamp{kNow.seconds - 5, 0};
  EXPECT_EQ(job_elapsed_text(t, kNow), "elapsed: 15s") << "finished: up to its end";
  t.ended_at.reset();
  t.started_at = base::Timestamp{kNow.seconds + 20, 0};
  EXPECT_EQ(job_elapsed_text(t, kNow), "elapsed: 0s") << "a start after now";

  EXPECT_EQ(job_status_text(core::JobStatus{core::JobStatus::Completed{2}}), "completed 2");
  EXPECT_EQ(job_status_text(core::JobStatus{core::JobStatus::Failed{"boom"}}), "failed boom");
  EXPECT_EQ(job_status_text(core::JobStatus{core::JobStatus::Unknown{"later"}}), "unknown(later)");

  struct Ago {
    std::int64_t seconds;
    std::string text;
  };
  for (const Ago& a : {Ago{59, "59s ago"}, Ago{3599, "59m 59s ago"}, Ago{3600, "1h 0m ago"}, Ago{86399, "23h 59m ago"},
                       Ago{86400, "1d ago"}}) {
    core::JobSnapshot l = job("l");
    l.last_activity_at = base::Timestamp{kNow.seconds - a.seconds, 0};
    const auto line = last_activity_line(l, kNow);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->rfind("last activity: " + a.text + " (", 0), 0u) << *line;
  }
  core::JobSnapshot l = job("l");
  l.last_activity_at = kNow;
  EXPECT_EQ(last_activity_line(l, kNow), "last activity: 0s ago (2026-01-01 00:00:00 UTC)");

  const tui_theme::Theme theme = new_demo(rt::Instant{}).theme;
  const tk::Line narrow = section_rule_line("Jobs", 6, theme);
  ASSERT_EQ(narrow.spans.size(), 1u);
  EXPECT_EQ(narrow.spans[0].content, "Jobs");
  const tk::Line wide = section_rule_line("Jobs", 20, theme);
  ASSERT_EQ(wide.spans.size(), 2u);
  EXPECT_EQ(wide.spans[0].content, "Jobs ");
  EXPECT_EQ(wide.spans[1].width(), 15u);
}

TEST(JobDetail, TheEndOfThePaneIsClampedToTheLastScreenful) {
  core::JobSnapshot sh = job("sh");
  AppState s = viewer({sh}, "sh");
  std::string content;
  for (int i = 1; i <= 100; ++i) content += "line " + std::to_string(i) + "\n";
  s.jobs_viewer.output_page = core::JobOutputPage{"sh", {}, 0, 4096, content.size(), content};
  s.jobs_viewer.detail_scroll = kDetailScrollEnd;
  tk::Buffer b(tk::Rect{0, 0, 60, 20});
  render_job_detail(s, sh, std::nullopt, b.area(), b, s.theme, kNow);
  EXPECT_LT(s.jobs_viewer.detail_scroll, 200u);
  EXPECT_TRUE(has(row_text(b, 19), "line 100")) << screen(b);
  const auto* cache = &*s.jobs_viewer.body_cache;
  const auto* lines = cache->lines.data();
  render_job_detail(s, sh, std::nullopt, b.area(), b, s.theme, kNow);
  EXPECT_EQ(s.jobs_viewer.body_cache->lines.data(), lines) << "the same body is not wrapped again";
}

TEST(SubagentDetail, TheHeaderAndItsSections) {
  core::JobSnapshot agent = job("agent_1", core::KnownJobKind::Subagent);
  agent.current_tool = core::JobSnapshotCurrentTool{"file_read", std::string(200, 'b') + "\nsecond", base::Timestamp{kNow.seconds - 3, 0}};
  agent.subagent_activity = "";
  const std::vector<std::string> compact = subagent_header_lines(agent, true, kNow);
  EXPECT_EQ(compact.back(), "activity: ") << "an empty activity text";
  const std::string running = compact[2];
  EXPECT_EQ(running, "running: file_read (3s) — " + std::string(80, 'b'));
  agent.subagent_activity.reset();
  EXPECT_NE(subagent_header_lines(agent, true, kNow).back().rfind("activity", 0), 0u) << "no activity, no line";

  struct Row {
    std::uint16_t height;
    bool titles;
  };
  for (const Row& r : {Row{13, false}, Row{14, true}}) {
    AppState s = viewer({agent}, "agent_1");
    tk::Buffer b(tk::Rect{0, 0, 60, r.height});
    render_subagent_detail(s, agent, b.area(), b, s.theme, kNow);
    const std::string text = screen(b);
    EXPECT_EQ(has(text, "Job status and progress"), r.titles) << text;
    EXPECT_EQ(has(text, "Subagent conversation"), r.titles) << text;
    EXPECT_TRUE(has(text, "history not loaded")) << text;
  }
}

TEST(JobsViewerRender, TwoPanesAndTheTabbedForm) {
  core::JobSnapshot sh = job("shell_exec:count-1");
  sh.command_line = "for i in $(seq 1 3); do echo line $i; done";
  AppState s = viewer({sh, job("tool_flow:flow-2", core::KnownJobKind::ToolFlow,
                               core::JobStatus{core::JobStatus::Completed{0}})},
                      "shell_exec:count-1");
  s.animations_enabled = false;
  s.jobs_viewer.output_page = core::JobOutputPage{"shell_exec:count-1", {}, 0, 4096, 21, "line 1\nline 2\nline 3\n"};
  EXPECT_TRUE(tk::testing::matches_snapshot(draw(s, 100, 16), kSnapshots / "two_panes.snap"));
  s.jobs_viewer.detail_focused = true;
  EXPECT_TRUE(tk::testing::matches_snapshot(draw(s, 70, 16), kSnapshots / "tabbed_detail.snap"));
}

core::ContentBlock text_block(std::string t) {
  return core::ContentBlock{core::ContentBlock::Text{std::move(t), std::nullopt}};
}

std::vector<ConversationEntry> read_twice() {
  return {entry::UserPrompt{"Read the two notes."},
          entry::AssistantMessage{{text_block("Reading.")}},
          entry::ToolCall{"r1", "file_read", "{\"path\":\"a.txt\"}"},
          entry::ToolCall{"r2", "file_read", "{\"path\":\"b.txt\"}"},
          entry::ToolResult{"r1", "one", std::nullopt, std::nullopt, false, std::nullopt, true},
          entry::ToolResult{"r2", "two", std::nullopt, std::nullopt, false, std::nullopt, true},
          entry::AssistantMessage{{text_block("Both read.")}}};
}

TEST(SubagentConversation, TheCardsOfAHistoryPage) {
  core::JobSnapshot agent = job("agent_1", core::KnownJobKind::Subagent);
  AppState s = viewer({agent}, "agent_1");
  s.animations_enabled = false;
  s.subagent_views["agent_1"].store_page(read_twice());
  // Text, the two reads as one group, text: the prompt and three cards.
  const std::optional<std::vector<CardKey>> keys = subagent_card_keys(s, "agent_1", DeriveOptions{});
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 4u);
  tk::Buffer b(tk::Rect{0, 0, 80, 30});
  render_subagent_detail(s, agent, b.area(), b, s.theme, kNow);
  const std::string text = screen(b);
  EXPECT_TRUE(has(text, "history: 7 conversation items (")) << text;
  EXPECT_TRUE(has(text, "Read the two notes.")) << text;
  EXPECT_TRUE(has(text, "Called tools (file_read 2x)")) << text;
  EXPECT_TRUE(has(text, "Both read.")) << text;
  EXPECT_FALSE(has(text, "history not loaded")) << text;
  // A failed request later keeps the conversation and hides its message.
  s.jobs_viewer.fail_history_page("broken");
  tk::Buffer again(tk::Rect{0, 0, 80, 30});
  render_subagent_detail(s, agent, again.area(), again, s.theme, kNow);
  EXPECT_TRUE(has(screen(again), "Called tools (file_read 2x)")) << screen(again);
  EXPECT_FALSE(has(screen(again), "history unavailable")) << screen(again);
}

TEST(SubagentConversation, TheCardKeysAreDerivedAgainOnlyWhenTheConversationChanged) {
  AppState s = viewer({job("agent_1", core::KnownJobKind::Subagent)}, "agent_1");
  SubagentViewState& view = s.subagent_views["agent_1"];
  view.store_page(read_twice());
  ASSERT_TRUE(subagent_card_keys(s, "agent_1", DeriveOptions{}));
  // A marker key shows whether the cached list was reused.
  view.card_keys.push_back(CardKey::none());
  struct Row {
    const char* name;
    std::function<void(SubagentViewState&)> change;
    DeriveOptions options;
    bool reused;
  };
  const Row rows[] = {
      {"nothing changed", [](SubagentViewState&) {}, DeriveOptions{}, true},
      {"the thinking switch", [](SubagentViewState&) {}, DeriveOptions{true, false}, false},
      {"an in-progress entry", [](SubagentViewState& v) { v.current_turn = InFlightTurn{}; }, DeriveOptions{}, false},
      {"the same in-progress entry", [](SubagentViewState&) {}, DeriveOptions{}, true},
      {"a longer in-progress text", [](SubagentViewState& v) { v.current_turn->text_length = 40; }, DeriveOptions{}, false},
      {"a new page", [](SubagentViewState& v) { v.store_page(read_twice()); }, DeriveOptions{}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.change(view);
    const std::vector<CardKey> keys = subagent_card_keys(s, "agent_1", row.options).value();
    EXPECT_EQ(!keys.empty() && keys.back().is_none(), row.reused);
    if (!view.card_keys.back().is_none()) view.card_keys.push_back(CardKey::none());
  }
  EXPECT_FALSE(subagent_card_keys(s, "nobody", DeriveOptions{})) << "no conversation, no keys";
}

TEST(SubagentConversation, TheHistoryLine) {
  struct Row {
    std::size_t items;
    std::uint64_t bytes;
    bool partial;
    const char* line;
  };
  const Row rows[] = {
      {0, 0, false, "history: conversation is empty (0 copy bytes)"},
      {1, 12, false, "history: 1 conversation item (12 copy bytes)"},
      {7, 133, true, "history: 7 conversation items (133 copy bytes) — partial view (server-capped)"},
  };
  for (const Row& row : rows) EXPECT_EQ(subagent_history_line(row.items, row.bytes, row.partial), row.line);
}

TEST(SubagentConversation, TheHeaderTakesTwoFifthsAndScrolls) {
  core::JobSnapshot agent = job("agent_1", core::KnownJobKind::Subagent);
  std::string progress;
  for (int i = 0; i < 22; ++i) progress += "step " + std::to_string(i) + "\n";
  progress += "last step";
  agent.subagent_progress = progress;
  AppState s = viewer({agent}, "agent_1");
  s.subagent_views["agent_1"].store_page(read_twice());
  ASSERT_EQ(subagent_header_lines(agent, false, kNow, std::string("history")).size(), 30u);
  struct Row {
    std::uint16_t height;
    std::uint16_t scroll_in, scroll_out;
    std::uint16_t header_rows;
  };
  // 21 rows: the title row, then 20 rows left, of which ⌊2 × 20 / 5⌋ = 8 are the header.
  for (const Row& r : {Row{21, 5, 5, 8}, Row{21, 40, 22, 8}}) {
    s.jobs_viewer.header_scroll = r.scroll_in;
    tk::Buffer b(tk::Rect{0, 0, 60, r.height});
    render_subagent_detail(s, agent, b.area(), b, s.theme, kNow);
    EXPECT_EQ(s.jobs_viewer.header_scroll, r.scroll_out);
    EXPECT_TRUE(has(row_text(b, 1), "step " + std::to_string(r.scroll_out - 4))) << screen(b);
    EXPECT_TRUE(has(row_text(b, 1 + r.header_rows), "Subagent conversation")) << screen(b);
  }
  // 13 rows: no titles; the divider under the header (⌊2 × 13 / 5⌋ = 5 rows) is a plain rule.
  tk::Buffer b(tk::Rect{0, 0, 60, 13});
  s.jobs_viewer.header_scroll = 0;
  render_subagent_detail(s, agent, b.area(), b, s.theme, kNow);
  EXPECT_EQ(row_text(b, 0).rfind("handle: agent_1", 0), 0u) << screen(b);
  std::string rule;
  for (int i = 0; i < 60; ++i) rule += "─";
  EXPECT_EQ(row_text(b, 5), rule) << screen(b);
}

// What streams into a sub-agent's view shows in its pane as it comes; while the pane is
// scrolled up a new entry waits below behind the jump bar and the reading place stays.
TEST(SubagentConversation, StreamedContentShowsAndWaitsBelowWhileScrolledUp) {
  core::JobSnapshot agent = job("agent_1", core::KnownJobKind::Subagent);
  AppState s = viewer({agent}, "agent_1");
  s.animations_enabled = false;
  SubagentViewState& view = s.subagent_views["agent_1"];
  view.store_page(read_twice());
  view.current_turn = InFlightTurn{core::PromptId::parse("0190a5a4-0000-7000-8000-000000000001").value(), {}, 0};
  view.current_turn->open_blocks[0] = StreamingBlock{core::ContentBlockKind{core::ContentBlockKind::Text{}}, "Halfway there", {}, {}, {}};
  ++view.view_revision;
  tk::Buffer live(tk::Rect{0, 0, 80, 30});
  render_subagent_detail(s, agent, live.area(), live, s.theme, kNow);
  EXPECT_TRUE(has(screen(live), "Halfway there")) << screen(live);

  view.current_turn.reset();
  view.push_entry(entry::AssistantMessage{{text_block("Both read.")}});
  const auto frame = [&] {
    tk::Buffer b(tk::Rect{0, 0, 80, 16});
    render_subagent_detail(s, agent, b.area(), b, s.theme, kNow);
    return screen(b);
  };
  frame();
  view.scroll_offset = 4;
  const std::string before = frame();
  ASSERT_TRUE(has(before, "Read the two notes.")) << before;
  view.push_entry(entry::AssistantMessage{{text_block("Arrived later.")}});
  const std::string after = frame();
  EXPECT_TRUE(view.new_content);
  EXPECT_TRUE(has(after, "click to jump to end")) << after;
  EXPECT_FALSE(has(after, "Arrived later.")) << after;
  EXPECT_TRUE(has(after, "Read the two notes.")) << "the reading place stays\n" << after;
  view.scroll_offset = 0;
  EXPECT_TRUE(has(frame(), "Arrived later."));
  EXPECT_FALSE(view.new_content);
}

}  // namespace
}  // namespace ow::cli::tui::jobs_viewer
