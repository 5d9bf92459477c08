#include "cli/tui/layout/completion_popup.hpp"

#include "cli/tui/state/app_state.hpp"

namespace ow::cli::tui {

std::string_view completion_popup_title(std::uint8_t kind) {
  switch (kind) {
    case 0: return "Select Model";
    case 1: return "Select Facet";
    case 2: return "Select Permissions";
    case 3: return "Select Todo";
    case 4: return "Select Job";
    case 5: return "Select MCP Server";
    case 6: return "Select Action";
    case 7: return "Select Theme";
    case 8: return "Slash Commands";
    case 9: return "References";
    case 11: return "Option Key";
    case 12: return "Option Value";
    case 13: return "LSP Subcommands";
    default: return {};
  }
}

void render_completion_popup(AppState&, ::ow::tui::Rect, ::ow::tui::Buffer&, const tui_theme::Theme&,
                             const config::TuiKeyboardConfig&) {}

}  // namespace ow::cli::tui
