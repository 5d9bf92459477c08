// The rewind confirmation: names the rewind point, counts and previews what the rewind removes
// and warns when a question will be asked again. It opens on "Cancel".
#pragma once

#include <cstdint>
#include <optional>

#include "cli/tui/popups/dialog.hpp"
#include "cli/tui/popups/rewind_picker.hpp"

namespace ow::cli::tui::rewind_confirmation {

RewindConfirmationState for_picker_selection_with_summary(const AppState& state, const RewindPickerSelection& selection,
                                                          std::optional<RewindSummary> summary);
// For the card focused on the conversation surface; none when it cannot be rewound to.
std::optional<RewindConfirmationState> for_selected_card(const AppState& state);

enum class Outcome : std::uint8_t { confirm, cancel, handled, not_handled };
Outcome handle_key(RewindConfirmationState& confirmation, const ::ow::tui::KeyEvent& key);

DialogState dialog(const RewindConfirmationState& confirmation, const tui_theme::Theme& theme);
::ow::tui::Rect render(const RewindConfirmationState& confirmation, ::ow::tui::Rect frame, ::ow::tui::Buffer& buffer,
                       const tui_theme::Theme& theme);

}  // namespace ow::cli::tui::rewind_confirmation
