// What a press, drag, release or wheel notch does on the main screen once no floating window
// or typeahead took it: the sidebar's toggle and pane headers, the conversation's scrollbar and
// jump bar, the updates panel, wheel scrolling, clicks and double-clicks on cards, links, the
// prompt and the status line. Copies are left as requests in the outcome for the clipboard
// actions; the handler itself never writes to the terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "cli/tui/render_loop/event_handler.hpp"
#include "rt/clock.hpp"

namespace ow::config {
struct TuiKeyboardConfig;
}

namespace ow::cli::tui {

struct MouseActionOutcome {
  bool redraw = false;
  bool copy_selection = false;  // the conversation selection, copied on select
  bool copy_session_id = false;
  std::optional<std::string> copy_flag_path;  // made absolute against the project directory
  std::optional<std::string> copy_link;       // a link's destination
  std::optional<std::string> copy_job_url;    // a running service's URL from the jobs pane
  std::optional<CardKey> copy_card;           // a double-clicked card: what it offers to copy
  std::optional<std::string> open_job;        // a sidebar job row: the jobs viewer opens on it
  std::uint8_t prompt_copy = 2;               // 0 the prompt's selection, 1 the whole prompt, 2 nothing
  friend bool operator==(const MouseActionOutcome&, const MouseActionOutcome&) = default;
};

inline constexpr std::uint32_t kWheelStep = 3;
// A second click at most this long after the first is a double-click.
inline constexpr rt::Duration kDoubleClickWindow = std::chrono::nanoseconds(400'000'000);

MouseActionOutcome handle_mouse_action(AppState& state, const MouseActionInput& mouse, rt::Instant now,
                                       const config::TuiKeyboardConfig& keyboard);

// The model, facet or permission mode typeahead: the open typeahead of this kind moves to
// its next candidate; else it opens, from an empty prompt only (the facet's always), with a
// flash that names the cut-prompt key otherwise.
MouseActionOutcome open_or_cycle_slash_argument_typeahead(AppState& state, TypeaheadKind kind, rt::Instant now,
                                                          const config::TuiKeyboardConfig& keyboard);

// A scrollbar row to one of `positions` offsets over a track of `height` rows from `top`.
std::uint64_t scrollbar_row_to_offset(std::uint16_t row, std::uint16_t top, std::uint16_t height,
                                      std::uint64_t positions);

// In the narrow layout the overlay opens and closes; in the wide one the sidebar collapses
// and opens, closing the overlay.
void toggle_sidebar_visibility(AppState& state);
// Hides the sidebar shown over the conversation in the narrow layout; true when it was shown.
bool close_sidebar_overlay(AppState& state);
// Pane 1 flags, 2 jobs, 3 todos: a sidebar out of sight comes into view with the pane open;
// a visible one toggles the pane.
void show_sidebar_pane(AppState& state, std::uint8_t pane);

// The conversation one page (or `lines`) towards older or newer lines; o counts back from the
// newest line and stops at the maximum scroll and at 0, where the view follows the end again.
// True when the offset moved.
bool scroll_conversation_up(AppState& state, std::uint32_t lines);
bool scroll_conversation_down(AppState& state, std::uint32_t lines);
// Asks the loop's coalesced redraw for a conversation moved from `before`; true when it moved.
bool mark_scrolled(AppState& state, std::uint32_t before);

}  // namespace ow::cli::tui
