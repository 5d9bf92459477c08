#include "base/record/api.hpp"
#include "base/record/define.hpp"
#include "cli/tui/command_help/action_docs.hpp"

namespace ow::cli::tui::command_help {

using Doc = TuiCommandActionDoc;
OW_RL_DEFINE(TuiCommandActionDoc,
  record<Doc>("TuiCommandActionDoc",
    field<&Doc::id>("id"),
    field<&Doc::label>("label"),
    field<&Doc::description>("description"),
    field<&Doc::scopes>("scopes"),
    field<&Doc::default_chords>("default_chords"),
    field<&Doc::configurable>("configurable")))

std::string command_action_docs_json() { return rl::to_json_pretty(command_action_docs()); }

}  // namespace ow::cli::tui::command_help
