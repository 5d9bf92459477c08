#include "cli/tui/session_picker/loop.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "config/tui_keyboard.hpp"

namespace ow::cli::tui::session_picker {
namespace {

using ::ow::tui::KeyCode;
using ::ow::tui::KeyCodeKind;
using ::ow::tui::KeyEvent;
using ::ow::tui::KeyEventKind;

class ScriptedFeed final : public PickerEventFeed {
 public:
  explicit ScriptedFeed(std::vector<KeyEvent> keys) : keys_(keys.begin(), keys.end()) {}
  std::optional<::ow::tui::Event> next_event(std::chrono::milliseconds) override {
    if (keys_.empty()) {
      ended_ = true;
      return std::nullopt;
    }
    ::ow::tui::Event event{keys_.front()};
    keys_.pop_front();
    return event;
  }
  bool ended() const override { return ended_; }
  void draw(const std::vector<std::string>& lines) override { frames.push_back(lines); }

  std::vector<std::vector<std::string>> frames;

 private:
  std::deque<KeyEvent> keys_;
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
      {"live without an interface", row("0m0aaa-alpha", true, true, Attachment::live_no_interface), {enter},
       PickerOutcome::resume, ""},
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
    if (c.outcome == PickerOutcome::resume) {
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

}  // namespace
}  // namespace ow::cli::tui::session_picker
