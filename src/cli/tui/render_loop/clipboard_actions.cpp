#include "cli/tui/render_loop/clipboard_actions.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cli/tui/clipboard/clipboard.hpp"
#include "cli/tui/clipboard/url_copy.hpp"
#include "cli/tui/command_help/key_vocabulary.hpp"
#include "cli/tui/interrogative_handler/interrogative_handler.hpp"
#include "base/utf8.hpp"
#include "cli/tui/state/app_state.hpp"
#include "cli/tui/state/card_pushes.hpp"
#include "cli/tui/surface/selection.hpp"
#include "cli/tui/surface/truncate.hpp"
#include "config/tui.hpp"

namespace ow::cli::tui {

namespace {

TerminalOutcome flash(TerminalContext& c, std::string text) {
  c.state.status_flash = Flash::lasting(std::move(text), FlashLevel::info, c.now);
  return {true};
}

std::string local_paste_label(const config::TuiConfig& config) {
  return command_help::first_key_label_for_command("local-paste", config.keyboard, "Ctrl+V");
}

}  // namespace

Clipboard& clipboard_of(const TerminalContext& context) {
  static ProductionClipboard production;
  return context.clipboard != nullptr ? *context.clipboard : production;
}

std::string local_paste_hint(const config::TuiConfig& config) {
  return fmt::format("paste with OS shortcut or [{}]", local_paste_label(config));
}

TerminalOutcome copy_prompt_text(TerminalContext& c, std::string_view text, std::string_view label,
                                 std::optional<std::string> confirmed_suffix, std::optional<std::string> failure_suffix) {
  const ClipboardWriteOutcome outcome = clipboard_of(c).copy(text, c.config.copy.size_cap);
  if (reports_confirmed_copy(outcome)) {
    const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    std::string message = fmt::format("{} - {} lines", label, lines);
    if (confirmed_suffix) message += " - " + *confirmed_suffix;
    return flash(c, std::move(message));
  }
  std::string message = clipboard_status_text(outcome);
  if (failure_suffix) message += " " + *failure_suffix;
  return flash(c, std::move(message));
}

TerminalOutcome copy_prompt_full(TerminalContext& c) {
  std::optional<std::string> text = c.state.prompt_input.full_copy_text();
  if (!text) return flash(c, "No prompt to copy");
  c.state.local_paste_buffer = *text;
  return copy_prompt_text(c, *text, "Copy prompt", local_paste_hint(c.config), std::nullopt);
}

TerminalOutcome cut_prompt_full(TerminalContext& c) {
  std::optional<std::string> text = c.state.prompt_input.full_copy_text();
  if (!text) return flash(c, "No prompt to cut");
  c.state.local_paste_buffer = *text;
  c.state.prompt_input.clear();
  c.state.prompt_history.reset_navigation();
  c.state.recompute_prompt_typeahead();
  return copy_prompt_text(c, *text, "Cut prompt", local_paste_hint(c.config),
                          fmt::format("Press {} to restore.", local_paste_label(c.config)));
}

TerminalOutcome local_paste(TerminalContext& c) {
  AppState& s = c.state;
  if (!s.local_paste_buffer || s.local_paste_buffer->empty()) return flash(c, "Nothing to paste");
  s.prompt_input.insert_str(*s.local_paste_buffer);
  s.prompt_history.reset_navigation();
  s.recompute_prompt_typeahead();
  return {true};
}

TerminalOutcome copy_prompt_selection(TerminalContext& c) {
  std::optional<std::string> text = c.state.prompt_input.selected_copy_text();
  if (!text) return {};
  return copy_prompt_text(c, *text, "Copy prompt selection", std::nullopt, std::nullopt);
}

TerminalOutcome copy_interrogative_content(TerminalContext& c) {
  const std::optional<InterrogativeCopyTarget> target = interrogative_copy_target(c.state);
  if (!target || target->text.empty()) return flash(c, "No explanation to copy");
  return copy_prompt_text(c, target->text, target->label, std::nullopt, std::nullopt);
}

TerminalOutcome copy_session_id(TerminalContext& c) {
  const std::string id = std::string(c.state.session_id.as_str());
  const ClipboardWriteOutcome outcome = clipboard_of(c).copy(id, c.config.copy.size_cap);
  return flash(c, reports_confirmed_copy(outcome) ? "Copied session id " + id : clipboard_status_text(outcome));
}

TerminalOutcome copy_path(TerminalContext& c, std::string_view path) {
  const ClipboardWriteOutcome outcome = clipboard_of(c).copy(path, c.config.copy.size_cap);
  return flash(c, reports_confirmed_copy(outcome) ? "Copied " + truncate_path_for_flash(path) : clipboard_status_text(outcome));
}

TerminalOutcome copy_link_destination(TerminalContext& c, std::string_view destination) {
  const auto copied = copy_to_clipboard_capped(clipboard_of(c), destination);
  if (copied) {
    c.state.status_flash = Flash::lasting(fmt::format("copied {} to clipboard", destination), FlashLevel::success, c.now);
  } else {
    c.state.status_flash = Flash::lasting(
        fmt::format("link copy failed ({}); destination was: {}", copied.error(), destination), FlashLevel::error, c.now);
  }
  return {true};
}

TerminalOutcome copy_job_url(TerminalContext& c, std::string_view url) {
  const auto copied = copy_to_clipboard_capped(clipboard_of(c), url);
  if (copied) {
    c.state.status_flash = Flash::lasting(fmt::format("Copied '{}' to clipboard via OSC 52.", url), FlashLevel::success, c.now);
  } else {
    c.state.status_flash =
        Flash::lasting(fmt::format("link copy failed ({}); URL was: {}", copied.error(), url), FlashLevel::error, c.now);
  }
  return {true};
}

DeriveOptions derive_options_of(const config::TuiConfig& config) {
  return DeriveOptions{config.show_all_thinking_blocks, config.show_system_reminders};
}

TerminalOutcome copy_focused_card_backing(TerminalContext& c) {
  const std::optional<BackingText> backing = focused_card_backing_text(c.state, derive_options_of(c.config));
  if (!backing) return flash(c, "No focused card to copy");
  const ClipboardWriteOutcome outcome = clipboard_of(c).copy(backing->text, c.config.copy.size_cap);
  if (reports_confirmed_copy(outcome)) return flash(c, fmt::format("Copy card - {} lines", backing->lines));
  return flash(c, clipboard_status_text(outcome));
}

std::string selection_copy_status_text(const ClipboardWriteOutcome& outcome, std::string_view key_label) {
  std::string text = clipboard_status_text(outcome);
  if (reports_confirmed_copy(outcome)) {
    text += fmt::format(" Select card in NAV mode and press {} to copy entire card", key_label);
  }
  return text;
}

TerminalOutcome copy_current_selection(TerminalContext& c, bool explicit_copy) {
  const std::optional<std::string> text = selected_text(c.state);
  if (!text) return explicit_copy ? flash(c, "No selection to copy") : TerminalOutcome{};
  const ClipboardWriteOutcome outcome = clipboard_of(c).copy(*text, c.config.copy.size_cap);
  const std::string label = command_help::first_key_label_for_command("copy-card", c.config.keyboard, "ctrl+y");
  return flash(c, selection_copy_status_text(outcome, label));
}

namespace {

// The file a tool call works on, as its input names it.
std::optional<std::string> tool_call_path(const entry::ToolCall& call) {
  if (!call.input) return std::nullopt;
  for (std::string_view member : {"path", "file_path"}) {
    if (std::optional<std::string> path = json_string_member(*call.input, member); path && !path->empty()) return path;
  }
  return std::nullopt;
}

// Takes a staged value out of the state and copies it with `copy`.
template <class Copy>
TerminalOutcome take_staged(std::optional<std::string>& staged, Copy&& copy) {
  if (!staged) return {};
  const std::string value = std::move(*staged);
  staged.reset();
  return copy(value);
}

}  // namespace

CardCopyTarget card_copy_target(const ConversationView& view, const CardKey& key, DeriveOptions options) {
  using K = CardCopyTarget::Kind;
  if (key.tag == CardKeyTag::Entry) {
    if (const ConversationEntry* e = view.entry(key.value64)) {
      if (const auto* exported = e->get_if<entry::SessionExported>()) {
        if (!base::is_valid_utf8(exported->path)) return {K::InvalidExportPath, {}};
        return {K::ExportPath, exported->path};
      }
      if (const auto* sent = e->get_if<entry::FeedbackSent>()) return {K::FeedbackId, sent->feedback_id};
      if (const auto* call = e->get_if<entry::ToolCall>()) {
        if (std::optional<std::string> path = tool_call_path(*call)) return {K::CardText, std::move(*path)};
      }
    }
  }
  if (std::optional<BackingText> backing = card_backing_text(view, key, options); backing && !backing->text.empty()) {
    return {K::CardText, std::move(backing->text)};
  }
  return {};
}

TerminalOutcome copy_card_target(TerminalContext& c, const CardKey& key) {
  return copy_card_target(c, ConversationView::from_app_state(c.state), key, c.state.navigation_selected);
}

TerminalOutcome copy_card_target(TerminalContext& c, const ConversationView& view, const CardKey& key,
                                 std::optional<CardKey>& focus) {
  AppState& s = c.state;
  CardCopyTarget target = card_copy_target(view, key, derive_options_of(c.config));
  using K = CardCopyTarget::Kind;
  switch (target.kind) {
    case K::InvalidExportPath:
      s.status_flash = Flash::lasting("Export path is not valid UTF-8; nothing was copied", FlashLevel::warning, c.now);
      return {true};
    case K::ExportPath: s.staged_copy_export_path = std::move(target.text); return copy_export_path(c);
    case K::FeedbackId: s.staged_copy_feedback_id = std::move(target.text); return copy_feedback_id(c);
    case K::CardText: s.staged_copy_card_path = std::move(target.text); return copy_card_path(c);
    case K::Nothing: break;
  }
  if (focus == key) return {};
  focus = key;
  return {true};
}

TerminalOutcome copy_feedback_id(TerminalContext& c) {
  return take_staged(c.state.staged_copy_feedback_id, [&](const std::string& id) {
    const ClipboardWriteOutcome outcome = clipboard_of(c).copy(id, c.config.copy.size_cap);
    return flash(c, reports_confirmed_copy(outcome) ? "Copied feedback ID: " + id : clipboard_status_text(outcome));
  });
}

TerminalOutcome copy_export_path(TerminalContext& c) {
  return take_staged(c.state.staged_copy_export_path, [&](const std::string& path) { return copy_path(c, path); });
}

TerminalOutcome copy_card_path(TerminalContext& c) {
  return take_staged(c.state.staged_copy_card_path, [&](const std::string& path) { return copy_path(c, path); });
}

TerminalOutcome copy_jobs_text(TerminalContext& c) {
  return take_staged(c.state.staged_copy_jobs_text, [&](const std::string& text) {
    const ClipboardWriteOutcome outcome = clipboard_of(c).copy(text, c.config.copy.size_cap);
    return flash(c, reports_confirmed_copy(outcome) ? "Copied " + std::to_string(text.size()) + " bytes"
                                                    : clipboard_status_text(outcome));
  });
}

TerminalOutcome copy_todo_text(TerminalContext& c) {
  return take_staged(c.state.staged_copy_todo_text, [&](const std::string& text) {
    const ClipboardWriteOutcome outcome = clipboard_of(c).copy(text, c.config.copy.size_cap);
    return flash(c, reports_confirmed_copy(outcome) ? std::string("Copied selected todo") : clipboard_status_text(outcome));
  });
}

}  // namespace ow::cli::tui
