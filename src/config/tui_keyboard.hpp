// Keyboard chords of the terminal interface: the `tui.keyboard` overrides (checked when read:
// known command ids, well-formed chords), the table of configurable commands with their
// built-in chords, and the lookups and key matching the interface uses.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/record/decl.hpp"

namespace ow::config {

// One command's chords as written; the document may give one string or a list.
struct TuiCommandKeyBinding {
  std::vector<std::string> chords;
  friend bool operator==(const TuiCommandKeyBinding&, const TuiCommandKeyBinding&) = default;
};
OW_RL_DECLARE(TuiCommandKeyBinding);

struct TuiKeyboardConfig {
  rl::ordered_map<std::string, TuiCommandKeyBinding> commands;   // document order

  // The override of a command the document names (possibly empty: disabled), else nothing.
  const std::vector<std::string>* binding_for(std::string_view command_id) const;
  bool is_default() const { return commands.empty(); }
  friend bool operator==(const TuiKeyboardConfig&, const TuiKeyboardConfig&) = default;
};
OW_RL_DECLARE(TuiKeyboardConfig);

bool tui_command_is_configurable(std::string_view command_id);
// The built-in chords in table order; nothing for an id the table does not have.
std::optional<std::span<const std::string_view>> tui_configurable_command_default_chords(std::string_view command_id);
// Modifiers (ctrl, control, shift, alt, option, meta in any case) joined to a key by `+`, or
// by `-` when the chord has no `+`; a chord with neither is a lone key.
bool is_valid_chord_structure(std::string_view chord);
// Every command id known, then every chord well formed; the first finding is the message.
std::expected<void, std::string> check_tui_keyboard_config(const TuiKeyboardConfig& keyboard);

// A key press as the interface reports it: `key` is one character or a key name (any case;
// "enter", "esc", "f1", "pageup", ...), with the modifiers held.
struct KeyEvent {
  std::string key;
  bool control = false;
  bool shift = false;
  bool alt = false;
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// Whether the event matches one of the command's effective chords: the document's override
// when it names the command, else the built-in chords.
bool key_event_matches_command(std::string_view command_id, const KeyEvent& event, const TuiKeyboardConfig& keyboard);
// The first effective chord as written, or `fallback` when there is none.
std::string first_key_label_for_command(std::string_view command_id, const TuiKeyboardConfig& keyboard,
                                        std::string_view fallback);

}  // namespace ow::config
