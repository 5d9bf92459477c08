// The small pieces of the frame between the conversation and the status line: the queued
// prompt preview, the pasted-image strip, the two prompt rules with the mode label, and the
// mini-mode gutter with the sidebar toggle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/tui/state/prompt_input.hpp"
#include "config/tui.hpp"
#include "core/state/pending_input.hpp"
#include "core/wire/prompt_image.hpp"
#include "tui_kit/buffer.hpp"
#include "tui_theme/theme.hpp"

namespace ow::cli::tui {

struct AppState;

// The active facet's colour; `facet_chrome` while the facet has no colour of its own.
::ow::tui::Style active_facet_style(const AppState& state, const tui_theme::Theme& theme);

// The preview line for a strip `width` columns wide.
std::string queued_preview_text(const std::vector<core::PendingTurnInputItem>& queued, std::uint16_t width);
std::string attachment_strip_text(const std::vector<core::PromptImagePart>& images, std::uint16_t width);

void render_queued_preview(::ow::tui::Rect strip, ::ow::tui::Buffer& buffer, const AppState& state,
                           const tui_theme::Theme& theme);
void render_attachment_strip(::ow::tui::Rect strip, ::ow::tui::Buffer& buffer, const AppState& state,
                             const tui_theme::Theme& theme);

// "─" over the row in `rule_style`; a mode label from the third column in modes 1 to 3.
void render_prompt_rule(::ow::tui::Rect rule, ::ow::tui::Buffer& buffer, const ::ow::tui::Style& rule_style,
                        PromptRenderMode mode, const tui_theme::Theme& theme);

void render_mini_gutter(::ow::tui::Rect gutter, ::ow::tui::Buffer& buffer, const ::ow::tui::Style& style,
                        config::TuiSidebarSide side, bool opened);

}  // namespace ow::cli::tui
