#include "cli/tui/session_picker/loop.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <thread>

#include "base/utf8.hpp"
#include "cli/tui/command_help/key_vocabulary.hpp"
#include "cli/tui/lifecycle/lifecycle.hpp"
#include "cli/tui/popups/dialog.hpp"
#include "cli/tui/theme/resolve_theme.hpp"
#include "config/tui.hpp"
#include "config/tui_keyboard.hpp"
#include "tui_kit/ansi_backend.hpp"
#include "tui_kit/event_reader.hpp"
#include "tui_kit/terminal.hpp"
#include "tui_kit/writer.hpp"

namespace ow::cli::tui::session_picker {
namespace {

using command_help::key_event_matches_command;
using tui_theme::ThemeToken;

constexpr std::chrono::milliseconds kPollInterval{100};

// One table cell and the theme token it is drawn with.
struct Cell {
  std::string text;
  ThemeToken token = ThemeToken::body;
};

// What one frame shows, drawn as plain lines (tests) or into the terminal's buffer.
struct PickerView {
  std::string header;
  std::vector<std::string> columns;
  std::vector<std::uint16_t> widths;   // the last column takes the rest
  struct Row {
    std::vector<std::vector<Cell>> cells;   // a cell may be two runs: the title and its label
    ThemeToken token = ThemeToken::body;
    bool selected = false;
  };
  std::vector<Row> rows;
  std::optional<std::string> empty_text;
  std::string footer;
  bool footer_is_status = false;
  std::optional<DialogState> dialog;
};

std::pair<std::string, ThemeToken> label_of(const PickerState& state, const SessionRow& row) {
  if (state.killing.contains(row.summary.session_id.as_str())) return {"[killing]", ThemeToken::warning};
  if (!row.summary.is_live) return {"[exited]", ThemeToken::muted};
  switch (row.attachment) {
    case Attachment::live_no_interface: return {"[live, no TUI]", ThemeToken::warning};
    case Attachment::live_attached: return {"[live, TUI attached]", ThemeToken::muted};
    case Attachment::live_unknown:
    case Attachment::exited: return {"[live]", ThemeToken::muted};
  }
  return {"[live]", ThemeToken::muted};
}

std::vector<Cell> title_cell(const PickerState& state, const SessionRow& row, ThemeToken row_token) {
  if (!row.summary.has_metadata) return {{"<no metadata>", ThemeToken::muted}};
  const auto& s = row.summary;
  std::string title = s.effective_title ? *s.effective_title : s.last_user_message_preview.value_or("");
  auto [label, token] = label_of(state, row);
  return {{title + ' ', row_token}, {std::move(label), token}};
}

std::string hint(std::string_view command, std::string_view fallback, std::string_view label,
                 const config::TuiKeyboardConfig& keyboard) {
  std::string text = command_help::chord_display_label(command_help::first_key_label_for_command(command, keyboard, fallback));
  text += ' ';
  text += label;
  return text;
}

DialogState line_dialog(std::string title, std::vector<std::string> lines, std::vector<DialogChoice> choices,
                        std::uint64_t selected) {
  DialogState d;
  d.title = std::move(title);
  for (std::string& line : lines) d.body.push_back(::ow::tui::Line{{::ow::tui::Span{std::move(line), {}}}, {}, {}});
  d.choices = std::move(choices);
  d.selected = std::min<std::uint64_t>(selected, d.choices.size() - 1);
  return d;
}

std::optional<DialogState> open_dialog(const PickerState& state) {
  switch (state.dialog) {
    case PickerDialog::none: return std::nullopt;
    case PickerDialog::attach:
      return line_dialog("Attach TUI",
                         {"This session is already running, but does not have a TUI connected.",
                          "Do you want to attach to it?"},
                         {{"Yes", "Attach this TUI to the running session.", false},
                          {"No", "Return to the session list.", false}},
                         state.dialog_choice);
    case PickerDialog::kill:
      return line_dialog("Kill Session", {"Terminate this session's daemon?", "History is preserved for resume."},
                         {{"Kill", "Terminate the session's daemon process.", true},
                          {"Cancel", "Return to the session list.", false}},
                         state.dialog_choice);
    case PickerDialog::remove: return delete_session_confirmation::dialog(state.dialog_choice);
  }
  return std::nullopt;
}

PickerView picker_view(const PickerState& state, const config::TuiKeyboardConfig& keyboard,
                       std::chrono::system_clock::time_point now) {
  PickerView view;
  view.header = " Resume Session  [";
  view.header += state.show_all ? "All sessions" : "This project";
  view.header += ']';
  if (state.searching) view.header += "  Search: " + state.query;
  const auto visible = visible_rows(state);
  if (visible.empty()) {
    if (state.searching)
      view.empty_text = "No sessions match the current search.";
    else if (state.show_all)
      view.empty_text = "No resumable sessions found.";
    else
      view.empty_text = "No sessions for this project. Press [N] for a new session, [Tab] for all sessions, [Esc] to exit.";
  } else {
    view.columns = {"SESSION ID", "LAST ACTIVITY", "TITLE"};
    view.widths = {20, 18};
    if (state.show_all) {
      view.columns.emplace_back("PROJECT");
      view.widths.push_back(20);
    }
    for (std::size_t i = 0; i < visible.size(); ++i) {
      const SessionRow& row = state.rows[visible[i]];
      PickerView::Row out;
      out.token = row.summary.is_live || !row.summary.has_metadata ? ThemeToken::muted : ThemeToken::body;
      out.selected = state.table_has_selection && i == state.selected;
      out.cells.push_back({{row.summary.session_id.as_str(), out.token}});
      out.cells.push_back({{relative_time(row.summary.last_activity_at.to_system(), now), out.token}});
      out.cells.push_back(title_cell(state, row, out.token));
      if (state.show_all) {
        const auto& project = row.summary.project_path;
        out.cells.push_back(
            {{project && !project->filename().empty() ? project->filename().string() : std::string("?"), out.token}});
      }
      view.rows.push_back(std::move(out));
    }
  }
  if (state.status) {
    view.footer = *state.status;
    view.footer_is_status = true;
  } else {
    const std::string scope = state.show_all ? "This project" : "All sessions";
    std::vector<std::string> hints;
    if (state.searching) {
      hints = {hint("session-picker-select", "Enter", "Select", keyboard), hint("session-picker-up", "Up", "Move up", keyboard),
               hint("session-picker-down", "Down", "Move down", keyboard),
               hint("session-picker-show-all", "Tab", scope, keyboard),
               hint("session-picker-cancel", "Esc", "Cancel search", keyboard)};
    } else {
      hints = {hint("session-picker-select", "Enter", "Select", keyboard),
               hint("session-picker-show-all", "Tab", scope, keyboard),
               hint("session-picker-kill", "K", "Kill", keyboard),
               hint("session-picker-delete", "D", "Delete", keyboard),
               hint("session-picker-search", "Ctrl+R", "Search", keyboard),
               hint("session-picker-new", "N", "New", keyboard),
               hint("session-picker-cancel", "Esc", "Cancel", keyboard)};
    }
    for (const std::string& h : hints) view.footer += (view.footer.empty() ? "" : "  ") + h;
  }
  view.dialog = open_dialog(state);
  return view;
}

std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) return text.append(width - text.size(), ' ');
  return text.append(" ");
}

