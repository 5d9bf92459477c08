#include "cli/tui/session_picker/loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <set>
#include <thread>

#include "config/tui_keyboard.hpp"

namespace ow::cli::tui::session_picker {
namespace {

using ::ow::tui::KeyCode;
using ::ow::tui::KeyCodeKind;
using ::ow::tui::KeyEvent;
using ::ow::tui::KeyEventKind;

// Keys in order; a step with `wait_text` gives no event until the last frame shows that text
// (for reports from the termination thread), for at most 10 s.
struct Step {
  std::optional<KeyEvent> key;
  std::string wait_text;
};

class ScriptedFeed final : public PickerEventFeed {
 public:
  explicit ScriptedFeed(std::vector<KeyEvent> keys) {
    for (const KeyEvent& k : keys) steps_.push_back({k, {}});
  }
  explicit ScriptedFeed(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}
  std::optional<::ow::tui::Event> next_event(std::chrono::milliseconds) override {
    while (!steps_.empty() && !steps_.front().key) {
      if (!frames.empty() && frame_shows(frames.back(), steps_.front().wait_text)) {
        steps_.pop_front();
        continue;
      }
      if (std::chrono::steady_clock::now() - waiting_since() > std::chrono::seconds(10)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return std::nullopt;
    }
    waiting_.reset();
    if (steps_.empty() || !steps_.front().key) {
      ended_ = true;
      return std::nullopt;
    }
    ::ow::tui::Event event{*steps_.front().key};
    steps_.pop_front();
    return event;
  }
  bool ended() const override { return ended_; }
  void draw(const std::vector<std::string>& lines) override { frames.push_back(lines); }

  std::vector<std::vector<std::string>> frames;

 private:
  static bool frame_shows(const std::vector<std::string>& frame, std::string_view text) {
    for (const auto& line : frame)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  std::chrono::steady_clock::time_point waiting_since() {
    if (!waiting_) waiting_ = std::chrono::steady_clock::now();
    return *waiting_;
  }
  std::deque<Step> steps_;
  std::optional<std::chrono::steady_clock::time_point> waiting_;
  bool ended_ = false;
};

KeyEvent key(KeyCodeKind kind, KeyEventKind event = KeyEventKind::Press) { return KeyEvent{KeyCode(kind), 0, event}; }

SessionRow row(std::string_view id, bool metadata, bool live, Attachment attachment) {
  SessionRow r;
  r.summary.session_id = *core::SessionId::parse(id);
  r.summary.project_path = "/work/app";
  r.summary.effective_title = "title";
  r.summary.has_metadata = metadata;
  r.summary.is_live = live;
  r.attachment = attachment;
  return r;
}

bool frame_has(const std::vector<std::string>& frame, std::string_view text) {
  for (const auto& line : frame)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

TEST(SessionPickerLoop, SelectResumesOnlyWhatCanBeResumed) {
  struct Case {
    std::string name;
    SessionRow row;
    std::vector<KeyEvent> keys;
    PickerOutcome outcome;
    std::string status;  // shown in the last frame, when not resumed
  };
  const auto enter = key(KeyCodeKind::Enter);
  const std::vector<Case> cases = {
      {"stopped", row("0m0aaa-alpha", true, false, Attachment::exited), {enter}, PickerOutcome::resume, ""},
      {"live without an interface: the attach dialog, then Yes", row("0m0aaa-alpha", true, true, Attachment::live_no_interface),
       {enter, enter}, PickerOutcome::attach, ""},
      {"the attach dialog's No", row("0m0aaa-alpha", true, true, Attachment::live_no_interface),
       {enter, key(KeyCodeKind::Down), enter}, PickerOutcome::cancelled, "Enter Select"},
      {"live, attachment unknown", row("0m0aaa-alpha", true, true, Attachment::live_unknown), {enter},
       PickerOutcome::cancelled, "Session 0m0aaa-alpha is running, but TUI attachment status could not be verified."},
      {"no metadata", row("0m0aaa-alpha", false, false, Attachment::exited), {enter}, PickerOutcome::cancelled,
       "This session predates metadata tracking and cannot be resumed."},
      {"attached", row("0m0aaa-alpha", true, true, Attachment::live_attached), {enter}, PickerOutcome::cancelled,
       "Session 0m0aaa-alpha already has an attached TUI."},
      {"a released or repeated Enter is no choice", row("0m0aaa-alpha", true, false, Attachment::exited),
       {key(KeyCodeKind::Enter, KeyEventKind::Release), key(KeyCodeKind::Enter, KeyEventKind::Repeat)},
       PickerOutcome::cancelled, ""},
      {"Esc", row("0m0aaa-alpha", true, false, Attachment::exited), {key(KeyCodeKind::Esc)}, PickerOutcome::cancelled,
       ""},
  };
  for (const auto& c : cases) {
    PickerState state = initial_state({c.row}, "/work/app");
    ScriptedFeed feed(c.keys);
    const PickerChoice choice = run_picker(state, feed, config::TuiKeyboardConfig{});
    EXPECT_EQ(choice.outcome, c.outcome) << c.name;
    if (c.outcome == PickerOutcome::resume || c.outcome == PickerOutcome::attach) {
      EXPECT_EQ(choice.session_id, c.row.summary.session_id) << c.name;
    }
    if (!c.status.empty()) {
      EXPECT_TRUE(frame_has(feed.frames.back(), c.status)) << c.name;
    }
  }
}

TEST(SessionPickerLoop, LabelsAndEmptyTexts) {
  PickerState state = initial_state({row("0m0aaa-alpha", true, true, Attachment::live_no_interface),
                                     row("0m0aab-bravo", true, true, Attachment::live_attached),
                                     row("0m0aac-charl", true, false, Attachment::exited),
                                     row("0m0aad-delta", false, false, Attachment::exited)},
                                    "/work/app");
  const auto lines = picker_lines(state, config::TuiKeyboardConfig{}, std::chrono::system_clock::now());
  for (std::string_view text : {" Resume Session  [This project]", "title [live, no TUI]", "title [live, TUI attached]",
                                "title [exited]", "<no metadata>", "Enter Select"})
    EXPECT_TRUE(frame_has(lines, text)) << text;

  PickerState empty = initial_state({}, "/work/app");
  EXPECT_TRUE(frame_has(picker_lines(empty, config::TuiKeyboardConfig{}, std::chrono::system_clock::now()),
                        "No sessions for this project."));
  empty.show_all = true;
  EXPECT_TRUE(frame_has(picker_lines(empty, config::TuiKeyboardConfig{}, std::chrono::system_clock::now()),
                        "No resumable sessions found."));
}

KeyEvent ch(char32_t c, std::uint8_t modifiers = 0) { return KeyEvent{KeyCode::character(c), modifiers, KeyEventKind::Press}; }

// Operations that record what they were asked and answer from a script.
struct FakeOperations {
  std::vector<SessionRow> rows;
  std::vector<std::string> removed;
  std::atomic<int> terminations{0};
  TerminationReport report = TerminationReport::terminated;
  std::set<std::string> exited;

  PickerOperations operations() {
    PickerOperations ops;
    ops.reload = [this] { return rows; };
    ops.terminate = [this](const core::SessionId&) {
      ++terminations;
      return report;
    };
    ops.remove = [this](const core::SessionId& id) {
      removed.push_back(id.as_str());
      std::erase_if(rows, [&](const SessionRow& r) { return r.summary.session_id == id; });
      return "Session " + id.as_str() + " deleted.";
    };
    ops.exited = [this](const core::SessionId& id) { return exited.contains(id.as_str()); };
    return ops;
  }
};

TEST(SessionPickerLoop, KillDeleteNewAndCancel) {
  const auto enter = key(KeyCodeKind::Enter);
  const auto esc = key(KeyCodeKind::Esc);
  const auto down = key(KeyCodeKind::Down);
  struct Case {
    std::string name;
    SessionRow row;
    std::vector<Step> steps;
    PickerOutcome outcome;
    std::string shown;          // the last frame holds it
    int terminations = 0;
    std::size_t removed = 0;
  };
  const std::vector<Case> cases = {
      {"K on an attached row shows the Ctrl+C hint and opens no dialog", row("0m0aaa-alpha", true, true, Attachment::live_attached),
       {{ch(U'K', ::ow::tui::KeyModifiers::kShift), {}}}, PickerOutcome::cancelled,
       "Session 0m0aaa-alpha has an attached TUI. Use that TUI's Ctrl+C to terminate it."},
      {"K on a stopped row", row("0m0aaa-alpha", true, false, Attachment::exited),
       {{ch(U'K', ::ow::tui::KeyModifiers::kShift), {}}}, PickerOutcome::cancelled,
       "This session is not running; there is nothing to kill."},
      {"K then Kill terminates on a thread and reports", row("0m0aaa-alpha", true, true, Attachment::live_no_interface),
       {{ch(U'K', ::ow::tui::KeyModifiers::kShift), {}}, {enter, {}}, {std::nullopt, "Session 0m0aaa-alpha terminated."}},
       PickerOutcome::cancelled, "Session 0m0aaa-alpha terminated.", 1},
      {"K then Cancel", row("0m0aaa-alpha", true, true, Attachment::live_no_interface),
       {{ch(U'K', ::ow::tui::KeyModifiers::kShift), {}}, {down, {}}, {enter, {}}}, PickerOutcome::cancelled, "Enter Select"},
      {"D then Yes, delete", row("0m0aaa-alpha", true, false, Attachment::exited),
       {{ch(U'D', ::ow::tui::KeyModifiers::kShift), {}}, {enter, {}}}, PickerOutcome::cancelled,
       "Session 0m0aaa-alpha deleted.", 0, 1},
      {"D then Esc deletes nothing", row("0m0aaa-alpha", true, false, Attachment::exited),
       {{ch(U'D', ::ow::tui::KeyModifiers::kShift), {}}, {esc, {}}}, PickerOutcome::cancelled, "Enter Select", 0, 0},
      {"Ctrl+Shift+D deletes without a dialog", row("0m0aaa-alpha", true, false, Attachment::exited),
       {{ch(U'D', ::ow::tui::KeyModifiers::kShift | ::ow::tui::KeyModifiers::kCtrl), {}}}, PickerOutcome::cancelled,
       "Session 0m0aaa-alpha deleted.", 0, 1},
      {"N starts a new session", row("0m0aaa-alpha", true, false, Attachment::exited),
       {{ch(U'N', ::ow::tui::KeyModifiers::kShift), {}}}, PickerOutcome::new_session, ""},
      {"Ctrl+C leaves from an open dialog", row("0m0aaa-alpha", true, false, Attachment::exited),
       {{ch(U'D', ::ow::tui::KeyModifiers::kShift), {}}, {ch(U'c', ::ow::tui::KeyModifiers::kCtrl), {}}, {enter, {}}},
       PickerOutcome::cancelled, "Delete Session", 0, 0},
  };
  for (const auto& c : cases) {
    FakeOperations fake;
    fake.rows = {c.row};
    PickerState state = initial_state({c.row}, "/work/app");
    ScriptedFeed feed(c.steps);
    const PickerChoice choice = run_picker(state, feed, config::TuiKeyboardConfig{}, fake.operations());
    EXPECT_EQ(choice.outcome, c.outcome) << c.name;
    if (!c.shown.empty()) {
      EXPECT_TRUE(frame_has(feed.frames.back(), c.shown)) << c.name;
    }
    EXPECT_EQ(fake.terminations.load(), c.terminations) << c.name;
    EXPECT_EQ(fake.removed.size(), c.removed) << c.name;
  }
}

TEST(SessionPickerLoop, KillingShowsItsLabelUntilTheExitCheck) {
  FakeOperations fake;
  fake.rows = {row("0m0aaa-alpha", true, true, Attachment::live_no_interface),
               row("0m0aab-bravo", true, true, Attachment::live_no_interface)};
  fake.report = TerminationReport::pending;
  PickerState state = initial_state(fake.rows, "/work/app");
  const auto kill = ch(U'K', ::ow::tui::KeyModifiers::kShift);
  const auto enter = key(KeyCodeKind::Enter);
  ScriptedFeed feed(std::vector<Step>{{kill, {}},
                                      {enter, {}},
                                      {std::nullopt, "Termination of session 0m0aaa-alpha is pending — reconciling"},
                                      {key(KeyCodeKind::Down), {}},
                                      {kill, {}},
                                      {enter, {}},
                                      {std::nullopt, "Termination of session 0m0aab-bravo is pending — reconciling"}});
  run_picker(state, feed, config::TuiKeyboardConfig{}, fake.operations());
  EXPECT_TRUE(frame_has(feed.frames.back(), "title [killing]"));
  EXPECT_EQ(state.killing.size(), 2u);

  // Both daemons gone at once: one status names them both.
  fake.exited = {"0m0aaa-alpha", "0m0aab-bravo"};
  fake.rows = {};
  ScriptedFeed again(std::vector<KeyEvent>{});
  run_picker(state, again, config::TuiKeyboardConfig{}, fake.operations());
  EXPECT_TRUE(frame_has(again.frames.front(), "Sessions 0m0aaa-alpha, 0m0aab-bravo exited.")) << again.frames.front().back();
  EXPECT_TRUE(state.killing.empty());
}

TEST(SessionPickerLoop, SearchFiltersAndEscRestoresTheSelection) {
  SessionRow foo = row("0m0aab-bravo", true, false, Attachment::exited);
  foo.summary.effective_title = "fix the foo parser";
  SessionRow other = row("0m0aac-charl", true, false, Attachment::exited);
  PickerState state = initial_state({row("0m0aaa-alpha", true, false, Attachment::exited), foo, other}, "/work/app");
  const auto down = key(KeyCodeKind::Down);
  ScriptedFeed feed(std::vector<KeyEvent>{down, down, ch(U'r', ::ow::tui::KeyModifiers::kCtrl), ch(U'F'), ch(U'O'),
                                          ch(U'O')});
  run_picker(state, feed, config::TuiKeyboardConfig{});
  const auto& searched = feed.frames.back();
  EXPECT_TRUE(frame_has(searched, "  Search: FOO"));
  EXPECT_TRUE(frame_has(searched, "fix the foo parser"));
  EXPECT_FALSE(frame_has(searched, "0m0aac-charl"));
  EXPECT_TRUE(frame_has(searched, "Esc Cancel search"));

  ScriptedFeed more(std::vector<KeyEvent>{key(KeyCodeKind::Backspace), key(KeyCodeKind::Backspace),
                                          key(KeyCodeKind::Backspace), ch(U'z'), ch(U'z')});
  run_picker(state, more, config::TuiKeyboardConfig{});
  EXPECT_TRUE(frame_has(more.frames.back(), "No sessions match the current search."));

  ScriptedFeed leave(std::vector<KeyEvent>{key(KeyCodeKind::Esc), key(KeyCodeKind::Enter)});
  const PickerChoice choice = run_picker(state, leave, config::TuiKeyboardConfig{});
  EXPECT_FALSE(state.searching);
  EXPECT_EQ(choice.outcome, PickerOutcome::resume);
  EXPECT_EQ(choice.session_id->as_str(), "0m0aac-charl");   // the row selected before the search
}

}  // namespace
}  // namespace ow::cli::tui::session_picker
