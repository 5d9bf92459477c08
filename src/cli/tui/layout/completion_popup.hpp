// The completion popup drawn into the completion rows above the prompt: a rule, a header with
// the title and key hints, and one row per candidate with its matched characters in bold
// accent. It records the menu's and every row's mouse regions.
#pragma once

#include <string_view>

#include "cli/tui/layout/overlay_slots.hpp"
#include "cli/tui/state/typeahead_slots.hpp"

namespace ow::cli::tui {

// "Select Model" … "LSP Subcommands"; empty for a kind without a title.
std::string_view completion_popup_title(TypeaheadKind kind);

// Draws nothing without an open typeahead or with an empty rectangle.
void render_completion_popup(AppState& state, ::ow::tui::Rect menu, ::ow::tui::Buffer& buffer,
                             const tui_theme::Theme& theme, const config::TuiKeyboardConfig& keyboard);

// The screen's completion slot.
class CompletionPopupDrawer final : public CompletionDrawer {
 public:
  explicit CompletionPopupDrawer(const config::TuiKeyboardConfig& keyboard) : keyboard_(keyboard) {}
  void draw(::ow::tui::Rect menu, ::ow::tui::Buffer& buffer, AppState& state, const tui_theme::Theme& theme) override {
    render_completion_popup(state, menu, buffer, theme, keyboard_);
  }

 private:
  const config::TuiKeyboardConfig& keyboard_;
};

}  // namespace ow::cli::tui
