// The animation tick, the reducers' visual side effects, the sinks' contract and the small
// tool-call tests of the turn actions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <set>

#include <unistd.h>

#include <boost/json/parse.hpp>

#include "cli/tui/escape_sinks/escape_sinks.hpp"
#include "cli/tui/link/external_event_handler.hpp"
#include "cli/tui/link/testing/link_testing.hpp"
#include "cli/tui/link/turn_actions.hpp"
#include "cli/tui/state/card_pushes.hpp"
#include "cli/tui/state/state_testing.hpp"

namespace ow::cli::tui {
namespace {

using testing::Link;
using namespace std::chrono_literals;

std::string dead_url() { return "http://127.0.0.1:" + std::to_string(httpc::testing::free_port()); }

// A state with one running timer and no turn record: only the timer gate can ask for a frame.
void running_timer_only(AppState& state, rt::Instant now) {
  state.turn_timers.emplace(testing::pid(1), TurnTimer{now, std::nullopt, TurnTimerState::running});
  state.running_turn_timers = 1;
}

TEST(AnimationTick, TimersRedrawAtMostOncePerInterval) {
  struct Row {
    const char* name;
    bool slow;
    std::vector<int> ticks_ms;
    std::vector<bool> redraws;
  };
  const Row rows[] = {
      {"60 ms apart", false, {0, 60, 120}, {true, true, true}},
      {"30 ms apart", false, {0, 30}, {true, false}},
      {"slow refresh", false, {0, 30, 50}, {true, false, true}},
      {"slow refresh, 5 s", true, {0, 60, 4999, 5000}, {true, false, false, true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Link link(dead_url());
    link.with_runtime = false;
    link.sinks.slow_refresh = row.slow;
    running_timer_only(link.state, link.clock.now);
    const rt::Instant start = link.clock.now;
    for (std::size_t i = 0; i < row.ticks_ms.size(); ++i) {
      const rt::Instant at = start + std::chrono::milliseconds(row.ticks_ms[i]);
      EXPECT_EQ(link.handle(TuiExternalEvent::AnimationTick{at}).redraw, row.redraws[i]) << row.ticks_ms[i];
    }
  }
  // While a turn streams its own events draw: the gate stays closed and forgets its instant.
  Link link(dead_url());
  link.with_runtime = false;
  running_timer_only(link.state, link.clock.now);
  link.handle(TuiExternalEvent::AnimationTick{link.clock.now});
  link.state.current_turn = InFlightTurn{testing::pid(1), {}, 0};
  EXPECT_FALSE(link.handle(TuiExternalEvent::AnimationTick{link.clock.now + 1s}).redraw);
  EXPECT_FALSE(link.state.timer_redraw_gate_at.has_value());
}

core::JobsTreeRowV1 row_with(core::JobStatus status) {
  core::JobsTreeRowV1 row;
  row.summary.status = std::move(status);
  return row;
}

TEST(AnimationTick, TheJobSpinnerTurnsOnlyWhileAJobRuns) {
  AppState state = testing::fresh();
  core::JobsWindowResponseV1 finished;
  finished.rows = {row_with({core::JobStatus::Completed{}}), row_with({core::JobStatus::Failed{"x"}}),
                   row_with({core::JobStatus::Cancelled{}})};
  state.active_jobs_summary = finished;
  state.job_spinner_phase_at = testing::t0();
  EXPECT_FALSE(advance_job_spinner_phase(state, testing::at_ms(500)));
  EXPECT_FALSE(state.job_spinner_phase_at.has_value());

  state.active_jobs_summary->rows.push_back(row_with({core::JobStatus::Running{}}));
  EXPECT_TRUE(advance_job_spinner_phase(state, testing::at_ms(1000)));
  EXPECT_FALSE(advance_job_spinner_phase(state, testing::at_ms(1099)));
  EXPECT_TRUE(advance_job_spinner_phase(state, testing::at_ms(1100)));
  EXPECT_EQ(state.job_spinner_phase, 2u);
  for (int i = 0; i < 8; ++i) advance_job_spinner_phase(state, testing::at_ms(1200 + 100 * i));
  EXPECT_EQ(state.job_spinner_phase, 0u);  // modulo 10

  // A live-work count alone runs it too.
  AppState other = testing::fresh();
  other.live_work_count = 0;
  EXPECT_FALSE(advance_job_spinner_phase(other, testing::at_ms(0)));
  other.live_work_count = 2;
  EXPECT_TRUE(advance_job_spinner_phase(other, testing::at_ms(0)));
}

TEST(AnimationTick, TheTitleMovesOneFrameEveryThirdTickAndRepeatsAfterFourteen) {
  Link link(dead_url());
  link.with_runtime = false;
  link.state.session_title.title = "Session";
  (void)link.state.session_title.apply_transition(WindowTitleTransition{WindowTitleTransition::Working{}});
  const auto frame = [&] { return std::get<WindowTitleState::Working>(link.state.session_title.indicator).frame; };
  for (int tick = 1; tick <= 3 * 15; ++tick) link.handle(TuiExternalEvent::AnimationTick{link.clock.now + tick * 10ms});
  ASSERT_EQ(link.title.escapes.size(), 15u);
  EXPECT_EQ(frame(), 1u);
  EXPECT_EQ(link.title.escapes[0], link.title.escapes[14]);
  EXPECT_NE(link.title.escapes[0], link.title.escapes[1]);
  // The sink gets the title text; the terminal's escape is the production sink's to build.
  EXPECT_EQ(link.title.escapes[0], "\u2582 Session");

  // While the editor owns the terminal the frames still move but nothing is written.
  link.title.escapes.clear();
  link.state.editor_open = true;
  for (int tick = 1; tick <= 6; ++tick) link.handle(TuiExternalEvent::AnimationTick{link.clock.now + tick * 10ms});
  EXPECT_TRUE(link.title.escapes.empty());
  EXPECT_EQ(frame(), 3u);
}

TEST(AnimationTick, TheFirstJobsFetchWaitsForARuntime) {
  httpc::testing::FakeServer server([](const httpc::testing::Recorded&) {
    core::JobsWindowResponseV1 window;
    window.total = 3;
    window.active_sidebar = core::ActiveJobsSidebarV1{};  // complete: no further pages are asked
    return testing::json_answer(200, rl::to_json(window));
  });
  Link link(server.url(""));
  link.with_runtime = false;
  for (int i = 0; i < 3; ++i) link.handle(TuiExternalEvent::AnimationTick{link.clock.now});
  EXPECT_EQ(link.state.jobs_refresh_counter, 0u);
  link.with_runtime = true;
  link.handle(TuiExternalEvent::AnimationTick{link.clock.now});
  link.handle(TuiExternalEvent::AnimationTick{link.clock.now});
  EXPECT_EQ(link.state.jobs_refresh_counter, 1u);
  EXPECT_TRUE(link.handle_next("ActiveJobsSummaryLoaded").redraw);
  ASSERT_TRUE(link.state.active_jobs_summary.has_value());
  EXPECT_EQ(link.state.active_jobs_summary->total, 3u);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0].target, ::testing::HasSubstr("filter=active"));
  EXPECT_THAT(requests[0].target, ::testing::HasSubstr("limit=1000"));
}

TEST(ReducerAnimations, AreRegisteredOnlyWithAnimationsOnAndFinishOnTime) {
  AnimationScheduler scheduler;
  const std::vector<ReducerAnimation> animations = {{0, ReducerAnimationKind::tool_success},
                                                    {1, ReducerAnimationKind::tool_error}};
  register_reducer_animations(scheduler, false, animations);
  EXPECT_TRUE(scheduler.empty());
  register_reducer_animations(scheduler, true, animations);
  ASSERT_EQ(scheduler.size(), 2u);
  // A finished call flashes in the completion colour, an error pulses in the error colour.
  const auto flash = static_cast<std::uint8_t>(tui_theme::ThemeToken::completion_flash);
  const auto pulse = static_cast<std::uint8_t>(tui_theme::ThemeToken::error_pulse);
  EXPECT_EQ(scheduler.context(), (AnimationContext{{{0, flash}, {1, pulse}}}));
  const rt::Instant t = testing::t0();
  EXPECT_FALSE(scheduler.tick(t));  // the first tick only starts the clock
  EXPECT_TRUE(scheduler.tick(t + 320ms));
  EXPECT_EQ(scheduler.context(), (AnimationContext{{{1, pulse}}}));  // the 320 ms flash finished
  EXPECT_TRUE(scheduler.tick(t + 480ms));
  EXPECT_TRUE(scheduler.empty());
  EXPECT_TRUE(scheduler.context().running.empty());
}

TEST(WindowTitle, AnOutcomeRetitlesAndRingsOncePerAttention) {
  Link link(dead_url());
  ReduceOutcome outcome;
  outcome.window_title = WindowTitleTransition{WindowTitleTransition::AwaitingInput{testing::iid(1)}};
  apply_window_title_outcome(link.state, outcome, link.sinks);
  apply_window_title_outcome(link.state, outcome, link.sinks);
  EXPECT_EQ(link.bell.rings.size(), 1u);
  EXPECT_EQ(link.title.escapes.size(), 2u);

  // A finished turn while a finite job still runs stays quiet; the live title reaches the reporter.
  core::JobsWindowResponseV1 jobs;
  jobs.rows = {row_with({core::JobStatus::Running{}})};
  link.state.active_jobs_summary = jobs;
  outcome.window_title = WindowTitleTransition{WindowTitleTransition::TurnFinished{testing::pid(1)}};
  apply_window_title_outcome(link.state, outcome, link.sinks);
  EXPECT_EQ(link.bell.rings.size(), 1u);
  outcome.window_title = WindowTitleTransition{WindowTitleTransition::LiveTitle{"Fix \x1b]0;evil\x07 bug", true}};
  apply_window_title_outcome(link.state, outcome, link.sinks);
  EXPECT_EQ(link.reporter.titles, std::vector<std::string>{"Fix \x1b]0;evil\x07 bug"});
  // The text goes to the sink as it is: the production sink refuses a title with control bytes.
  EXPECT_EQ(link.title.escapes.back(), "! Fix \x1b]0;evil\x07 bug");

  link.title.fail = true;  // a failed write changes nothing
  link.state.editor_open = true;
  const std::size_t written = link.title.escapes.size();
  apply_window_title_outcome(link.state, outcome, link.sinks);
  EXPECT_EQ(link.title.escapes.size(), written);
}

// The sink contract every implementation keeps: calls never throw and a write answers.
template <class T>
class SinkContract : public ::testing::Test {};
struct Inert {
  InertBellSink bell;
  InertEscapeSink title;
  InertReporter reporter;
};
struct Recording {
  RecordingBellSink bell;
  RecordingEscapeSink title;
  RecordingReporter reporter;
};
// The attached interface's title sink: the gate over the sink that writes the escape, here to a pipe.
struct Production {
  static std::array<int, 2> make_pipe() {
    std::array<int, 2> fds{-1, -1};
    if (::pipe(fds.data()) != 0) fds = {-1, -1};
    return fds;
  }
  ~Production() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  std::array<int, 2> fds = make_pipe();  // before the sinks that write to it
  FdTerminalBellSink bell{fds[1]};
  GatedTerminalEscapeSink title{true, std::make_shared<ProductionTerminalEscapeSink>(fds[1])};
  InertReporter reporter;
};
using SinkKinds = ::testing::Types<Inert, Recording, Production>;
TYPED_TEST_SUITE(SinkContract, SinkKinds);
TYPED_TEST(SinkContract, TakesEveryCall) {
  TypeParam sinks;
  TerminalBellSink& bell = sinks.bell;
  TerminalEscapeSink& title = sinks.title;
  OrchestratorReporter& reporter = sinks.reporter;
  EXPECT_NO_THROW(bell.ring(BellMode::audible));
  EXPECT_TRUE(title.emit_escape("t").has_value());
  EXPECT_NO_THROW(reporter.report_title("t"));
}

TEST(FdTerminalBellSink, RingsWithOneBelUnlessOff) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FdTerminalBellSink bell(fds[1]);
  bell.ring(BellMode::off);
  bell.ring(BellMode::audible);
  bell.ring(BellMode::automatic);
  ::close(fds[1]);
  std::string got;
  char buf[16];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(got, "\a\a");
}

// --- Tool-call tests -----------------------------------------------------------------------------

TEST(ToolCalls, McpServerAndCategory) {
  struct Row {
    const char* name;
    const char* input;  // JSON, or null
    std::optional<std::string> server;
    std::set<std::uint8_t> categories;  // of 0..3
  };
  const Row rows[] = {
      {"mcp__github__search", nullptr, "github", {2}},
      {"mcp____x", nullptr, std::nullopt, {}},
      {"mcp__github", nullptr, std::nullopt, {}},
      {"mcp_list_resources", nullptr, "__mcp_all", {3}},
      {"mcp_list_resources", R"({"server_name":7})", "__mcp_all", {3}},
      {"mcp_read_resource", R"({"server_name":"docs"})", "docs", {2}},
      {"todo_write", nullptr, std::nullopt, {0}},
      {"job_status", nullptr, std::nullopt, {0}},
      {"grep", nullptr, std::nullopt, {1}},
      {"shell_exec", nullptr, std::nullopt, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<boost::json::value> input;
    if (row.input) input = boost::json::parse(row.input);
    const boost::json::value* in = input ? &*input : nullptr;
    EXPECT_EQ(mcp_server_for_tool_call(row.name, in), row.server);
    for (std::uint8_t category = 0; category <= 3; ++category) {
      EXPECT_EQ(tool_card_category(row.name, in, category), row.categories.contains(category)) << int(category);
    }
  }
  // A category above 3 tests as the reads.
  EXPECT_TRUE(tool_card_category("file_read", nullptr, 9));
  EXPECT_FALSE(tool_card_category("todo_write", nullptr, 9));
}

TEST(ToolCalls, ToolOnlyAssistantCards) {
  const core::ContentBlock text{core::ContentBlock::Text{"hi"}};
  core::ContentBlock::ToolUse use;
  use.id = "c";
  use.name = "grep";
  const core::ContentBlock tool{use};
  EXPECT_TRUE(is_tool_only_assistant_card(entry::AssistantMessage{{tool}}));
  EXPECT_FALSE(is_tool_only_assistant_card(entry::AssistantMessage{{tool, text}}));
  EXPECT_FALSE(is_tool_only_assistant_card(entry::AssistantMessage{{}}));
  EXPECT_FALSE(is_tool_only_assistant_card(entry::UserPrompt{"grep"}));
}

TEST(ToolCalls, BackgroundFailureTexts) {
  using E = client::TuiTransportError;
  using H = client::HttpError;
  struct Row {
    E error;
    std::string text;
  };
  const Row rows[] = {
      {E{E::Http{H{H::NoBackgroundableTool{409, "none"}}}}, "No shell tool running to background"},
      {E{E::Http{H{H::Unexpected{500, "there is no backgroundable tool"}}}}, "No shell tool running to background"},
      {E{E::Http{H{H::Unexpected{500, "No Backgroundable tool"}}}},
       "Failed to background: unexpected response status 500: No Backgroundable tool"},
      {E{E::Stream{"no backgroundable tool"}}, "No shell tool running to background"},
      {E{E::Http{H{H::NoTurnInFlight{}}}}, "Failed to background: no turn is in flight"},
  };
  for (const Row& row : rows) EXPECT_EQ(background_failure_message(row.error), row.text);
}

}  // namespace
}  // namespace ow::cli::tui
