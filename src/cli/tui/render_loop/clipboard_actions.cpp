#include "cli/tui/render_loop/clipboard_actions.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cli/tui/clipboard/clipboard.hpp"
#include "cli/tui/command_help/key_vocabulary.hpp"
#include "cli/tui/interrogative_handler/interrogative_handler.hpp"
#include "cli/tui/state/app_state.hpp"
#include "cli/tui/surface/truncate.hpp"
#include "config/tui.hpp"

namespace ow::cli::tui {

namespace {

constexpr std::uint64_t kLinkCopyCap = 4096;

TerminalOutcome flash(TerminalContext& c, std::string text) {
  c.state.status_flash = Flash::lasting(std::move(text), FlashLevel::info, c.now);
  return {true};
}

std::string local_paste_label(const config::TuiConfig& config) {
  return command_help::first_key_label_for_command("local-paste", config.keyboard, "Ctrl+V");
}

// Why a link copy failed, in the words of the link transport.
std::string link_failure(const ClipboardWriteOutcome& outcome) {
  using O = ClipboardWriteOutcome;
  if (std::holds_alternative<O::TooLarge>(outcome.v)) return "destination exceeded clipboard size cap";
  if (const auto* f = std::get_if<O::EscapeWriteFailed>(&outcome.v)) return "OSC-52 write failed: " + f->error;
  if (const auto* f = std::get_if<O::LocalCopyFailed>(&outcome.v)) return "clipboard write failed: " + f->local_error;
  if (const auto* f = std::get_if<O::Unavailable>(&outcome.v)) return "no clipboard transport available: " + f->message;
  return {};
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
  const ClipboardWriteOutcome outcome = clipboard_of(c).copy(destination, kLinkCopyCap);
  if (reports_confirmed_copy(outcome)) {
    c.state.status_flash = Flash::lasting(fmt::format("copied {} to clipboard", destination), FlashLevel::success, c.now);
  } else {
    c.state.status_flash = Flash::lasting(
        fmt::format("link copy failed ({}); destination was: {}", link_failure(outcome), destination), FlashLevel::error, c.now);
  }
  return {true};
}

TerminalOutcome copy_job_url(TerminalContext& c, std::string_view url) {
  const ClipboardWriteOutcome outcome = clipboard_of(c).copy(url, kLinkCopyCap);
  if (reports_confirmed_copy(outcome)) {
    c.state.status_flash = Flash::lasting(fmt::format("Copied '{}' to clipboard via OSC 52.", url), FlashLevel::success, c.now);
  } else {
    c.state.status_flash =
        Flash::lasting(fmt::format("link copy failed ({}); URL was: {}", link_failure(outcome), url), FlashLevel::error, c.now);
  }
  return {true};
}

}  // namespace ow::cli::tui