void paint(const PickerView& view, ::ow::tui::Frame& frame, const tui_theme::Theme& theme) {
  namespace tk = ::ow::tui;
  tk::Buffer& buffer = frame.buffer();
  const tk::Rect area = frame.area();
  buffer.set_style(area, theme.to_style(ThemeToken::app_background));
  for (std::uint16_t y = area.y; y < area.y + area.height; ++y)
    for (std::uint16_t x = area.x; x < area.x + area.width; ++x) buffer.at(x, y).set_symbol(" ");
  if (area.height < 3) return;
  auto bold = [&](ThemeToken token) {
    tk::Style style = theme.to_style(token);
    style.add_modifier = style.add_modifier | tk::Modifier::kBold;
    return style;
  };
  buffer.set_stringn(area.x, area.y, view.header, area.width, bold(ThemeToken::accent));
  std::uint16_t y = area.y + 2;
  const std::uint16_t footer_y = area.y + area.height - 1;
  if (view.empty_text) {
    buffer.set_stringn(area.x + 1, y, *view.empty_text, area.width > 1 ? area.width - 1 : 0, theme.to_style(ThemeToken::muted));
  } else {
    // Fixed widths for the id and the activity; the title takes the rest, less the project
    // column's 20 when it is shown.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> spans;   // x and width of each column
    std::uint16_t x = area.x + 2;
    const auto right = static_cast<std::uint16_t>(area.x + area.width);
    for (std::size_t c = 0; c < view.columns.size(); ++c) {
      const std::uint16_t room = x < right ? static_cast<std::uint16_t>(right - x) : 0;
      std::uint16_t width = room;
      if (c < view.widths.size() && c < 2) width = std::min(view.widths[c], room);
      if (c == 2 && view.columns.size() == 4) width = room > 40 ? static_cast<std::uint16_t>(room - 20) : std::min<std::uint16_t>(room, 20);
      spans.emplace_back(x, width);
      x = static_cast<std::uint16_t>(x + width);
    }
    for (std::size_t c = 0; c < view.columns.size(); ++c)
      buffer.set_stringn(spans[c].first, y, view.columns[c], spans[c].second, bold(ThemeToken::accent));
    ++y;
    for (const PickerView::Row& row : view.rows) {
      if (y + 1 >= footer_y) break;
      if (row.selected) {
        buffer.set_style(tk::Rect{area.x, y, area.width, 1}, theme.to_style(ThemeToken::selected));
        buffer.set_string(area.x, y, ">", theme.to_style(ThemeToken::selected));
      }
      for (std::size_t c = 0; c < row.cells.size() && c < spans.size(); ++c) {
        std::uint16_t cx = spans[c].first;
        // One cell of gap before the next column.
        const auto end = static_cast<std::uint16_t>(spans[c].first + (spans[c].second > 1 ? spans[c].second - 1 : spans[c].second));
        for (const Cell& cell : row.cells[c]) {
          if (cx >= end) break;
          tk::Style style = theme.to_style(cell.token);
          if (row.selected) style = theme.to_style(ThemeToken::selected);
          cx = buffer.set_stringn(cx, y, cell.text, end - cx, style).x;
        }
      }
      ++y;
    }
  }
  buffer.set_stringn(area.x + 1, footer_y, view.footer, area.width > 1 ? area.width - 1 : 0,
                     theme.to_style(view.footer_is_status ? ThemeToken::warning : ThemeToken::muted));
  if (view.dialog) render_dialog(*view.dialog, area, buffer, theme, ThemeToken::border);
}

