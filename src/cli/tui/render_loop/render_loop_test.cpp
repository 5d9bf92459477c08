#include "cli/tui/render_loop/render_loop.hpp"
#include "cli/tui/render_loop/screen_handlers.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "tui_kit/testing/test_backend.hpp"

namespace ow::cli::tui {
namespace {

using namespace std::chrono_literals;
using ::ow::tui::Event;
using ::ow::tui::InputItem;
using ::ow::tui::KeyEvent;
using ::ow::tui::MouseEvent;
using ::ow::tui::MouseEventKind;

// Counts frames (flushes) and clears; a draw can be made to fail.
class FrameCountingBackend : public ::ow::tui::testing::TestBackend {
 public:
  FrameCountingBackend() : TestBackend(20, 4) {}
  ::ow::tui::IoResult<void> draw(std::span<const ::ow::tui::CellUpdate> updates) override {
    if (fail_draw) return std::unexpected(std::make_error_code(std::errc::broken_pipe));
    return TestBackend::draw(updates);
  }
  ::ow::tui::IoResult<void> flush() override {
    ++frames;
    return {};
  }
  ::ow::tui::IoResult<void> clear() override {
    ++clears;
    return TestBackend::clear();
  }
  int frames = 0;
  int clears = 0;
  bool fail_draw = false;
};

class ScriptedSource final : public ::ow::tui::TerminalEventSource {
 public:
  void arm() override {
    if (!armed) {
      armed = true;
      ++generation_;
    }
  }
  void disarm() override {
    armed = false;
    items.clear();  // a dropped reader's queue is never delivered
  }
  std::optional<InputItem> poll_next() override {
    ++polls;
    if (!armed || items.empty()) return std::nullopt;
    InputItem item = items.front();
    items.pop_front();
    return item;
  }
  std::uint64_t generation() const override { return generation_; }
  std::vector<int> wait_descriptors() const override { return {}; }

  bool armed = false;
  std::deque<InputItem> items;
  int polls = 0;

 private:
  std::uint64_t generation_ = 0;
};

bool continues(const LoopStep& step) { return step && !*step; }

InputItem key(char c) { return InputItem{Event{KeyEvent{::ow::tui::KeyCode::character(c)}}}; }
InputItem mouse(MouseEventKind kind) {
  MouseEvent m;
  m.kind = kind;
  return InputItem{Event{m}};
}
InputItem read_error() { return InputItem{::ow::tui::ReadError{std::make_error_code(std::errc::io_error)}}; }
InputItem resize() { return InputItem{Event{::ow::tui::Resize{20, 4}}}; }

// Keys: 'r' redraws, 'e' opens the editor (started unless `editor_fails`), 'q' quits; every
// event's handling is logged with the number of frames drawn so far.
struct Handlers final : RenderLoopHandlers {
  FrameCountingBackend* backend = nullptr;
  std::vector<std::string> handled;
  bool editor_fails = false;

  std::optional<::ow::tui::Position> render(AppState&, ::ow::tui::Frame& frame) override {
    frame.buffer().set_string(0, 0, std::to_string(backend->frames), {});
    return std::nullopt;
  }
  TerminalAction handle_event(AppState&, const Event& event) override {
    std::string what = "other";
    TerminalAction action{TerminalAction::NoAction{}};
    if (const auto* k = event.get_if<KeyEvent>()) {
      const char32_t c = k->code.character();
      what = std::string("key ") + static_cast<char>(c);
      if (c == 'r') action = {TerminalAction::Resize{}};
      if (c == 'e') action = {TerminalAction::OpenEditor{}};
      if (c == 'q') action = {TerminalAction::Quit{}};
    } else if (event.get_if<MouseEvent>()) {
      what = "mouse";
      action = {TerminalAction::MouseAction{}};
    }
    handled.push_back(what + " after " + std::to_string(backend->frames) + " frames");
    return action;
  }
  DispatchFlags handle_terminal_event(AppState& state, const TerminalAction& action) override {
    if (action.is<TerminalAction::OpenEditor>() && !editor_fails) state.editor_open = true;
    return {false, true};
  }
};

// External items: a number; 0 finishes the editor, negative asks to stop draining, and every
// item marks a daemon delta for the next frame slot.
struct Externals final : ExternalHandler<int> {
  std::vector<int> seen;
  ExternalFlags handle_external_event(AppState& state, int item) override {
    seen.push_back(item);
    if (item == 0) state.editor_open = false;
    state.next_frame_pending = true;
    return {false, false, item < 0};
  }
};

struct Fixture : ::testing::Test {
  rt::ManualClock clock;
  RenderLoop<FrameCountingBackend> loop{FrameCountingBackend{}, clock};
  AppState state;
  LoopRun run;
  ScriptedSource source;
  Handlers handlers;
  Externals externals;
  std::deque<std::optional<int>> channel;  // nullopt: the channel ended

