// The rewind picker: the points of the conversation the session can go back to, newest last
// and preselected, each with its label, its time and what a rewind to it would remove.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/tui/state/rewind_states.hpp"
#include "tui_kit/buffer.hpp"
#include "tui_kit/input_event.hpp"
#include "tui_theme/theme.hpp"

namespace ow::cli::tui {

struct AppState;

// Whitespace runs collapsed to one space, trimmed, controls dropped, cut to 48 characters with
// "..." after a longer text.
std::string rewind_preview_text(std::string_view text);
// The running summary of the conversation from `first` to its end.
RewindSummary rewind_summary_from(const AppState& state, std::size_t first);
// The anchor of the card at `index`: the history index the card was read from, 0 without one.
std::uint64_t rewind_anchor_of(const AppState& state, std::size_t index);
// What the picker and the confirmation call the card at `index`: a prompt's first line as it was
// typed, a question's text, a compaction's summary; empty for other cards.
std::string rewind_card_label(const AppState& state, std::size_t index);
// "just now", "{n} minute(s) ago", "{n} hour(s) ago" or "{n} day(s) ago".
std::string rewind_age_text(std::int64_t seconds);

struct RewindPickerSelection {
  bool reask = false;
  std::uint64_t anchor = 0;
  std::optional<std::string> detail;
  RewindTarget target;
  std::size_t conversation_index = 0;
};

enum class RewindPickerKey : std::uint8_t { selected, handled, close, not_handled };

struct RewindPickerKeyResult {
  RewindPickerKey key = RewindPickerKey::not_handled;
  std::optional<RewindPickerSelection> selection;
};

namespace rewind_picker {

// None when no entry of the conversation can be rewound to.
std::optional<RewindPickerState> from_app_state(const AppState& state);
RewindPickerKeyResult handle_key(RewindPickerState& picker, const ::ow::tui::KeyEvent& key);
RewindSummary selected_summary(const RewindPickerState& picker);
// Draws the picker in `window` (the scroll follows the selection); the rectangle used.
::ow::tui::Rect render(RewindPickerState& picker, ::ow::tui::Rect window, ::ow::tui::Buffer& buffer,
                       const tui_theme::Theme& theme, base::Timestamp now);

}  // namespace rewind_picker

}  // namespace ow::cli::tui