class TerminalFeed final : public PickerEventFeed {
 public:
  using Screen = ::ow::tui::Terminal<::ow::tui::AnsiBackend<::ow::tui::FdWriter>>;
  TerminalFeed(TerminalGuard guard, ::ow::tui::EventReader reader, tui_theme::Theme theme)
      : guard_(std::move(guard)), reader_(std::move(reader)), theme_(theme),
        screen_(::ow::tui::AnsiBackend<::ow::tui::FdWriter>(::ow::tui::FdWriter(STDOUT_FILENO))) {}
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
  void draw(const std::vector<std::string>&) override {}
  std::expected<void, std::string> render(const PickerState& state, const config::TuiKeyboardConfig& keyboard,
                                          std::chrono::system_clock::time_point now) override {
    const PickerView view = picker_view(state, keyboard, now);
    auto drawn = screen_.draw([&](::ow::tui::Frame& frame) { paint(view, frame, theme_); });
    if (!drawn) return std::unexpected("render: " + drawn.error().message());
    return {};
  }

 private:
  TerminalGuard guard_;
  ::ow::tui::EventReader reader_;
  tui_theme::Theme theme_;
  Screen screen_;
  bool ended_ = false;
};

// Where termination threads report; shared with them, so a report after the picker has
// returned lands here and is dropped with it.
struct TerminationChannel {
  std::mutex mutex;
  std::deque<std::pair<std::string, TerminationReport>> reports;
};

