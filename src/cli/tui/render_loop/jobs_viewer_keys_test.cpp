// The open jobs viewer's keys as the render loop dispatches them, against a scripted daemon:
// paging and following the output, the stop confirmation, the search line and the copy key.
#include <gtest/gtest.h>

#include <mutex>

#include "base/record/api.hpp"
#include "cli/tui/clipboard/clipboard.hpp"
#include "cli/tui/jobs_viewer/render.hpp"
#include "cli/tui/link/jobs_viewer_requests.hpp"
#include "cli/tui/link/testing/link_testing.hpp"
#include "cli/tui/render_loop/event_handler.hpp"
#include "cli/tui/render_loop/jobs_viewer_keys.hpp"
#include "config/tui.hpp"
#include "tui_kit/input_decoder.hpp"

namespace ow::cli::tui {
namespace {

using httpc::testing::FakeServer;
using httpc::testing::Recorded;
using ::ow::tui::KeyCode;
using ::ow::tui::KeyCodeKind;
using ::ow::tui::KeyEvent;
using ::ow::tui::KeyModifiers;
namespace jv = jobs_viewer;

class KeptClipboard final : public Clipboard {
 public:
  ClipboardWriteOutcome copy(std::string_view text, std::uint64_t) override {
    kept = std::string(text);
    return ClipboardWriteOutcome{ClipboardWriteOutcome::SentByEscape{text.size()}};
  }
  std::string kept;
};

core::JobSnapshot job(std::string handle, core::JobStatus status = core::JobStatus{core::JobStatus::Running{}}) {
  core::JobSnapshot j;
  j.handle = std::move(handle);
  j.tool_name = "shell_exec";
  j.status = std::move(status);
  return j;
}

struct Viewer {
  std::mutex mutex;
  std::vector<std::string> requests;
  FakeServer server{[this](const Recorded& r) {
    {
      std::lock_guard lock(mutex);
      requests.push_back(r.method + " " + r.target);
    }
    if (r.method == "POST") return testing::json_answer(200, "{}");
    return testing::json_answer(200, rl::to_json(core::JobOutputPage{"sh", {}, 0, 4096, 10, "0123456789"}));
  }};
  testing::Link link{server.url("")};
  config::TuiConfig config;
  StateRefreshRuntime refresh;
  KeptClipboard clipboard;
  rt::Instant now{std::chrono::seconds(1000)};

