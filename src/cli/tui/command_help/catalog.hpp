// The one catalog of the interface's command actions: ids, the scopes they apply in, their
// chords and labels. The key matcher takes its chords from here, so every shortcut is named once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ow::config {
struct TuiKeyboardConfig;
}

namespace ow::cli::tui::command_help {

// 0 Global ... 16 License viewer.
using CommandScope = std::uint8_t;
std::string_view command_scope_label(CommandScope scope);

struct ChordSpec {
  enum class Kind : std::uint8_t { literal, configurable, slash, typing };
  Kind kind = Kind::literal;
  std::string_view text;  // the chord, the configurable command's id, or the slash command

  static constexpr ChordSpec literal(std::string_view t) { return {Kind::literal, t}; }
  static constexpr ChordSpec configurable(std::string_view id) { return {Kind::configurable, id}; }
  static constexpr ChordSpec slash(std::string_view t) { return {Kind::slash, t}; }
  static constexpr ChordSpec typing() { return {Kind::typing, {}}; }
};

struct TuiCommandAction {
  std::string_view id;
  std::vector<CommandScope> scopes;
  std::vector<ChordSpec> chords;
  std::string_view label;
  std::string_view description;
};

// Every entry in catalog order (the order of lookup and of the help rows).
std::span<const TuiCommandAction> command_actions();
// The first entry whose id equals `id` exactly.
const TuiCommandAction* find_command_action(std::string_view id);
// The entry's chord texts, expanded in order: configured chords of a configurable command (or
// its built-in defaults), slash texts as they are, the typing placeholder as "text".
std::vector<std::string> command_chords(const TuiCommandAction& action, const config::TuiKeyboardConfig& keyboard);
// The key labels help shows for the entry: `command_chords` in display form ("ctrl+g" is
// "Ctrl+G", a double press "Esc Esc" stays so); slash commands and "text" as they are.
std::vector<std::string> command_key_labels(const TuiCommandAction& action, const config::TuiKeyboardConfig& keyboard);
// The display form of one chord text; a chord of several presses ("Esc Esc") press by press.
std::string chord_label(std::string_view chord);

}  // namespace ow::cli::tui::command_help