bool start_termination(const std::shared_ptr<TerminationChannel>& channel, const PickerOperations& operations,
                       const core::SessionId& id) {
  if (!operations.terminate) return false;
  try {
    std::thread worker([channel, terminate = operations.terminate, id] {
      // Thread names hold 15 bytes; the id's start is what tells them apart in a listing.
      const std::string name = ("picker-kill-" + id.as_str()).substr(0, 15);
      ::pthread_setname_np(::pthread_self(), name.c_str());
      const TerminationReport report = terminate(id);
      const std::lock_guard lock(channel->mutex);
      channel->reports.emplace_back(id.as_str(), report);
    });
    worker.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

std::string exited_status(const std::vector<std::string>& ids) {
  std::string joined;
  for (const std::string& id : ids) joined += (joined.empty() ? "" : ", ") + id;
  return (ids.size() > 1 ? "Sessions " : "Session ") + joined + " exited.";
}

void reload(PickerState& state, const PickerOperations& operations) {
  if (operations.reload) replace_rows(state, operations.reload());
}

// Drains the termination reports and the exit checks of the ids being killed.
void settle_terminations(PickerState& state, TerminationChannel& channel, const PickerOperations& operations) {
  std::deque<std::pair<std::string, TerminationReport>> reports;
  {
    const std::lock_guard lock(channel.mutex);
    reports.swap(channel.reports);
  }
  for (auto& [id, report] : reports) {
    switch (report) {
      case TerminationReport::terminated:
        state.killing.erase(id);
        reload(state, operations);
        state.status = "Session " + id + " terminated.";
        break;
      case TerminationReport::pending: state.status = "Termination of session " + id + " is pending — reconciling"; break;
      case TerminationReport::already_cleaned:
        state.killing.erase(id);
        reload(state, operations);
        state.status = "Session " + id + " is already cleaned.";
        break;
    }
  }
  if (state.killing.empty() || !operations.exited) return;
  std::vector<std::string> gone;
  for (const std::string& id : state.killing) {
    const auto parsed = core::SessionId::parse(id);
    if (parsed && operations.exited(*parsed)) gone.push_back(id);
  }
  if (gone.empty()) return;
  for (const std::string& id : gone) state.killing.erase(id);
  reload(state, operations);
  state.status = exited_status(gone);
}

void delete_selected(PickerState& state, const PickerOperations& operations) {
  const SessionRow* row = selected_row(state);
  if (!row || !operations.remove) return;
  const core::SessionId id = row->summary.session_id;
  const std::string status = operations.remove(id);
  reload(state, operations);
  state.status = status;
}

// Enter on the selected row: the choice, or nothing with a status or a dialog.
std::optional<PickerChoice> select(PickerState& state) {
  const SessionRow* row = selected_row(state);
  if (!row) return std::nullopt;
  const std::string id = row->summary.session_id.as_str();
  if (!row->summary.has_metadata) {
    state.status = "This session predates metadata tracking and cannot be resumed.";
    return std::nullopt;
  }
  if (row->summary.is_live) {
    switch (row->attachment) {
      case Attachment::live_no_interface:
        state.dialog = PickerDialog::attach;
        state.dialog_choice = 0;
        return std::nullopt;
      case Attachment::live_attached: state.status = "Session " + id + " already has an attached TUI."; return std::nullopt;
      case Attachment::live_unknown:
        state.status = "Session " + id + " is running, but TUI attachment status could not be verified.";
        return std::nullopt;
      case Attachment::exited: break;
    }
  }
  return PickerChoice{PickerOutcome::resume, row->summary.session_id};
}

void kill_selected(PickerState& state) {
  const SessionRow* row = selected_row(state);
  if (!row) return;
  const std::string id = row->summary.session_id.as_str();
  if (state.killing.contains(id)) {
    state.status = "Termination of session " + id + " is already in progress.";
  } else if (!row->summary.is_live || row->attachment == Attachment::exited) {
    state.status = "This session is not running; there is nothing to kill.";
  } else if (row->attachment == Attachment::live_attached) {
    state.status = "Session " + id + " has an attached TUI. Use that TUI's Ctrl+C to terminate it.";
  } else {
    state.dialog = PickerDialog::kill;
    state.dialog_choice = 0;
  }
}

// The open dialog takes the key; the choice when the attach dialog is confirmed.
std::optional<PickerChoice> dialog_key(PickerState& state, const ::ow::tui::KeyEvent& key,
                                       const std::shared_ptr<TerminationChannel>& channel,
                                       const PickerOperations& operations) {
  const std::uint8_t decided = confirm_two_choice_key(state.dialog_choice, key);
  if (decided == 1) state.dialog = PickerDialog::none;
  if (decided != 0) return std::nullopt;
  const PickerDialog confirmed = state.dialog;
  state.dialog = PickerDialog::none;
  const SessionRow* row = selected_row(state);
  if (!row) return std::nullopt;
  const core::SessionId id = row->summary.session_id;
  switch (confirmed) {
    case PickerDialog::attach: return PickerChoice{PickerOutcome::attach, id};
    case PickerDialog::kill:
      state.killing.insert(id.as_str());
      if (!start_termination(channel, operations, id)) {
        state.killing.erase(id.as_str());
        state.status = "Failed to start termination of session " + id.as_str() + ".";
      }
      reload(state, operations);
      break;
    case PickerDialog::remove: delete_selected(state, operations); break;
    case PickerDialog::none: break;
  }
  return std::nullopt;
}

bool printable(const ::ow::tui::KeyEvent& key) {
  using ::ow::tui::KeyModifiers;
  return key.code.kind() == ::ow::tui::KeyCodeKind::Char &&
         (key.modifiers & (KeyModifiers::kCtrl | KeyModifiers::kAlt)) == 0 && key.code.character() >= 0x20 &&
         key.code.character() != 0x7f;
}

void pop_last_code_point(std::string& text) {
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.back());
    text.pop_back();
    if ((byte & 0xC0) != 0x80) break;
  }
}