  void SetUp() override {
    handlers.backend = &backend();
    source.arm();
  }
  FrameCountingBackend& backend() { return loop.terminal().backend(); }
  LoopStep iterate() { return loop.begin_iteration(state, run, handlers, slow_refresh); }
  LoopStep terminal(InputItem item) { return loop.process_terminal_item(item, state, run, source, handlers); }
  LoopStep external() {
    std::optional<int> first = channel.front();
    channel.pop_front();
    auto try_next = [this]() -> std::optional<std::optional<int>> {
      if (channel.empty()) return std::nullopt;
      std::optional<int> next = channel.front();
      channel.pop_front();
      return next;
    };
    return loop.process_external_batch(*first, try_next, state, run, source, handlers, externals);
  }
  // The deadline branches, as the wait would fire them at the clock's time.
  LoopStep fire_deadlines() {
    const rt::Instant now = clock.now();
    if (run.next_frame_deadline && now >= *run.next_frame_deadline) loop.on_next_frame_deadline(state, run);
    if (run.fast_redraw_deadline && now >= *run.fast_redraw_deadline) loop.on_fast_redraw_deadline(state, run);
    if (run.flash_deadline && now >= *run.flash_deadline) loop.on_flash_deadline(state, run);
    return loop.on_quiet_deadline(state, run, source, handlers);
  }
  bool slow_refresh = false;
};

using RenderLoopTest = Fixture;

TEST_F(RenderLoopTest, FirstIterationDrawsAndAQuietLoopDrawsNoMore) {
  ASSERT_TRUE(continues(iterate()));
  EXPECT_EQ(backend().frames, 1);
  ASSERT_TRUE(continues(iterate()));
  EXPECT_EQ(backend().frames, 1);
}

TEST_F(RenderLoopTest, SlowRefreshHoldsDaemonDeltasToFiveSecondsWhileAKeyRedrawsAtOnce) {
  slow_refresh = true;
  ASSERT_TRUE(continues(iterate()));
  // A daemon delta every 100 ms for 10 s, with a redrawing key at 2.5 s.
  for (int tick = 1; tick <= 100; ++tick) {
    clock.advance(100ms);
    channel.push_back(tick);
    ASSERT_TRUE(continues(external()));
    if (tick == 25) {
      const int before = backend().frames;
      ASSERT_TRUE(continues(terminal(key('r'))));
      ASSERT_TRUE(continues(iterate()));
      EXPECT_EQ(backend().frames, before + 1) << "the key's redraw waits for nothing";
    }
    ASSERT_TRUE(continues(fire_deadlines()));
    ASSERT_TRUE(continues(iterate()));
  }
  // The first frame, the key's frame at 2.5 s (which took the pending delta), then one per 5 s
  // slot after each frame: 7.5 s only (the next slot would be 12.5 s).
  EXPECT_EQ(backend().frames, 3);
}

TEST_F(RenderLoopTest, AReplacedFlashSurvivesTheOldTimer) {
  state.status_flash = Flash{"first", clock.now() + 1s};
  ASSERT_TRUE(continues(iterate()));
  const rt::Instant first = *run.flash_deadline;
  state.status_flash = Flash{"second", clock.now() + 3s};  // replaced before the wait fired
  clock.advance(1s);
  run.flash_deadline = first;  // the wait armed for the first flash
  loop.on_flash_deadline(state, run);
  ASSERT_TRUE(state.status_flash);
  EXPECT_EQ(state.status_flash->text, "second");
  ASSERT_TRUE(continues(iterate()));
  clock.advance(2s);
  ASSERT_TRUE(continues(fire_deadlines()));
  EXPECT_FALSE(state.status_flash);
  EXPECT_TRUE(run.needs_draw);
}

TEST_F(RenderLoopTest, TwentyItemsMakeBatchesOfSixteenAndFourEachWithAFrameAndOnePoll) {
  ASSERT_TRUE(continues(iterate()));
  for (int i = 1; i <= 20; ++i) channel.push_back(i);
  source.items = {key('a'), key('b')};
  std::vector<std::size_t> batches;
  while (!channel.empty()) {
    const std::size_t before = externals.seen.size();
    run.needs_draw = true;  // each batch asks for a frame
    ASSERT_TRUE(continues(external()));
    batches.push_back(externals.seen.size() - before);
  }
  EXPECT_EQ(batches, (std::vector<std::size_t>{16, 4}));
  EXPECT_EQ(backend().frames, 3);
  // One terminal event handled after each batch's frame.
  EXPECT_EQ(handlers.handled, (std::vector<std::string>{"key a after 2 frames", "key b after 3 frames"}));
}

TEST_F(RenderLoopTest, ChannelClosingMidBatchDrawsHandlesOneTerminalEventThenEnds) {
  ASSERT_TRUE(continues(iterate()));
  channel = {1, 2, std::nullopt, 4};
  source.items = {key('a'), key('b')};
  const LoopStep step = external();
  ASSERT_TRUE(step);
  EXPECT_EQ(*step, RenderLoopExit::involuntary(InvoluntaryDetachReason::ExternalChannelClosed));
  EXPECT_EQ(externals.seen, (std::vector<int>{1, 2}));
  EXPECT_EQ(handlers.handled, (std::vector<std::string>{"key a after 1 frames"}));
}

TEST_F(RenderLoopTest, TenConsecutiveReadErrorsEndTheLoopAndAGoodEventResetsTheCount) {
  ASSERT_TRUE(continues(iterate()));
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(continues(terminal(read_error())));
  ASSERT_TRUE(continues(terminal(key('x'))));
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(continues(terminal(read_error())));
  const LoopStep tenth = terminal(read_error());
  ASSERT_TRUE(tenth);
  EXPECT_EQ(*tenth, RenderLoopExit::involuntary(InvoluntaryDetachReason::TerminalInputError));
}

TEST_F(RenderLoopTest, EndOfTerminalStreamAndQuitEndTheLoop) {
  EXPECT_EQ(*terminal(InputItem{::ow::tui::EndOfStream{}}), RenderLoopExit::involuntary(InvoluntaryDetachReason::TerminalEof));
  EXPECT_EQ(*terminal(key('q')), RenderLoopExit{RenderLoopExit::Kind::Terminate});
  state.pending_exit = ExitRequest::lease_lost;
  state.lease_lost_reason = 2;
  EXPECT_EQ(*iterate(), (RenderLoopExit{RenderLoopExit::Kind::LeaseLost, 2}));
}

TEST_F(RenderLoopTest, EditorHandOverDiscardsStrayInputAndRedrawsFromAClearScreen) {
  ASSERT_TRUE(continues(iterate()));
  ASSERT_TRUE(continues(terminal(key('e'))));
  EXPECT_FALSE(source.armed);
  EXPECT_TRUE(std::holds_alternative<Quarantine::EditorActive>(run.quarantine.state));
  // While the editor runs: no frame, a resize only marks the frame, keys reach no handler.
  run.needs_draw = false;
  ASSERT_TRUE(continues(terminal(resize())));
  ASSERT_TRUE(continues(terminal(key('z'))));
  ASSERT_TRUE(continues(iterate()));
  EXPECT_TRUE(run.needs_draw);
  EXPECT_EQ(backend().frames, 1);

  // The editor exits: a fresh reader, draining for 10 ms after the last stray key, 50 ms at most.
  const std::uint64_t generation = source.generation();
  channel.push_back(0);
  source.items.clear();
  ASSERT_TRUE(continues(external()));
  ASSERT_TRUE(run.quarantine.draining());
  EXPECT_EQ(source.generation(), generation + 1);
  const rt::Instant started = clock.now();
  for (int i = 0; i < 7; ++i) {  // a stray key every 7 ms never leaves 10 ms of quiet
    clock.advance(7ms);
    ASSERT_TRUE(continues(terminal(key('s'))));
    ASSERT_TRUE(continues(fire_deadlines()));
    ASSERT_TRUE(continues(iterate()));
  }
  ASSERT_TRUE(run.quarantine.draining());
  EXPECT_EQ(run.quarantine.draining()->quiet_deadline, started + 50ms) << "clamped to the hard deadline";
  source.items = {key('t'), key('u')};
  clock.advance(1ms);
  ASSERT_TRUE(continues(fire_deadlines()));  // at 50 ms
  EXPECT_TRUE(run.quarantine.idle());
  EXPECT_TRUE(source.items.empty()) << "the drain dropped what was queued";
  EXPECT_EQ(backend().clears, 2) << "the first frame after the editor clears the screen";
  EXPECT_FALSE(run.needs_draw);
  for (const std::string& h : handlers.handled) EXPECT_EQ(h.rfind("key e", 0), 0u) << h;
}

TEST_F(RenderLoopTest, QuarantineEndsTenMillisecondsAfterTheLastStrayKey) {
  ASSERT_TRUE(continues(iterate()));
  ASSERT_TRUE(continues(terminal(key('e'))));
  channel.push_back(0);
  ASSERT_TRUE(continues(external()));
  clock.advance(5ms);
  ASSERT_TRUE(continues(terminal(key('s'))));
  clock.advance(9ms);
  ASSERT_TRUE(continues(fire_deadlines()));
  EXPECT_FALSE(run.quarantine.idle());
  clock.advance(1ms);
  ASSERT_TRUE(continues(fire_deadlines()));
  EXPECT_TRUE(run.quarantine.idle());
}

TEST_F(RenderLoopTest, AnEditorThatDidNotStartReArmsAtOnce) {
  handlers.editor_fails = true;
  ASSERT_TRUE(continues(iterate()));
  ASSERT_TRUE(continues(terminal(key('e'))));
  EXPECT_TRUE(source.armed);
  EXPECT_TRUE(run.quarantine.idle());
  ASSERT_TRUE(continues(terminal(key('k'))));
  EXPECT_EQ(handlers.handled.back(), "key k after 1 frames");
}

TEST_F(RenderLoopTest, AClickWithAPendingHoverRedrawDrawsFirst) {
  ASSERT_TRUE(continues(iterate()));
  struct Row {
    MouseEventKind kind;
    int frames_when_handled;
  };
  for (const Row& row : {Row{MouseEventKind::Down, 2}, Row{MouseEventKind::Moved, 2}}) {
    state.fast_redraw_pending = true;
    run.needs_draw = true;
    handlers.handled.clear();
    ASSERT_TRUE(continues(terminal(mouse(row.kind))));
    EXPECT_EQ(handlers.handled, (std::vector<std::string>{"mouse after " + std::to_string(row.frames_when_handled) + " frames"}));
  }
}

TEST_F(RenderLoopTest, AFailedDrawEndsWithItsTextAndKeepsTheRedrawFlags) {
  backend().fail_draw = true;
  state.next_frame_pending = true;
  const LoopStep step = iterate();
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().message, "terminal draw failed: " + std::make_error_code(std::errc::broken_pipe).message());
  EXPECT_TRUE(state.next_frame_pending);
}

struct Titles final : TerminalEscapeSink {
  std::vector<std::string> written;
  FrameCountingBackend* backend = nullptr;
  ::ow::tui::IoResult<void> emit_escape(std::string_view bytes) override {
    written.push_back(std::string(bytes) + " before frame " + std::to_string(backend->frames + 1));
    return {};
  }
};

TEST_F(RenderLoopTest, TitlesWaitForTheFrameBoundaryAndGoOutBeforeTheFrame) {
  auto titles = std::make_shared<Titles>();
  titles->backend = &backend();
  auto gate = std::make_shared<GatedTerminalEscapeSink>(true, titles);
  loop.set_terminal_title_sink(gate);
  ASSERT_TRUE(gate->emit_escape("t1"));
  EXPECT_TRUE(titles->written.empty()) << "the loop turned deferral on";
  ASSERT_TRUE(continues(iterate()));
  EXPECT_EQ(titles->written, (std::vector<std::string>{"t1 before frame 1"}));
}

}  // namespace
}  // namespace ow::cli::tui

