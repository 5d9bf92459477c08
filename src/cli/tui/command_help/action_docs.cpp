#include "cli/tui/command_help/action_docs.hpp"

#include <algorithm>

#include "config/tui_keyboard.hpp"

namespace ow::cli::tui::command_help {

TuiCommandActionDoc command_action_doc(const TuiCommandAction& action) {
  TuiCommandActionDoc doc;
  doc.id = std::string(action.id);
  doc.label = std::string(action.label);
  doc.description = std::string(action.description);
  for (const CommandScope scope : action.scopes) doc.scopes.emplace_back(command_scope_label(scope));
  // An empty keyboard block: every configurable chord is its built-in default.
  doc.default_chords = command_key_labels(action, config::TuiKeyboardConfig{});
  doc.configurable = std::ranges::any_of(
      action.chords, [](const ChordSpec& spec) { return spec.kind == ChordSpec::Kind::configurable; });
  return doc;
}

std::vector<TuiCommandActionDoc> command_action_docs() {
  std::vector<TuiCommandActionDoc> out;
  out.reserve(command_actions().size());
  for (const TuiCommandAction& action : command_actions()) out.push_back(command_action_doc(action));
  return out;
}

}  // namespace ow::cli::tui::command_help