  explicit Viewer(std::vector<core::JobSnapshot> jobs) {
    for (auto& j : jobs) link.state.async_jobs.push_back(JobRow{std::move(j)});
    link.state.open_floating_window(FloatingWindow::JobsViewer);
    link.state.jobs_viewer.selected_handle = link.state.async_jobs.front().job.handle;
    link.state.jobs_viewer.begin_detail_state(link.state.jobs_viewer.selected_handle, std::nullopt);
  }
  JobsViewerMk2State& v() { return link.state.jobs_viewer; }
  TerminalOutcome key(KeyEvent k) {
    TerminalContext c{link.state, config, link.tasks(), refresh, now, nullptr, &clipboard};
    return handle_terminal_event(c, TerminalAction{TerminalAction::FloatingWindowKey{k, FloatingWindow::JobsViewer}});
  }
  TerminalOutcome key(KeyCodeKind kind) { return key(KeyEvent{KeyCode(kind), KeyModifiers::kNone}); }
  TerminalOutcome ch(char32_t c, std::uint8_t modifiers = KeyModifiers::kNone) {
    return key(KeyEvent{KeyCode::character(c), modifiers});
  }
  // Every key of the bytes through the real dispatch.
  void type(std::string_view bytes) {
    ::ow::tui::InputDecoder decoder;
    decoder.feed(bytes, false);
    TerminalContext c{link.state, config, link.tasks(), refresh, now, nullptr, &clipboard};
    while (auto event = decoder.next()) handle_terminal_event(c, handle_event(link.state, config, *event, now));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return requests;
  }
};

TEST(JobsViewerKeys, PagingAndFollowingMoveTheOutputOffset) {
  struct Row {
    const char* name;
    std::uint64_t total, offset;
    KeyCodeKind key;
    std::uint64_t requested;
    bool following;
  };
  const Row rows[] = {
      {"End on 5,000 bytes", 5000, 0, KeyCodeKind::End, 3976, true},
      {"End on 500 bytes", 500, 0, KeyCodeKind::End, 0, true},
      {"PageUp from 1,000", 5000, 1000, KeyCodeKind::PageUp, 0, false},
      {"PageDown from 1,000", 9000, 1000, KeyCodeKind::PageDown, 5096, false},
      {"Home", 9000, 4096, KeyCodeKind::Home, 0, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Viewer w({job("sh")});
    w.v().following = !r.following;
    w.v().output_offset = r.offset;
    w.v().output_page = core::JobOutputPage{"sh", {}, r.offset, 4096, r.total, "x"};
    EXPECT_TRUE(w.key(r.key).redraw);
    EXPECT_EQ(w.v().output_offset, r.requested);
    EXPECT_EQ(w.v().following, r.following);
    EXPECT_EQ(w.v().paged, !r.following);
    w.link.handle_next("JobOutputLoaded");
    EXPECT_EQ(w.seen().back(), "GET /job/sh/output?channel=stdout&offset=" + std::to_string(r.requested) + "&limit=4096");
  }
}

TEST(JobsViewerKeys, SpaceSwitchesTheChannelAndKeysWithoutOutputAreNotTaken) {
  Viewer w({job("sh"), job("flow")});
  w.link.state.async_jobs[1].job.kind = core::KnownJobKind::ToolFlow;
  EXPECT_TRUE(w.ch(U' ').redraw);
  EXPECT_EQ(w.v().output_channel, core::JobOutputChannel::Stderr);
  w.link.handle_next("JobOutputLoaded");
  EXPECT_EQ(w.seen().back(), "GET /job/sh/output?channel=stderr&offset=0&limit=4096");
  w.v().selected_handle = "flow";
  for (KeyCodeKind k : {KeyCodeKind::End, KeyCodeKind::Home, KeyCodeKind::PageUp}) EXPECT_FALSE(w.key(k).redraw);
  EXPECT_FALSE(w.ch(U' ').redraw);
}

TEST(JobsViewerKeys, TheStopConfirmationOpensOnCancelAndOneStops) {
  Viewer w({job("sh"), job("done", core::JobStatus{core::JobStatus::Completed{0}}),
            job("queued", core::JobStatus{core::JobStatus::Queued{}})});
  for (const char* other : {"done", "queued"}) {
    w.v().selected_handle = other;
    EXPECT_FALSE(w.ch(U'c').redraw) << other;
    EXPECT_FALSE(w.v().stop_target) << other;
  }
  w.v().selected_handle = "sh";
  EXPECT_TRUE(w.ch(U'c').redraw);
  EXPECT_EQ(w.v().stop_target, "sh");
  EXPECT_EQ(w.v().stop_focus, 1u) << "the focus starts on Cancel";
  EXPECT_FALSE(w.ch(U'q').redraw) << "the confirmation takes the keys it knows";
  EXPECT_TRUE(w.key(KeyCodeKind::Enter).redraw);
  EXPECT_FALSE(w.v().stop_target) << "Enter on Cancel stops nothing";
  w.ch(U'C');
  w.key(KeyCodeKind::Esc);
  EXPECT_FALSE(w.v().stop_target);
  EXPECT_EQ(w.link.state.floating_window, FloatingWindow::JobsViewer) << "Esc closed only the confirmation";
  w.ch(U'c');
  w.key(KeyCodeKind::Down);
  EXPECT_EQ(w.v().stop_focus, 0u);
  w.key(KeyCodeKind::Up);
  w.ch(U'1');
  EXPECT_FALSE(w.v().stop_target);
  EXPECT_EQ(w.link.state.status_flash->text, "Stopping job sh");
  w.link.handle_next("JobCancelled");
  EXPECT_EQ(w.link.state.status_flash->text, "Killed job sh");
  EXPECT_EQ(w.seen().front(), "POST /job/sh/cancel");

  // A selection with a sub-row names it one-based.
  w.v().selected_sub = 0;
  w.ch(U'c');
  w.key(KeyCodeKind::Down);
  w.key(KeyCodeKind::Enter);
  EXPECT_EQ(w.link.state.status_flash->text, "Stopping job sh:1");
}

TEST(JobsViewerKeys, TheSearchLineTakesPlainCharacters) {
  Viewer w({job("build"), job("test")});
  w.ch(U'/');
  EXPECT_TRUE(w.v().search_active);
  w.type("bu");
  EXPECT_EQ(w.v().search_text, "bu");
  w.key(KeyCodeKind::Backspace);
  EXPECT_EQ(w.v().search_text, "b");
  EXPECT_FALSE(w.key(KeyCodeKind::Enter).redraw) << "Enter is not the search's";
  w.ch(U'A', KeyModifiers::kShift);
  EXPECT_TRUE(w.v().active_only) << "a character with a modifier is a command";
  EXPECT_EQ(w.v().search_text, "b");
  w.ch(U'Y', KeyModifiers::kShift);
  EXPECT_EQ(w.clipboard.kept, "build") << "a typed Y copies instead of searching";
  w.key(KeyCodeKind::Esc);
  EXPECT_FALSE(w.v().search_active);
  EXPECT_TRUE(w.v().search_text.empty());
  EXPECT_EQ(w.link.state.floating_window, FloatingWindow::JobsViewer);
  w.key(KeyCodeKind::Esc);
  EXPECT_EQ(w.link.state.floating_window, FloatingWindow::None) << "the next Esc closes the viewer";
}

TEST(JobsViewerKeys, TabSwitchesPanesOnlyInTheTabbedForm) {
  Viewer w({job("sh")});
  EXPECT_TRUE(w.key(KeyCodeKind::Tab).redraw) << "the key is taken";
  EXPECT_FALSE(w.v().detail_focused) << "two panes: nothing to switch to";
  w.v().narrow = true;
  w.key(KeyCodeKind::Tab);
  EXPECT_TRUE(w.v().detail_focused);
  w.v().detail_scroll = 30;
  w.key(KeyCodeKind::PageUp);
  EXPECT_EQ(w.v().detail_scroll, 10u) << "the detail side scrolls the pane";
  w.key(KeyCodeKind::Esc);
  EXPECT_FALSE(w.v().detail_focused);
}

TEST(JobsViewerKeys, UpAndDownMoveAndAskForTheNewDetail) {
  Viewer w({job("a"), job("b")});
  w.key(KeyCodeKind::Down);
  EXPECT_EQ(w.v().selected_handle, "b");
  w.link.handle_next("JobOutputLoaded");
  EXPECT_EQ(w.seen().back(), "GET /job/b/output?channel=stdout&offset=0&limit=4096");
}

// A sub-agent selected in the viewer whose conversation is one prompt.
Viewer& with_subagent(Viewer& w) {
  core::JobSnapshot agent = job("sa");
  agent.kind = core::KnownJobKind::Subagent;
  w.link.state.async_jobs = {JobRow{agent}};
  w.v().selected_handle = "sa";
  w.link.state.subagent_views["sa"].store_page({entry::UserPrompt{"Read the two notes."}});
  return w;
}

TEST(JobsViewerSubagent, ASecondClickWithin400MsCopiesTheCard) {
  struct Row {
    const char* name;
    std::int64_t after_ns;
    bool copies;
  };
  const Row rows[] = {{"400 ms later: a double-click", 400'000'000, true},
                      {"401 ms later: a new single click", 401'000'000, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Viewer w({job("sh")});
    with_subagent(w);
    HitTarget card{HitTargetKind::Card};
    card.card = CardKey::entry(0, 0);
    const auto mouse = [&](MouseKind kind) {
      TerminalContext c{w.link.state, w.config, w.link.tasks(), w.refresh, w.now, nullptr, &w.clipboard};
      return handle_terminal_event(
          c, TerminalAction{TerminalAction::FloatingWindowMouse{MouseActionInput{kind, 10, 5, card}, FloatingWindow::JobsViewer}});
    };
    mouse(MouseKind::LeftPress);
    EXPECT_TRUE(mouse(MouseKind::LeftRelease).redraw);
    ASSERT_TRUE(w.v().last_card_click);
    EXPECT_TRUE(w.clipboard.kept.empty()) << "one click copies nothing";
    w.now += std::chrono::nanoseconds(row.after_ns);
    mouse(MouseKind::LeftPress);
    mouse(MouseKind::LeftRelease);
    EXPECT_EQ(w.clipboard.kept, row.copies ? "Read the two notes." : "");
    EXPECT_EQ(w.v().last_card_click.has_value(), !row.copies) << "a double-click forgets the click";
  }
}

TEST(JobsViewerSubagent, TheWheelMovesTheHistoryWithinItsRange) {
  struct Row {
    const char* name;
    MouseKind kind;
    std::uint32_t from, max;
    bool fresh;
    std::uint32_t to;
    bool mark, fresh_after;
  };
  const Row rows[] = {
      {"up from 0", MouseKind::WheelUp, 0, 10, false, 3, true, false},
      {"up near the top stops at the maximum", MouseKind::WheelUp, 9, 10, false, 10, true, false},
      {"up at the maximum changes nothing", MouseKind::WheelUp, 10, 10, true, 10, false, true},
      {"down from 2 reaches the end and clears the mark", MouseKind::WheelDown, 2, 10, true, 0, true, false},
      {"down from 7 keeps the mark", MouseKind::WheelDown, 7, 10, true, 4, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Viewer w({job("sh")});
    with_subagent(w);
    SubagentViewState& view = w.link.state.subagent_views.at("sa");
    view.scroll_offset = row.from;
    view.max_scroll = row.max;
    view.new_content = row.fresh;
    w.link.state.fast_redraw_pending = false;
    TerminalContext c{w.link.state, w.config, w.link.tasks(), w.refresh, w.now, nullptr, &w.clipboard};
    handle_terminal_event(c, TerminalAction{TerminalAction::FloatingWindowMouse{
                                 MouseActionInput{row.kind, 10, 5, HitTarget{HitTargetKind::JobsHistory}}, FloatingWindow::JobsViewer}});
    EXPECT_EQ(view.scroll_offset, row.to);
    EXPECT_EQ(w.link.state.fast_redraw_pending, row.mark);
    EXPECT_EQ(view.new_content, row.fresh_after);
  }
}

TEST(JobsViewerSubagent, TabWalksTheCardsAndYCopiesTheConversation) {
  Viewer w({job("sh")});
  with_subagent(w);
  w.link.state.subagent_views.at("sa").store_page(
      {entry::UserPrompt{"first"}, entry::AssistantMessage{{core::ContentBlock{core::ContentBlock::Text{"answer", std::nullopt}}}}});
  const SubagentViewState& view = w.link.state.subagent_views.at("sa");
  const std::vector<CardKey> keys = jv::subagent_card_keys(w.link.state, "sa", DeriveOptions{}).value();
  ASSERT_EQ(keys.size(), 2u);
  w.key(KeyCodeKind::Tab);
  EXPECT_TRUE(w.v().detail_focused);
  EXPECT_EQ(view.navigation_selected, keys.back()) << "the last card";
  w.key(KeyCodeKind::Up);
  EXPECT_EQ(view.navigation_selected, keys.front());
  w.key(KeyCodeKind::Up);
  EXPECT_EQ(view.navigation_selected, keys.front()) << "the first card stays";
  w.ch(U'Y');
  EXPECT_EQ(w.clipboard.kept, "first\n\n[1] text\nanswer");
  w.key(KeyCodeKind::Esc);
  EXPECT_FALSE(w.v().detail_focused);
  EXPECT_FALSE(view.navigation_selected);
  // Closing the viewer ends any navigation of its conversations.
  w.key(KeyCodeKind::Tab);
  ASSERT_TRUE(view.navigation_selected);
  w.link.state.dismiss_floating_window();
  EXPECT_FALSE(view.navigation_selected);
}

}  // namespace
}  // namespace ow::cli::tui
