// Chord texts and key events: parsing "Ctrl+Shift+Y", matching a decoded key against a
// command's chords under the user's keyboard block, and the labels messages and help show.
// Pure functions; matching parses on every call (chord lists are one to three entries).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tui_kit/input_event.hpp"

namespace ow::config {
struct TuiKeyboardConfig;
}

namespace ow::cli::tui::command_help {

struct ParsedChord {
  std::uint8_t modifiers = 0;  // Shift, Ctrl and Alt only
  std::string key;             // as written
  friend bool operator==(const ParsedChord&, const ParsedChord&) = default;
};

std::optional<ParsedChord> parse_chord(std::string_view chord);
bool chars_equal_ignore_ascii_case(char32_t a, char32_t b);
// Whether one parsed-or-not chord text matches the event (an invalid chord matches nothing).
bool chord_matches_key(std::string_view chord, const ::ow::tui::KeyEvent& event);

bool key_event_matches_command(std::string_view command_id, const ::ow::tui::KeyEvent& event,
                               const config::TuiKeyboardConfig& keyboard);
// The first chord as stored or configured (not its display form), else `fallback`.
std::string first_key_label_for_command(std::string_view command_id, const config::TuiKeyboardConfig& keyboard,
                                        std::string_view fallback);

enum class SubmitKey : std::uint8_t { none, submit, newline };
SubmitKey classify_submit_key(const ::ow::tui::KeyEvent& event, const config::TuiKeyboardConfig& keyboard);

// "Ctrl+Alt+Shift+Delete": Ctrl, Alt, Shift, then the key's label.
std::string describe_key_event(const ::ow::tui::KeyEvent& event);
// "Ctrl+Shift+Y": Ctrl, Shift, Alt, then the normalised key name.
std::string chord_display_label(std::string_view chord);

}  // namespace ow::cli::tui::command_help