void reselect(PickerState& state, const std::optional<core::SessionId>& id) {
  state.selected = 0;
  if (id) {
    const auto visible = visible_rows(state);
    for (std::size_t i = 0; i < visible.size(); ++i)
      if (state.rows[visible[i]].summary.session_id == *id) state.selected = i;
  }
  clamp_selection(state);
}

// A key while searching; the choice when it selected one.
std::optional<PickerChoice> search_key(PickerState& state, const ::ow::tui::KeyEvent& key,
                                       const config::TuiKeyboardConfig& keyboard) {
  if (key_event_matches_command("session-picker-cancel", key, keyboard)) {
    state.searching = false;
    state.query.clear();
    reselect(state, state.selection_before_search);
    return std::nullopt;
  }
  if (key.code.kind() == ::ow::tui::KeyCodeKind::Backspace && key.modifiers == ::ow::tui::KeyModifiers::kNone) {
    pop_last_code_point(state.query);
    reselect(state, std::nullopt);
    return std::nullopt;
  }
  if (key_event_matches_command("session-picker-select", key, keyboard)) return select(state);
  if (key_event_matches_command("session-picker-up", key, keyboard)) {
    move_selection(state, -1);
    return std::nullopt;
  }
  if (key_event_matches_command("session-picker-down", key, keyboard)) {
    move_selection(state, +1);
    return std::nullopt;
  }
  if (key_event_matches_command("session-picker-show-all", key, keyboard)) {
    state.show_all = !state.show_all;
    reselect(state, std::nullopt);
    return std::nullopt;
  }
  if (printable(key)) {
    base::append_utf8(state.query, key.code.character());
    reselect(state, std::nullopt);
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> PickerEventFeed::render(const PickerState& state,
                                                         const config::TuiKeyboardConfig& keyboard,
                                                         std::chrono::system_clock::time_point now) {
  draw(picker_lines(state, keyboard, now));
  return {};
}

std::expected<std::unique_ptr<PickerEventFeed>, std::string> open_terminal_picker_feed(const config::TuiConfig& config) {
  auto guard = ::ow::cli::tui::enter(config);
  if (!guard) return std::unexpected("terminal setup: " + guard.error().display());
  const tui::theme::ResolvedTheme resolved = tui::theme::resolve_theme(
      config, guard->dark_background(),
      guard->color_mode() == ColorMode::TrueColor ? tui_theme::ColorMode::TrueColor : tui_theme::ColorMode::Ansi256);
  return std::make_unique<TerminalFeed>(std::move(*guard), ::ow::tui::EventReader::open(), resolved.theme);
}

std::vector<std::string> picker_lines(const PickerState& state, const config::TuiKeyboardConfig& keyboard,
                                      std::chrono::system_clock::time_point now) {
  const PickerView view = picker_view(state, keyboard, now);
  std::vector<std::string> lines{view.header, ""};
  if (view.empty_text) {
    lines.push_back(*view.empty_text);
  } else {
    std::string head = "  ";
    for (std::size_t c = 0; c < view.columns.size(); ++c)
      head += c + 1 < view.columns.size() ? padded(view.columns[c], c < 2 ? view.widths[c] : 20) : view.columns[c];
    lines.push_back(head);
    for (const PickerView::Row& row : view.rows) {
      std::string line = row.selected ? "> " : "  ";
      for (std::size_t c = 0; c < row.cells.size(); ++c) {
        std::string cell;
        for (const Cell& run : row.cells[c]) cell += run.text;
        line += c + 1 < row.cells.size() ? padded(std::move(cell), c < 2 ? view.widths[c] : 20) : cell;
      }
      lines.push_back(row.selected ? "\x1b[7m" + line + "\x1b[0m" : line);
    }
  }
  if (view.dialog) {
    lines.emplace_back();
    lines.push_back("[" + view.dialog->title + "]");
    for (const auto& body : view.dialog->body) {
      std::string text;
      for (const auto& span : body.spans) text += span.content;
      lines.push_back(text);
    }
    for (std::size_t i = 0; i < view.dialog->choices.size(); ++i)
      lines.push_back((i == view.dialog->selected ? "> " : "  ") + view.dialog->choices[i].label + " — " +
                      view.dialog->choices[i].description);
  }
  lines.emplace_back();
  lines.push_back(view.footer);
  return lines;
}

PickerChoice run_picker(PickerState& state, PickerEventFeed& feed, const config::TuiKeyboardConfig& keyboard,
                        const PickerOperations& operations) {
  using ::ow::tui::KeyEventKind;
  const auto channel = std::make_shared<TerminationChannel>();
  for (;;) {
    settle_terminations(state, *channel, operations);
    if (auto drawn = feed.render(state, keyboard, std::chrono::system_clock::now()); !drawn)
      return {PickerOutcome::cancelled, std::nullopt, std::move(drawn.error())};
    auto event = feed.next_event(kPollInterval);
    if (feed.ended()) return {};
    if (!event) continue;
    const auto* key = event->get_if<::ow::tui::KeyEvent>();
    if (!key || key->kind == KeyEventKind::Release) continue;
    const bool enter_or_esc =
        key->code.kind() == ::ow::tui::KeyCodeKind::Enter || key->code.kind() == ::ow::tui::KeyCodeKind::Esc;
    if (key->kind == KeyEventKind::Repeat && enter_or_esc) continue;
    // Ctrl+C leaves from anywhere, dialog or search included.
    if (key->code == ::ow::tui::KeyCode::character(U'c') && (key->modifiers & ::ow::tui::KeyModifiers::kCtrl)) return {};
    if (state.dialog != PickerDialog::none) {
      if (auto choice = dialog_key(state, *key, channel, operations)) return *choice;
      continue;
    }
    if (state.searching) {
      if (auto choice = search_key(state, *key, keyboard)) return *choice;
      continue;
    }
    if (key_event_matches_command("session-picker-search", *key, keyboard)) {
      const SessionRow* row = selected_row(state);
      state.selection_before_search = row ? std::optional(row->summary.session_id) : std::nullopt;
      state.searching = true;
      state.query.clear();
      state.status.reset();
    } else if (key_event_matches_command("session-picker-cancel", *key, keyboard)) {
      return {};
    } else if (key_event_matches_command("session-picker-select", *key, keyboard)) {
      if (auto choice = select(state)) return *choice;
    } else if (key_event_matches_command("session-picker-kill", *key, keyboard)) {
      kill_selected(state);
    } else if (key_event_matches_command("session-picker-delete-direct", *key, keyboard)) {
      delete_selected(state, operations);
    } else if (key_event_matches_command("session-picker-delete", *key, keyboard)) {
      if (selected_row(state)) {
        state.dialog = PickerDialog::remove;
        state.dialog_choice = 0;
      }
    } else if (key_event_matches_command("session-picker-new", *key, keyboard)) {
      return {PickerOutcome::new_session, std::nullopt};
    } else if (key_event_matches_command("session-picker-show-all", *key, keyboard)) {
      state.show_all = !state.show_all;
      clamp_selection(state);
      state.status.reset();
      state.dialog = PickerDialog::none;
    } else if (key_event_matches_command("session-picker-up", *key, keyboard)) {
      move_selection(state, -1);
    } else if (key_event_matches_command("session-picker-down", *key, keyboard)) {
      move_selection(state, +1);
    }
  }
}

}  // namespace ow::cli::tui::session_picker
