// The copy, cut and paste actions of the prompt, and the copies the mouse asks for (the
// session id, a flagged file's path, a link's destination). Each reports through one Info
// flash; a copy never fails loudly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/tui/render_loop/terminal_event_handler.hpp"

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
// A link's destination, capped at 4,096 bytes: "copied {} to clipboard" or
// "link copy failed ({}); destination was: {}".
TerminalOutcome copy_link_destination(TerminalContext& context, std::string_view destination);
// A job's URL, capped the same way: "Copied '{}' to clipboard via OSC 52." or
// "link copy failed ({}); URL was: {}".
TerminalOutcome copy_job_url(TerminalContext& context, std::string_view url);

}  // namespace ow::cli::tui