namespace ow::cli::tui {
namespace {

// The drawing half of the production handlers: the loop's frame is the screen layout's.
struct ScreenHandlers final : ScreenRenderLoopHandlers {
  using ScreenRenderLoopHandlers::ScreenRenderLoopHandlers;
  TerminalAction handle_event(AppState&, const Event&) override { return {TerminalAction::NoAction{}}; }
  DispatchFlags handle_terminal_event(AppState&, const TerminalAction&) override { return {}; }
};

TEST(ScreenRenderLoopHandlers, TheLoopDrawsTheWholeScreenWithThePromptCaret) {
  rt::ManualClock clock;
  RenderLoop<FrameCountingBackend> loop{FrameCountingBackend{}, clock};
  AppState state;
  state.daemon_disconnected = true;
  LoopRun run;
  config::TuiConfig config;
  ScreenHandlers handlers(config);
  ASSERT_TRUE(continues(loop.begin_iteration(state, run, handlers, false)));
  const auto& screen = loop.terminal().backend().buffer();
  std::string status;
  for (std::uint16_t x = 0; x < 20; ++x) status += screen.at(x, 3).symbol.view();
  EXPECT_EQ(status, "Disconnected from th");
  std::string rule;
  for (std::uint16_t x = 0; x < 3; ++x) rule += screen.at(x, 0).symbol.view();
  EXPECT_EQ(rule, "───");
  EXPECT_TRUE(state.sidebar_visible);  // the configured start state, taken on the first frame
  EXPECT_EQ(loop.terminal().backend().get_cursor_position().value(), (::ow::tui::Position{0, 1}));
}

TEST(ScreenRenderLoopHandlers, KeyEventsFeedTheInputDebugLogTenAtMost) {
  AppState state;
  config::TuiConfig config;
  ScreenHandlers handlers(config);
  for (char c = 'a'; c <= 'k'; ++c) handlers.record_key_event(state, KeyEvent{::ow::tui::KeyCode::character(c)});
  ASSERT_EQ(state.key_event_log.size(), 10u);
  EXPECT_EQ(state.key_event_log.front(), "b");
  EXPECT_EQ(state.key_event_log.back(), "k");
}

}  // namespace
}  // namespace ow::cli::tui
