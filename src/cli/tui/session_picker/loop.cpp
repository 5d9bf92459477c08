#include "cli/tui/session_picker/loop.hpp"

#include <unistd.h>

#include <cerrno>

#include "cli/tui/command_help/key_vocabulary.hpp"
#include "cli/tui/lifecycle/lifecycle.hpp"
#include "config/tui.hpp"
#include "config/tui_keyboard.hpp"
#include "tui_kit/event_reader.hpp"

namespace ow::cli::tui::session_picker {
namespace {

using command_help::key_event_matches_command;

std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) return text.append(width - text.size(), ' ');
  return text.append(" ");
}

std::string label_of(const PickerState& state, const SessionRow& row) {
  if (state.killing.contains(row.summary.session_id.as_str())) return "[killing]";
  if (!row.summary.is_live) return "[exited]";
  switch (row.attachment) {
    case Attachment::live_no_interface: return "[live, no TUI]";
    case Attachment::live_attached: return "[live, TUI attached]";
    case Attachment::live_unknown:
    case Attachment::exited: return "[live]";
  }
  return "[live]";
}

std::string title_cell(const PickerState& state, const SessionRow& row) {
  if (!row.summary.has_metadata) return "<no metadata>";
  const auto& s = row.summary;
  std::string title = s.effective_title ? *s.effective_title : s.last_user_message_preview.value_or("");
  title += ' ';
  title += label_of(state, row);
  return title;
}

std::string hint(std::string_view command, std::string_view fallback, std::string_view label,
                 const config::TuiKeyboardConfig& keyboard) {
  std::string text = command_help::chord_display_label(command_help::first_key_label_for_command(command, keyboard, fallback));
  text += ' ';
  text += label;
  return text;
}

class TerminalFeed final : public PickerEventFeed {
 public:
  TerminalFeed(TerminalGuard guard, ::ow::tui::EventReader reader)
      : guard_(std::move(guard)), reader_(std::move(reader)) {}
  ~TerminalFeed() override { guard_.restore(); }

  std::optional<::ow::tui::Event> next_event(std::chrono::milliseconds timeout) override {
    auto item = reader_.poll_event(timeout);
    if (!item) return std::nullopt;
    if (const auto* event = item->get_if<::ow::tui::Event>()) return *event;
    // A read error or the end of the input: the picker cannot go on, and leaves.
    ended_ = true;
    return std::nullopt;
  }
  bool ended() const override { return ended_; }
  void draw(const std::vector<std::string>& lines) override {
    std::string frame = "\x1b[H\x1b[2J";
    for (const auto& line : lines) frame += line + "\r\n";
    std::string_view rest = frame;
    while (!rest.empty()) {
      const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  TerminalGuard guard_;
  ::ow::tui::EventReader reader_;
  bool ended_ = false;
};

}  // namespace

std::expected<std::unique_ptr<PickerEventFeed>, std::string> open_terminal_picker_feed() {
  auto guard = ::ow::cli::tui::enter(config::TuiConfig{});
  if (!guard) return std::unexpected(guard.error().display());
  return std::make_unique<TerminalFeed>(std::move(*guard), ::ow::tui::EventReader::open());
}

std::vector<std::string> picker_lines(const PickerState& state, const config::TuiKeyboardConfig& keyboard,
                                      std::chrono::system_clock::time_point now) {
  std::vector<std::string> lines;
  std::string header = " Resume Session  [";
  header += state.show_all ? "All sessions" : "This project";
  header += ']';
  if (state.searching) header += "  Search: " + state.query;
  lines.push_back(header);
  lines.emplace_back();
  const auto visible = visible_rows(state);
  if (visible.empty()) {
    if (state.searching)
      lines.emplace_back("No sessions match the current search.");
    else if (state.show_all)
      lines.emplace_back("No resumable sessions found.");
    else
      lines.emplace_back("No sessions for this project. Press [N] for a new session, [Tab] for all sessions, [Esc] to exit.");
  } else {
    std::string head = "  ";
    head += padded("SESSION ID", 20);
    head += padded("LAST ACTIVITY", 18);
    head += state.show_all ? padded("TITLE", 20) + "PROJECT" : std::string("TITLE");
    lines.push_back(head);
    for (std::size_t i = 0; i < visible.size(); ++i) {
      const SessionRow& row = state.rows[visible[i]];
      const bool selected = state.table_has_selection && i == state.selected;
      std::string line = selected ? "> " : "  ";
      line += padded(row.summary.session_id.as_str(), 20);
      line += padded(relative_time(row.summary.last_activity_at.to_system(), now), 18);
      if (state.show_all) {
        const auto& project = row.summary.project_path;
        const std::string name =
            project && !project->filename().empty() ? project->filename().string() : std::string("?");
        line += padded(title_cell(state, row), 20) + name;
      } else {
        line += title_cell(state, row);
      }
      // The selected row is drawn in reverse video so it reads without colour.
      lines.push_back(selected ? "\x1b[7m" + line + "\x1b[0m" : line);
    }
  }
  lines.emplace_back();
  if (state.status) {
    lines.push_back(*state.status);
  } else {
    const std::string scope = state.show_all ? "This project" : "All sessions";
    lines.push_back(hint("session-picker-select", "Enter", "Select", keyboard) + "  " +
                    hint("session-picker-show-all", "Tab", scope, keyboard) + "  " +
                    hint("session-picker-cancel", "Esc", "Cancel", keyboard));
  }
  return lines;
}

PickerChoice run_picker(PickerState& state, PickerEventFeed& feed, const config::TuiKeyboardConfig& keyboard) {
  using ::ow::tui::KeyEventKind;
  bool dirty = true;
  for (;;) {
    if (dirty) feed.draw(picker_lines(state, keyboard, std::chrono::system_clock::now()));
    dirty = false;
    auto event = feed.next_event(std::chrono::milliseconds(1000));
    if (feed.ended()) return {};
    if (!event) {
      dirty = true;  // relative times move on
      continue;
    }
    if (event->get_if<::ow::tui::Resize>()) {
      dirty = true;
      continue;
    }
    const auto* key = event->get_if<::ow::tui::KeyEvent>();
    if (!key || key->kind == KeyEventKind::Release) continue;
    const bool repeat = key->kind == KeyEventKind::Repeat;
    dirty = true;
    if (key_event_matches_command("session-picker-cancel", *key, keyboard)) {
      if (repeat) continue;
      return {};
    }
    if (key_event_matches_command("session-picker-select", *key, keyboard)) {
      if (repeat) continue;
      const SessionRow* row = selected_row(state);
      if (!row) continue;
      const std::string id = row->summary.session_id.as_str();
      if (!row->summary.has_metadata) {
        state.status = "This session predates metadata tracking and cannot be resumed.";
      } else if (row->summary.is_live && row->attachment == Attachment::live_attached) {
        state.status = "Session " + id + " already has an attached TUI.";
      } else {
        return {PickerOutcome::resume, row->summary.session_id};
      }
      continue;
    }
    if (key_event_matches_command("session-picker-show-all", *key, keyboard)) {
      state.show_all = !state.show_all;
      state.status.reset();
      clamp_selection(state);
      continue;
    }
    if (key_event_matches_command("session-picker-up", *key, keyboard)) {
      if (move_selection(state, -1)) state.status.reset();
      continue;
    }
    if (key_event_matches_command("session-picker-down", *key, keyboard)) {
      if (move_selection(state, +1)) state.status.reset();
    }
  }
}

}  // namespace ow::cli::tui::session_picker
