// The document viewer: the program's legal documents as a list of titles beside the selected
// document, rendered from Markdown and scrolled. It only displays; the keys and clicks that
// move it are the floating-window input's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "config/tui_keyboard.hpp"
#include "tui_kit/buffer.hpp"
#include "tui_theme/theme.hpp"

namespace ow::cli::tui {

struct AppState;

struct LicenseDocument {
  std::string_view title;
  std::string_view markdown;  // without the front-matter header
};

// "License Agreement", "Privacy Policy", "Open Source Licenses", in that order.
std::span<const LicenseDocument> license_documents();
inline constexpr std::uint16_t kLastLicenseDocument = 2;
// The text after a leading "---" header closed by a "---" line; the whole text without one.
std::string_view strip_front_matter(std::string_view text);
// The selected document's index: values above the last count as the last.
std::size_t selected_license_document(const AppState& state);

// Draws over the window rectangle (already cleared) and records the title rows and the
// document's scrollbar in the hit map. The stored scroll is only limited, never changed.
void render_document_viewer(AppState& state, ::ow::tui::Rect window, ::ow::tui::Buffer& buffer,
                            const tui_theme::Theme& theme, const config::TuiKeyboardConfig& keyboard);

}  // namespace ow::cli::tui
