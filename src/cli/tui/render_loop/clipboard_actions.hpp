// The copy, cut and paste actions of the prompt, and the copies the mouse asks for (the
// session id, a flagged file's path, a link's destination). Each reports through one Info
// flash; a copy never fails loudly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/tui/clipboard/clipboard.hpp"
#include "cli/tui/render_loop/terminal_event_handler.hpp"
#include "cli/tui/state/card_key.hpp"
#include "cli/tui/surface/surface_types.hpp"

namespace ow::cli::tui {

class Clipboard;

// The clipboard the context names, else the production one (standard error and the desktop).
Clipboard& clipboard_of(const TerminalContext& context);

// "paste with OS shortcut or [{label}]", the label bound to "local-paste".
std::string local_paste_hint(const config::TuiConfig& config);

// Copies `text` and flashes "{label} - {lines} lines" (with " - {confirmed_suffix}") when the
// copy is confirmed, else the status text (with " {failure_suffix}").
TerminalOutcome copy_prompt_text(TerminalContext& context, std::string_view text, std::string_view label,
                                 std::optional<std::string> confirmed_suffix, std::optional<std::string> failure_suffix);

TerminalOutcome copy_prompt_full(TerminalContext& context);
TerminalOutcome cut_prompt_full(TerminalContext& context);
TerminalOutcome local_paste(TerminalContext& context);
// Nothing selected: no flash and no redraw.
TerminalOutcome copy_prompt_selection(TerminalContext& context);
// The current question's explanation: "No explanation to copy" when there is none.
TerminalOutcome copy_interrogative_content(TerminalContext& context);
TerminalOutcome copy_session_id(TerminalContext& context);
// "Copied {path}", the path shortened for the flash.
TerminalOutcome copy_path(TerminalContext& context, std::string_view path);
// A link's destination, when an http or https URL of at most 4,096 bytes: "copied {} to clipboard" or
// "link copy failed ({}); destination was: {}".
TerminalOutcome copy_link_destination(TerminalContext& context, std::string_view destination);
// A job's URL, capped the same way: "Copied '{}' to clipboard via OSC 52." or
// "link copy failed ({}); URL was: {}".
TerminalOutcome copy_job_url(TerminalContext& context, std::string_view url);

// The card-list options the display settings give (hidden thinking, hidden reminders).
DeriveOptions derive_options_of(const config::TuiConfig& config);

// The focused card's backing text: "Copy card - {lines} lines", or "No focused card to copy".
TerminalOutcome copy_focused_card_backing(TerminalContext& context);
// The conversation selection. An explicit copy with nothing selected flashes "No selection to
// copy"; a copy on select with nothing selected does nothing. A confirmed copy names the
// copy-card key.
TerminalOutcome copy_current_selection(TerminalContext& context, bool explicit_copy);
// The status text, and on a confirmed copy the hint to copy the whole card with `key_label`.
std::string selection_copy_status_text(const ClipboardWriteOutcome& outcome, std::string_view key_label);

// What a double-click on a card copies.
struct CardCopyTarget {
  enum class Kind : std::uint8_t { Nothing, ExportPath, InvalidExportPath, FeedbackId, CardText };
  Kind kind = Kind::Nothing;
  std::string text;
  friend bool operator==(const CardCopyTarget&, const CardCopyTarget&) = default;
};
// An export card its path (not valid UTF-8: nothing copied, a warning), the feedback card its
// reference id, a tool call the file it names, any other card its backing text.
CardCopyTarget card_copy_target(const ConversationView& view, const CardKey& key, DeriveOptions options);
// Stages the target's copy and serves it; a card with nothing to copy takes the focus.
TerminalOutcome copy_card_target(TerminalContext& context, const CardKey& key);
// The same over another conversation (a sub-agent's), whose focus takes a card with nothing
// to copy.
TerminalOutcome copy_card_target(TerminalContext& context, const ConversationView& view, const CardKey& key,
                                 std::optional<CardKey>& focus);

// The staged copies: each takes its value out of the state; nothing staged, nothing happens.
TerminalOutcome copy_feedback_id(TerminalContext& context);
TerminalOutcome copy_export_path(TerminalContext& context);
TerminalOutcome copy_card_path(TerminalContext& context);
// The jobs viewer's staged text: "Copied {bytes} bytes".
TerminalOutcome copy_jobs_text(TerminalContext& context);
// The todo viewer's staged record: "Copied selected todo" when the copy is confirmed.
TerminalOutcome copy_todo_text(TerminalContext& context);

}  // namespace ow::cli::tui
