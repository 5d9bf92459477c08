#include "cli/tui/render_loop/feedback_modal_keys.hpp"

#include <fmt/format.h>

#include "cli/tui/command_help/key_vocabulary.hpp"
#include "base/uuid.hpp"
#include "cli/tui/link/feedback_link.hpp"
#include "cli/tui/link/feedback_submission.hpp"
#include "core/ids/directories.hpp"
#include "cli/tui/link/spawn_actions.hpp"
#include "cli/tui/popups/dialog.hpp"
#include "cli/tui/state/app_state.hpp"
#include "config/tui.hpp"

namespace ow::cli::tui {

namespace {

namespace tk = ::ow::tui;
using tk::KeyCodeKind;
using Status = FeedbackSubmitStatus::Kind;


bool feedback_key_matches(const TerminalContext& c, std::string_view id, const tk::KeyEvent& key) {
  return command_help::key_event_matches_command(id, key, c.config.keyboard);
}

bool feedback_text_blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

TerminalOutcome feedback_discard_dialog_key(AppState& s, FeedbackModalState& form, const tk::KeyEvent& key) {
  const DialogKeyAction action = dialog_key_action(key, 2, *form.discard_confirmation);
  switch (action.key) {
    case DialogKey::move_up:
      if (*form.discard_confirmation == 0) return {};
      form.discard_confirmation = 0;
      return {true};
    case DialogKey::move_down:
      if (*form.discard_confirmation == 1) return {};
      form.discard_confirmation = 1;
      return {true};
    case DialogKey::accept:
    case DialogKey::select: {
      const std::uint64_t chosen = action.key == DialogKey::accept ? *form.discard_confirmation : action.index;
      form.discard_confirmation.reset();
      if (chosen == 0) s.dismiss_floating_window();
      return {true};
    }
    case DialogKey::cancel: form.discard_confirmation.reset(); return {true};
    case DialogKey::ignore: break;
  }
  return {};
}

TerminalOutcome feedback_screenshot_key(TerminalContext& c, FeedbackModalState& form) {
  if (form.screenshots.size() < kFeedbackScreenshotLimit) {
    spawn_clipboard_image_capture(c.tasks.sender, c.tasks.runtime, c.refresh,
                                  clipboard_image::CaptureMode::FeedbackScreenshot, c.state.feedback_catalog_generation);
  } else {
    form.notice = FeedbackNotice::error(feedback_screenshot_limit_message());
  }
  return {true};
}

TerminalOutcome refresh_feedback_form(TerminalContext& c, FeedbackModalState& form) {
  form.retry_after_done();
  if (!c.state.tui_log_path) {
    form.notice = FeedbackNotice::error("The current TUI log is unavailable.");
  } else {
    form.refresh_artifacts(*c.state.tui_log_path);
    if (c.state.feedback_daemon_log_meta) form.prepend_daemon_log(*c.state.feedback_daemon_log_meta);
    form.notice = FeedbackNotice::info("Refreshed feedback log listing.");
  }
  spawn_feedback_metadata_fetch(c.tasks, c.state.feedback_catalog_generation);
  return {true};
}

void toggle_feedback_row(FeedbackModalState& form, std::size_t index) {
  if (index >= form.rows.size() || form.rows[index].unavailable_reason) return;
  form.rows[index].selected = !form.rows[index].selected;
  form.notice = {};
}

TerminalOutcome feedback_key_by_code(TerminalContext& c, FeedbackModalState& form, const tk::KeyEvent& key) {
  const bool shift = (key.modifiers & tk::KeyModifiers::kShift) != 0;
  const bool plain = key.modifiers == tk::KeyModifiers::kNone;
  const bool no_rows = form.rows.empty();
  switch (key.code.kind()) {
    case KeyCodeKind::Enter:
      if (form.focus == FeedbackFocus::Send) return submit_feedback_directly(c);
      if (form.focus == FeedbackFocus::Diagnostics) return {};
      if (shift) {
        form.apply_line_break_with_limit();
        return {true};
      }
      break;
    case KeyCodeKind::Up:
    case KeyCodeKind::Down:
      if (form.focus == FeedbackFocus::Send) return {};
      if (form.focus == FeedbackFocus::Diagnostics) {
        if (form.diagnostics_cursor) {
          std::size_t& cursor = *form.diagnostics_cursor;
          if (key.code.kind() == KeyCodeKind::Up) cursor = cursor == 0 ? 0 : cursor - 1;
          else cursor = std::min(cursor + 1, form.rows.empty() ? 0 : form.rows.size() - 1);
        }
        return {true};
      }
      break;
    case KeyCodeKind::Tab:
      form.focus = form.focus == FeedbackFocus::Message ? (no_rows ? FeedbackFocus::Send : FeedbackFocus::Diagnostics)
                   : form.focus == FeedbackFocus::Diagnostics ? FeedbackFocus::Send
                                                              : FeedbackFocus::Message;
      return {true};
    case KeyCodeKind::BackTab:
      form.focus = form.focus == FeedbackFocus::Message       ? FeedbackFocus::Send
                   : form.focus == FeedbackFocus::Diagnostics ? FeedbackFocus::Message
                                                              : (no_rows ? FeedbackFocus::Message : FeedbackFocus::Diagnostics);
      return {true};
    case KeyCodeKind::Esc:
      if (!feedback_text_blank(form.text())) form.discard_confirmation = 1;
      else c.state.dismiss_floating_window();
      return {true};
    case KeyCodeKind::Char:
      if (key.code.character() == U' ' && form.focus == FeedbackFocus::Diagnostics) {
        if (form.diagnostics_cursor) toggle_feedback_row(form, *form.diagnostics_cursor);
        return {true};
      }
      break;
    default: break;
  }
  if (form.focus != FeedbackFocus::Message) return {};
  if (plain && key.code.kind() == KeyCodeKind::Down && form.editor_down_to_end_of_line()) return {true};
  form.apply_key_with_limit(tk::Input::from(key));
  return {true};
}

bool scroll_feedback_diagnostics_to_row(FeedbackModalState& form, std::uint16_t row) {
  const tk::Rect track = *form.areas.scrollbar_track;
  const std::size_t total = form.diagnostics_total_lines, visible = form.diagnostics_viewport_height;
  if (track.height == 0 || total <= visible) return false;
  const std::size_t positions = total - visible;
  const std::size_t at = row > track.y ? row - track.y : 0;
  const std::size_t span = track.height > 1 ? track.height - 1u : 1u;
  const auto offset = static_cast<std::uint16_t>(std::min<std::size_t>(positions, (std::min<std::size_t>(at, span) * positions + span / 2) / span));
  if (offset == form.diagnostics_scroll) return false;
  form.diagnostics_scroll = offset;
  return true;
}

}  // namespace

TerminalOutcome submit_feedback_directly(TerminalContext& c) {
  AppState& s = c.state;
  if (!s.relayed_feedback_supported || !s.feedback_modal) return {};
  FeedbackModalState& form = *s.feedback_modal;
  if (!form.try_submit()) return {true};
  FeedbackSubmission submission;
  for (std::size_t i = 0; i < form.rows.size(); ++i) {
    if (!form.rows[i].selected) continue;
    if (form.is_local_tui_row(i) && !submission.tui_log_selected) {
      submission.tui_log_selected = true;
      submission.tui_log_path = form.rows[i].path;
    } else if (auto request = form.catalog_request_at(i)) {
      submission.diagnostics.push_back(std::move(*request));
    } else if (form.rows[i].daemon_log) {
      // The daemon attaches its own log.
      submission.daemon_log_selected = true;
    }
  }
  submission.text = form.resolved_text();
  submission.screenshots = form.screenshot_attachments();
  form.status = FeedbackSubmitStatus{FeedbackSubmitStatus::Kind::Sending, "", ""};
  form.notice = {};
  form.correlation_id = base::new_uuid_v4().to_string();
  submission.correlation_id = *form.correlation_id;
  submission.session_id = s.session_id.as_str();
  if (auto logs = core::logs_dir()) submission.logs_dir = std::move(*logs);
  spawn_feedback_submission_with_diagnostics(c.tasks, c.refresh, std::move(submission));
  return {true};
}

TerminalOutcome handle_feedback_modal_key(TerminalContext& c, const tk::KeyEvent& key) {
  AppState& s = c.state;
  if (!s.feedback_modal) {
    s.dismiss_floating_window();
    return {true};
  }
  FeedbackModalState& form = *s.feedback_modal;
  if (form.discard_confirmation) return feedback_discard_dialog_key(s, form, key);
  const bool sending = form.status.kind == Status::Sending;
  if ((form.status.kind == Status::Idle || sending) && key.kind != tk::KeyEventKind::Repeat) {
    if (feedback_key_matches(c, "paste-image", key)) return feedback_screenshot_key(c, form);
    if (feedback_key_matches(c, "pasted-image-remove", key)) {
      const std::size_t n = form.clear_screenshots();
      if (n == 0) return {};
      form.notice = FeedbackNotice::info(fmt::format("Removed {} screenshot{}", n, n == 1 ? "" : "s"));
      return {true};
    }
  }
  if (sending) return {};
  if (feedback_key_matches(c, "feedback-refresh", key)) return refresh_feedback_form(c, form);
  return feedback_key_by_code(c, form, key);
}

TerminalOutcome handle_feedback_modal_mouse(TerminalContext& c, const MouseActionInput& mouse) {
  AppState& s = c.state;
  if (!s.feedback_modal) return {};
  FeedbackModalState& form = *s.feedback_modal;
  if (form.status.kind == Status::Sending || form.discard_confirmation) return {};
  const tk::Position point{mouse.column, mouse.row};
  const auto inside = [&](const std::optional<tk::Rect>& r) { return r && r->contains(point); };
  switch (mouse.kind) {
    case MouseKind::LeftPress: break;
    case MouseKind::LeftRelease: return {};
    case MouseKind::WheelUp:
      form.diagnostics_scroll = form.diagnostics_scroll == 0 ? 0 : form.diagnostics_scroll - 1;
      return {true};
    case MouseKind::WheelDown: {
      const std::size_t visible = form.diagnostics_viewport_height, total = form.diagnostics_total_lines;
      const std::size_t largest = visible == 0 || total <= visible ? 0 : std::min<std::size_t>(total - visible, 65535);
      form.diagnostics_scroll = static_cast<std::uint16_t>(std::min<std::size_t>(form.diagnostics_scroll + 1u, largest));
      return {true};
    }
    default: return {};
  }
  if (inside(form.areas.send_button)) {
    form.focus = FeedbackFocus::Send;
    tk::KeyEvent enter;
    enter.code = KeyCodeKind::Enter;
    return handle_feedback_modal_key(c, enter);
  }
  if (inside(form.areas.scrollbar_track)) return {scroll_feedback_diagnostics_to_row(form, mouse.row)};
  for (const FeedbackRowRegion& region : form.row_regions) {
    if (!region.rect.contains(point)) continue;
    form.focus = FeedbackFocus::Diagnostics;
    form.diagnostics_cursor = region.row;
    const bool on_box = region.first_line_visible && mouse.row == region.rect.y && mouse.column >= region.rect.x + 2 &&
                        mouse.column < region.rect.x + 5;
    if (on_box) toggle_feedback_row(form, region.row);
    return {true};
  }
  if (inside(form.areas.message)) {
    form.focus = FeedbackFocus::Message;
    form.notice = {};
    form.move_cursor_to_mouse_point(mouse.column, mouse.row);
    return {true};
  }
  return {};
}

TerminalOutcome paste_into_feedback_modal(TerminalContext& c, std::string_view text) {
  FeedbackModalState& form = *c.state.feedback_modal;
  if (form.status.kind == Status::Sending || form.discard_confirmation) return {};
  form.focus = FeedbackFocus::Message;
  form.insert_paste(text, c.config.paste.collapse_threshold);
  return {true};
}

}  // namespace ow::cli::tui
