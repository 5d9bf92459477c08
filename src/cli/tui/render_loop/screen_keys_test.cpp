// The screen's keys and mouse: conversation paging and the wheel, the sidebar's toggles, the
// floating-window mouse layer, the compaction cancel and the window operations. Events are
// real bytes through the decoder; the regions are the ones the screen recorded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/tui/link/testing/link_testing.hpp"
#include "cli/tui/reducer/testing/reducer_testing.hpp"
#include "cli/tui/render_loop/mouse_handler.hpp"
#include "cli/tui/render_loop/testing/session_testing.hpp"

namespace ow::cli::tui {
namespace {

using testing::json_answer;
using testing::routes;
using Session = testing::KeySession;
using A = TerminalAction;

constexpr std::string_view kShiftPageUp = "\x1b[5;2~", kShiftPageDown = "\x1b[6;2~";

// SGR mouse reports: button code, 1-based column and row, press (M) or release (m).
std::string sgr(int code, int column, int row, char end = 'M') {
  return "\x1b[<" + std::to_string(code) + ";" + std::to_string(column + 1) + ";" + std::to_string(row + 1) + end;
}
std::string wheel_up(int column, int row) { return sgr(64, column, row); }
std::string wheel_down(int column, int row) { return sgr(65, column, row); }
std::string click(int column, int row) { return sgr(0, column, row) + sgr(0, column, row, 'm'); }

Session idle_session() { return Session(routes({})); }

TEST(ScreenKeys, ConversationPagesByTheViewportHeight) {
  struct Row {
    std::uint32_t offset, max;
    std::uint16_t page;
    std::string_view key;
    std::uint32_t expected;
    bool new_below_after;
  };
  const std::vector<Row> rows = {
      {0, 25, 10, kShiftPageUp, 10, true},    {20, 25, 10, kShiftPageUp, 25, true},
      {25, 25, 10, kShiftPageUp, 25, true},   {30, 25, 10, kShiftPageUp, 25, true},  // a shrunk maximum
      {0, 25, 0, kShiftPageUp, 1, true},      // no page measured yet: one line
      {15, 25, 10, kShiftPageDown, 5, true},  {5, 25, 10, kShiftPageDown, 0, false},
      {0, 25, 10, kShiftPageDown, 0, false},
  };
  for (const Row& r : rows) {
    Session s = idle_session();
    auto& v = s.link.state.viewport;
    v.conversation_scroll_offset = r.offset;
    v.conversation_max_scroll = r.max;
    v.viewport_rows = r.page;
    v.new_messages_below = true;
    s.type(r.key);
    EXPECT_EQ(v.conversation_scroll_offset, r.expected) << r.offset << " page " << r.page;
    EXPECT_EQ(v.new_messages_below, r.new_below_after) << r.offset << " page " << r.page;
    EXPECT_EQ(s.link.state.fast_redraw_pending, r.expected != r.offset) << "a move asks for the coalesced redraw";
  }
}

TEST(ScreenKeys, WheelScrollsWhatLiesUnderThePointer) {
  Session s = idle_session();
  auto& st = s.link.state;
  st.viewport.conversation_max_scroll = 100;
  st.viewport.hit_map.push_region({0, 0, 80, 30}, HitTarget{HitTargetKind::Conversation});
  st.viewport.hit_map.push_region({0, 30, 80, 5}, HitTarget{HitTargetKind::PromptBlock});
  HitTarget panel{HitTargetKind::UpdatesPanel};
  panel.second = 6;      // rows shown
  panel.body_line = 10;  // lines in all
  st.viewport.hit_map.push_region({0, 0, 80, 6}, panel);

  s.type(wheel_up(5, 10));
  EXPECT_EQ(st.viewport.conversation_scroll_offset, 3u) << "three lines per notch";
  s.type(wheel_up(5, 31));
  EXPECT_EQ(st.viewport.conversation_scroll_offset, 3u) << "the prompt takes no wheel";
  s.type(wheel_up(5, 2) + wheel_up(5, 2));
  EXPECT_EQ(st.conversation_updates_scroll, 4u) << "the panel stops at its content";
  EXPECT_EQ(st.viewport.conversation_scroll_offset, 3u);
  s.type(wheel_down(5, 2));
  EXPECT_EQ(st.conversation_updates_scroll, 1u);
  // Its scrollbar: the top row shows the oldest entries, the last row the newest.
  HitTarget bar = panel;
  bar.kind = HitTargetKind::UpdatesScrollbar;
  bar.first = 0;  // the track's top row
  st.viewport.hit_map.push_region({79, 0, 1, 6}, bar);
  s.type(sgr(0, 79, 3) + sgr(32, 79, 0));
  EXPECT_EQ(st.conversation_updates_scroll, 4u);
  s.type(sgr(32, 79, 5) + sgr(0, 79, 5, 'm'));
  EXPECT_EQ(st.conversation_updates_scroll, 0u);

  st.viewport.conversation_scroll_offset = 2;
  st.viewport.new_messages_below = true;
  s.type(wheel_down(5, 20));
  EXPECT_EQ(st.viewport.conversation_scroll_offset, 0u);
  EXPECT_FALSE(st.viewport.new_messages_below) << "back at the end, the view follows it again";

  s.config.mouse.enabled = false;
  s.type(wheel_up(5, 20));
  EXPECT_EQ(st.viewport.conversation_scroll_offset, 0u) << "the mouse switched off reaches no handler";
}

TEST(ScreenKeys, SidebarToggleAndPanesInBothLayouts) {
  // Ctrl+Shift+B toggles the sidebar, Ctrl+F4 the todos pane (pane 3).
  constexpr std::string_view kToggle = "\x1b[98;6u", kTodos = "\x1b[1;5S";
  struct Row {
    bool narrow, visible, overlay, todos_open;
    std::string_view key;
    bool visible_after, overlay_after, todos_open_after;
  };
  const std::vector<Row> rows = {
      {false, true, false, true, kToggle, false, false, true},  // wide: collapse
      {false, false, true, true, kToggle, true, false, true},   // wide: open, overlay closed
      {true, true, false, true, kToggle, true, true, true},     // narrow: the overlay opens
      {true, true, true, true, kToggle, true, false, true},
      {false, true, false, true, kTodos, true, false, false},   // in view: the pane toggles
      {false, true, false, false, kTodos, true, false, true},
      {false, false, false, false, kTodos, true, false, true},  // collapsed: shown with the pane open
      {false, false, false, true, kTodos, true, false, true},
      {true, true, false, false, kTodos, true, true, true},     // narrow, overlay closed: it opens
      {true, true, true, true, kTodos, true, true, false},
  };
  for (const Row& r : rows) {
    Session s = idle_session();
    auto& st = s.link.state;
    st.sidebar_narrow = r.narrow;
    st.sidebar_visible = r.visible;
    st.sidebar_overlay_open = r.overlay;
    st.sidebar_sections_expanded.expanded[2] = r.todos_open;
    s.type(r.key);
    const std::string row = std::to_string(&r - rows.data());
    EXPECT_EQ(st.sidebar_visible, r.visible_after) << "row " << row;
    EXPECT_EQ(st.sidebar_overlay_open, r.overlay_after) << "row " << row;
    EXPECT_EQ(st.sidebar_sections_expanded.expanded[2], r.todos_open_after) << "row " << row;
  }
}

TEST(ScreenKeys, SidebarClicks) {
  Session s = idle_session();
  auto& st = s.link.state;
  st.sidebar_visible = true;
  st.viewport.hit_map.push_region({80, 0, 1, 39}, HitTarget{HitTargetKind::SidebarToggle});
  st.viewport.hit_map.push_region({82, 10, 30, 1}, HitTarget{HitTargetKind::SidebarPaneHeader, 2});
  st.viewport.hit_map.push_region({82, 0, 30, 1}, HitTarget{HitTargetKind::SidebarPaneHeader, 0});
  s.type(click(90, 10));
  EXPECT_FALSE(st.sidebar_sections_expanded.expanded[1]) << "the jobs header closes its pane";
  s.type(click(90, 0));
  EXPECT_EQ(st.sidebar_sections_expanded.expanded, (std::array<bool, 3>{true, false, true})) << "the session pane has no toggle";
  s.type(click(80, 5));
  EXPECT_FALSE(st.sidebar_visible);

  st.viewport.hit_map.clear();
  st.sidebar_narrow = true;
  st.viewport.hit_map.push_region({0, 0, 3, 39}, HitTarget{HitTargetKind::MiniToggle});
  s.type(click(1, 3));
  EXPECT_TRUE(st.sidebar_overlay_open) << "the mini gutter opens the overlay";
}

TEST(ScreenKeys, ConversationScrollbarDrag) {
  Session s = idle_session();
  auto& st = s.link.state;
  st.viewport.conversation_max_scroll = 50;
  st.viewport.conversation_scroll_offset = 10;
  st.viewport.new_messages_below = true;
  st.viewport.hit_map.push_region({0, 0, 79, 20}, HitTarget{HitTargetKind::Conversation});
  st.viewport.hit_map.push_region({79, 0, 1, 20}, HitTarget{HitTargetKind::ConversationScrollbar});
  s.type(sgr(0, 79, 10) + sgr(32, 79, 0));  // press mid-track, drag to the top row
  EXPECT_EQ(st.viewport.conversation_scroll_offset, 50u) << "the top row shows the oldest line";
  s.type(sgr(32, 79, 19) + sgr(0, 79, 19, 'm'));
  EXPECT_EQ(st.viewport.conversation_scroll_offset, 0u) << "the last row shows the newest";
  EXPECT_FALSE(st.viewport.new_messages_below);
  EXPECT_FALSE(st.pointer.button_held);
}

TEST(ScreenKeys, ScrollbarRowToOffset) {
  struct Row {
    std::uint16_t row, top, height;
    std::uint64_t positions, expected;
  };
  for (const Row& r : std::vector<Row>{{5, 0, 1, 10, 0},    // a track of one row
                                       {0, 0, 20, 100, 0},  {19, 0, 20, 100, 99}, {25, 0, 20, 100, 99},
                                       {10, 0, 21, 101, 50}, {7, 4, 10, 0, 0},    {3, 4, 10, 9, 0}}) {
    EXPECT_EQ(scrollbar_row_to_offset(r.row, r.top, r.height, r.positions), r.expected)
        << r.row << " " << r.top << " " << r.height << " " << r.positions;
  }
}

TEST(ScreenKeys, FloatingWindowMouseLayer) {
  Session s = idle_session();
  auto& st = s.link.state;
  st.viewport.hit_map.push_region({0, 0, 120, 36}, HitTarget{HitTargetKind::Conversation});
  st.viewport.hit_map.push_region({10, 2, 100, 30}, HitTarget::window(FloatingWindow::JobsViewer));
  st.floating_window = FloatingWindow::JobsViewer;
  const auto decide = [&](const std::string& bytes) {
    ::ow::tui::InputDecoder decoder;
    decoder.feed(bytes, false);
    return handle_event(st, s.config, *decoder.next(), s.clock.now());
  };
  const A inside = decide(sgr(0, 50, 10));
  ASSERT_TRUE(inside.is<A::FloatingWindowMouse>()) << inside.name();
  EXPECT_EQ(inside.get_if<A::FloatingWindowMouse>()->kind, FloatingWindow::JobsViewer);
  EXPECT_TRUE(decide(wheel_up(50, 10)).is<A::FloatingWindowMouse>());
  EXPECT_TRUE(decide(wheel_up(2, 34)).is<A::MouseAction>()) << "a wheel outside passes to the screen";

  st.pending_interrogative = PendingInterrogative{};
  st.interrogative_takeover.emplace(core::InterrogativeId{}, PromptInput{});
  EXPECT_TRUE(decide(sgr(0, 50, 10)).is<A::MouseAction>()) << "over a viewer the takeover keeps the pointer";
  st.pending_interrogative.reset();
  st.interrogative_takeover.reset();

  s.type(click(2, 34));
  EXPECT_EQ(st.floating_window, FloatingWindow::None) << "a press outside a viewer dismisses it";
}

TEST(ScreenKeys, WindowOperations) {
  AppState st;
  st.navigation_active = true;
  st.esc_rewind_deadline = rt::Instant{} + std::chrono::seconds(9);
  st.open_floating_window(FloatingWindow::JobsViewer);
  EXPECT_EQ(st.floating_window, FloatingWindow::JobsViewer);
  EXPECT_FALSE(st.navigation_active) << "opening a window leaves card navigation";
  EXPECT_FALSE(st.esc_rewind_deadline);

  st.open_floating_window(FloatingWindow::HelpOverlay);
  EXPECT_EQ(st.floating_window, FloatingWindow::HelpOverlay);
  EXPECT_EQ(st.window_under_help, FloatingWindow::JobsViewer);
  EXPECT_EQ(st.dismiss_help_overlay(), FloatingWindow::HelpOverlay);
  EXPECT_EQ(st.floating_window, FloatingWindow::JobsViewer) << "help gives back the window it covered";
  EXPECT_EQ(st.window_under_help, FloatingWindow::None);
  EXPECT_EQ(st.dismiss_help_overlay(), FloatingWindow::None) << "no help open";

  st.error_dialog = ErrorDialogState{"t", "m", {}};
  st.open_floating_window(FloatingWindow::ErrorDialog);
  EXPECT_TRUE(st.error_dialog) << "the opening kind keeps its own state";
  st.open_floating_window(FloatingWindow::JobsViewer);
  EXPECT_FALSE(st.error_dialog) << "another kind drops it";
  EXPECT_EQ(st.dismiss_floating_window(), FloatingWindow::JobsViewer);
  EXPECT_EQ(st.dismiss_floating_window(), FloatingWindow::None);

  st.navigation_active = true;
  st.open_help_overlay();
  EXPECT_EQ(st.dismiss_help_overlay(), FloatingWindow::HelpOverlay);
  EXPECT_EQ(st.floating_window, FloatingWindow::None);
  EXPECT_FALSE(st.navigation_active);
}

TEST(ScreenKeys, ToolPhaseUpsert) {
  AppState st;
  const rt::Instant t0 = rt::Instant{} + std::chrono::seconds(1), t1 = t0 + std::chrono::seconds(5);
  st.record_tool_phase("call-1", 0, 0, t0);
  st.record_tool_phase("call-2", 0, 7, t1);
  st.record_tool_phase("call-1", 2, 42, t1);
  ASSERT_EQ(st.tool_phases.size(), 2u);
  EXPECT_EQ(st.tool_phases[0], (ToolPhaseRecord{"call-1", 2, 42, t0})) << "first seen stays";
  EXPECT_EQ(st.tool_phases[1], (ToolPhaseRecord{"call-2", 0, 7, t1}));
}

// Esc twice while a compaction runs sends the cancel to the daemon's route.
TEST(ScreenKeys, SecondEscCancelsTheCompaction) {
  const auto id = core::CompactionId::parse("0190a5a4-0000-7000-8000-0000000000c1").value();
  for (bool ok : {true, false}) {
    Session s(routes({{"POST /compact/" + id.to_string() + "/cancel",
                       ok ? json_answer(200, "{}") : json_answer(404, testing::error_body("not_found", "gone"))}}));
    auto& st = s.link.state;
    st.running_compactions = 1;
    st.compaction_in_progress = true;
    st.compaction_id = id;
    s.type("\x1b");
    ASSERT_TRUE(st.status_flash);
    EXPECT_EQ(st.status_flash->text, "Press Esc again to cancel compaction.");
    s.clock.advance(std::chrono::seconds(1));
    s.type("\x1b");
    EXPECT_EQ(st.status_flash->text, "Cancelling compaction");
    EXPECT_FALSE(st.compaction_in_progress);
    EXPECT_FALSE(st.compaction_cancel_deadline);
    s.link.handle_next("CompactionCancelled");
    const auto requests = s.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    if (ok) {
      EXPECT_EQ(st.status_flash->text, "Compaction cancellation requested");
      EXPECT_FALSE(st.compaction_in_progress);
    } else {
      EXPECT_TRUE(st.status_flash->text.starts_with("Compaction cancellation failed: ")) << st.status_flash->text;
      EXPECT_TRUE(st.compaction_in_progress) << "still running, so Esc can try again";
    }
  }
}

TEST(ScreenKeys, CancelWithoutAnAcceptedCompactionShowsNothing) {
  Session s = idle_session();
  auto& st = s.link.state;
  st.running_compactions = 1;  // the daemon's own compaction, whose id never came
  st.compaction_cancel_deadline = s.clock.now() + std::chrono::seconds(2);
  s.type("\x1b");
  EXPECT_FALSE(st.status_flash);
  EXPECT_FALSE(st.compaction_cancel_deadline);
  EXPECT_TRUE(s.link.channel_empty());
}

// A capability request and a goal proposal answer y and n (the form the view draws comes later).
TEST(ScreenKeys, CapabilityAndGoalAnswerYesAndNo) {
  const auto id = core::InterrogativeId::parse(testing::kQ1).value();
  const std::string respond = "POST /interrogative/" + std::string(testing::kQ1) + "/respond";
  struct Row {
    core::InterrogativeType type;
    std::string_view key;
    std::string_view body;
  };
  const std::vector<Row> rows = {
      {core::InterrogativeType::capability, "y", "true"},
      {core::InterrogativeType::capability, "\x0e", "false"},  // Ctrl+N
      {core::InterrogativeType::goal_proposal, "n", "false"},
      {core::InterrogativeType::goal_proposal, "\x19", "true"},  // Ctrl+Y
  };
  for (const Row& r : rows) {
    Session s(routes({{respond, json_answer(200, "{}")}}));
    auto& st = s.link.state;
    PendingInterrogative pending;
    pending.id = id;
    pending.type = r.type;
    pending.question = "Go on?";
    st.pending_interrogative = pending;
    st.interrogative_takeover.emplace(id, PromptInput{});
    // A frame has shown the whole question.
    TakeoverDrawReport seen{id};
    seen.question_end_visible = true;
    st.interrogative_takeover->apply_draw_report(seen);
    s.type("x");
    EXPECT_TRUE(s.server.requests().empty()) << "other keys answer nothing";
    s.type(r.key);
    const auto requests = s.wait_requests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].body.find(r.body), std::string::npos) << requests[0].body;
  }
}

