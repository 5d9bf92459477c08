// The documented form of the command catalog: one record per entry with its scopes as labels
// and its built-in chords in display form, whatever the user's keyboard block says. Reads no
// configuration, so it can be printed before any is loaded.
#pragma once

#include <string>
#include <vector>

#include "base/record/decl.hpp"
#include "cli/tui/command_help/catalog.hpp"

namespace ow::cli::tui::command_help {

struct TuiCommandActionDoc {
  std::string id;
  std::string label;
  std::string description;
  std::vector<std::string> scopes;
  std::vector<std::string> default_chords;
  bool configurable = false;
  friend bool operator==(const TuiCommandActionDoc&, const TuiCommandActionDoc&) = default;
};
OW_RL_DECLARE(TuiCommandActionDoc);

TuiCommandActionDoc command_action_doc(const TuiCommandAction& action);
// One document per catalog entry, in catalog order.
std::vector<TuiCommandActionDoc> command_action_docs();
// The documents as one pretty-printed JSON array.
std::string command_action_docs_json();

}  // namespace ow::cli::tui::command_help
