// The open prompt typeahead's steps: its keys (Esc, Enter, Up and Down, Tab, the ignored-files
// toggle, typing), its mouse picks and wheel, accepting the selected candidate, and the facet
// picker's step. Each works on the interface state alone; what needs the daemon is left in the
// state for the terminal handler's follow-ups.
#pragma once

#include <cstdint>

#include "cli/tui/state/app_state.hpp"
#include "tui_kit/input_event.hpp"

namespace ow::config {
struct TuiConfig;
}

namespace ow::cli::tui {

// True when the key was consumed (the frame changes).
bool handle_prompt_typeahead_key(AppState& state, const config::TuiConfig& config, TypeaheadKind kind,
                                 const ::ow::tui::KeyEvent& key);
// A click on the candidate `index` selects it, the wheel moves the selection; true when the
// selection moved. A click on the selected row is the caller's (it accepts).
bool handle_prompt_typeahead_mouse(AppState& state, TypeaheadKind kind, TypeaheadMouseAction action,
                                   std::uint64_t index);
// Replaces the typed token with the selected candidate's insertion text; keeps the typeahead
// open for a directory, an argument-taking command or a model-option key. False when nothing
// was selected or the prompt did not change.
bool accept_active_prompt_typeahead(AppState& state);
bool handle_prompt_typeahead_select_next(AppState& state, TypeaheadKind kind);

}  // namespace ow::cli::tui