TEST(ScreenKeys, TypingClosesTheOverlayAndTheAttachNotice) {
  Session s = idle_session();
  auto& st = s.link.state;
  st.sidebar_narrow = true;
  st.sidebar_overlay_open = true;
  st.theme_notice = "Theme 'neon' not found; using the default";
  s.type("a");
  EXPECT_EQ(st.prompt_input.text(), "a");
  EXPECT_FALSE(st.sidebar_overlay_open) << "typing hides the sidebar shown over the conversation";
  EXPECT_FALSE(st.theme_notice) << "the notice lasts until the first action";
}

TEST(ScreenKeys, RefusedSlashLineIsFlashedAndKept) {
  Session s = idle_session();
  s.type("/lsp restart\r");
  ASSERT_TRUE(s.link.state.status_flash);
  EXPECT_EQ(s.link.state.status_flash->text, "/lsp accepts no arguments or the `status` subcommand");
  EXPECT_EQ(s.link.state.status_flash->level, FlashLevel::warning);
  EXPECT_EQ(s.link.state.prompt_input.text(), "/lsp restart");
  EXPECT_FALSE(s.link.state.prompt_busy);
  EXPECT_TRUE(s.server.requests().empty()) << "nothing goes to the daemon";
}

TEST(ScreenKeys, ModelLabelClickStartsTheModelOptionCommand) {
  Session s = idle_session();
  auto& st = s.link.state;
  HitTarget model{HitTargetKind::StatusSegment, static_cast<std::uint32_t>(config::TuiStatusLineKind::model)};
  HitTarget perms{HitTargetKind::StatusSegment, static_cast<std::uint32_t>(config::TuiStatusLineKind::permissions)};
  st.viewport.hit_map.push_region({20, 39, 12, 1}, model);
  st.viewport.hit_map.push_region({34, 39, 15, 1}, perms);
  s.type("draft");
  s.type(sgr(0, 25, 39) + sgr(0, 40, 39, 'm'));
  EXPECT_EQ(st.prompt_input.text(), "draft") << "pressed on one segment, released on another: no click";
  s.type(click(25, 39));
  EXPECT_EQ(st.prompt_input.text(), "/model-option ");
}

