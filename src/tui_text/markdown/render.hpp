// Markdown to styled terminal lines for the active theme: every piece of markdown the
// interface shows goes through here. One logical line per paragraph, list item, heading,
// table row and so on; the caller wraps them (tables alone are laid out for a width). A pure
// function of its arguments, called again on the whole text each time a streamed reply grows,
// so a text cut inside any construct still renders sensibly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tui_kit/text.hpp"
#include "tui_text/markdown/output.hpp"
#include "tui_text/markdown/renderer.hpp"
#include "tui_theme/theme.hpp"

namespace ow::tui_text {

// The theme's styles for the renderer, with code blocks through the code renderer. Holds a
// reference to `theme`.
MarkdownStyles markdown_styles(const tui_theme::Theme& theme);

// `width` only lays out tables. Over 262,144 bytes or 4,000 lines the text is shown plain.
MarkdownOutput render_markdown_inner_with_math(std::string_view text, const tui_theme::Theme& theme,
                                               std::optional<std::size_t> width, bool math);

tui::Text render_markdown_with_math(std::string_view text, const tui_theme::Theme& theme, bool math);
tui::Text render_markdown_for_width_with_math(std::string_view text, const tui_theme::Theme& theme,
                                              std::uint16_t width, bool math);
// HTML comments removed first.
tui::Text render_markdown_for_width_without_comments_with_math(std::string_view text, const tui_theme::Theme& theme,
                                                               std::uint16_t width, bool math);

// For a reply still streaming in and shown as plain text.
MarkdownOutput render_plain_markdown_for_inflight(std::string_view text, const tui_theme::Theme& theme);

// One line per line-feed-separated piece, terminal-safe, in `body`; nothing is parsed.
MarkdownOutput render_plain_text(std::string_view text, const tui_theme::Theme& theme);

}  // namespace ow::tui_text