TEST(ScreenKeys, ClicksOnTheStatusRowAndTheUpdatesRule) {
  Session s = idle_session();
  auto& st = s.link.state;
  st.viewport.hit_map.push_region({0, 39, 120, 1}, HitTarget{HitTargetKind::StatusLine});
  st.viewport.hit_map.push_region({5, 0, 75, 1}, HitTarget{HitTargetKind::UpdatesToggle});
  st.status_flash = Flash::lasting("Press Ctrl+C again to quit.", FlashLevel::warning, s.clock.now());
  s.type(click(60, 39));
  EXPECT_FALSE(st.status_flash) << "a click on the flash dismisses it";

  core::ConversationUpdateV1 update;
  update.text = core::ConversationUpdateText::make("The build is green").value();
  st.conversation_updates = {update};
  st.conversation_updates_seen.state = 2;
  st.conversation_updates_scroll = 4;
  s.type(click(10, 0));
  EXPECT_TRUE(st.conversation_updates_open) << "the rule opens the updates panel";
  EXPECT_EQ(st.conversation_updates_scroll, 0u) << "at its newest entry";
  s.type(click(10, 0));
  EXPECT_FALSE(st.conversation_updates_open);

  // The close mark dismisses the bar until a longer list comes.
  st.viewport.hit_map.push_region({2, 0, 1, 1}, HitTarget{HitTargetKind::UpdatesDismiss});
  s.type(click(10, 0));
  ASSERT_TRUE(st.conversation_updates_open);
  s.type(click(2, 0));
  EXPECT_EQ(st.conversation_updates_seen.state, 0) << "seen";
  EXPECT_FALSE(st.conversation_updates_open);
  st.set_conversation_updates({update});
  EXPECT_EQ(st.conversation_updates_seen.state, 0) << "the same list stays dismissed";
  st.set_conversation_updates({update, update});
  EXPECT_EQ(st.conversation_updates_seen.state, 2) << "a new entry shows the bar again";
}

TEST(ScreenKeys, ShiftPageUpScrollsBehindATakeoverAndAViewer) {
  Session s = idle_session();
  auto& st = s.link.state;
  st.viewport.conversation_max_scroll = 40;
  st.viewport.viewport_rows = 12;
  st.floating_window = FloatingWindow::JobsViewer;  // the jobs viewer
  PendingInterrogative pending;
  pending.type = core::InterrogativeType::confirmation;
  st.pending_interrogative = pending;
  st.interrogative_takeover.emplace(pending.id, PromptInput{});
  s.type(kShiftPageUp);
  EXPECT_EQ(st.viewport.conversation_scroll_offset, 12u);
  EXPECT_EQ(st.floating_window, FloatingWindow::JobsViewer) << "the viewer stays open";
  EXPECT_TRUE(st.interrogative_takeover) << "the question stays";
}

// The prompt drawn into a buffer as the frame does, so that the pointer maps onto its text.
TEST(ScreenKeys, PromptClicksAndDragsMapOntoTheDrawnText) {
  Session s = idle_session();
  auto& st = s.link.state;
  s.type("hello world");
  ::ow::tui::Buffer buffer(::ow::tui::Rect{0, 0, 40, 3});
  st.prompt_input.render_prompt_input_plain(::ow::tui::Rect{0, 1, 40, 1}, buffer, st.theme, true, {});
  st.viewport.hit_map.push_region({0, 0, 40, 3}, HitTarget{HitTargetKind::PromptBlock});

  s.type(click(3, 1));
  EXPECT_EQ(st.prompt_input.cursor(), (::ow::tui::TextPosition{0, 3})) << "a click puts the cursor there";
  EXPECT_FALSE(st.prompt_input.selection_range());

  s.type(sgr(0, 6, 1) + sgr(32, 8, 1) + sgr(32, 11, 1) + sgr(0, 11, 1, 'm'));
  const auto range = st.prompt_input.selection_range();
  ASSERT_TRUE(range);
  EXPECT_EQ(range->first, (::ow::tui::TextPosition{0, 6}));
  EXPECT_EQ(range->second, (::ow::tui::TextPosition{0, 11})) << "the drag selects \"world\"";

  st.pending_interrogative = PendingInterrogative{};
  st.interrogative_takeover.emplace(core::InterrogativeId{}, PromptInput{});
  const auto before = st.prompt_input.cursor();
  s.type(click(1, 1));
  EXPECT_EQ(st.prompt_input.cursor(), before) << "under a takeover the hidden prompt takes no click";
}

}  // namespace
}  // namespace ow::cli::tui
