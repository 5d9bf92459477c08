// The chrome every popup, viewer and configurator window shares: the framed block, clearing a
// rectangle, the centred window rectangle with its presets, and one key hint.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tui_kit/buffer.hpp"
#include "tui_kit/geometry.hpp"
#include "tui_kit/style.hpp"
#include "tui_kit/text.hpp"
#include "tui_kit/widgets/block.hpp"
#include "tui_theme/theme.hpp"

namespace ow::cli::tui {

struct WindowSizePreset {
  std::uint16_t width_percent = 0;
  std::uint16_t height_percent = 0;
  std::uint16_t min_width = 0;
  std::uint16_t min_height = 0;
  std::uint16_t trim_bottom_rows = 0;
  friend constexpr bool operator==(WindowSizePreset, WindowSizePreset) = default;
};

inline constexpr WindowSizePreset kLargeWindowPreset{94, 94, 120, 40, 0};
inline constexpr WindowSizePreset kSmallWindowPreset{75, 75, 80, 25, 0};

// One footer hint: key labels shown as "[Up]/[Down]" (or as they are when `raw_labels`), then
// the label text.
struct KeyHint {
  std::vector<std::string> keys;
  std::string label;
  bool raw_labels = false;
  friend bool operator==(const KeyHint&, const KeyHint&) = default;
};

// All four borders, the title on top, border in `border`, the block's style in
// `floating_window_background`.
::ow::tui::Block window_titled_block(std::string_view title, const tui_theme::Theme& theme);
::ow::tui::Block titled_block_with_footer(std::string_view title, const tui_theme::Theme& theme,
                                          ::ow::tui::Line footer);

// Every cell of the rectangle (clipped to the buffer) reset, blanked and given the style.
void clear_rect(::ow::tui::Buffer& buffer, ::ow::tui::Rect rect, const ::ow::tui::Style& style);

// `percent` of `total`, at least `minimum`, never more than `total`.
std::uint16_t percent_of(std::uint16_t total, std::uint16_t percent, std::uint16_t minimum);
::ow::tui::Rect centered_rect(::ow::tui::Rect area, WindowSizePreset preset);

// Appends the hint's spans to the line.
void render_key_hint(const KeyHint& hint, const tui_theme::Theme& theme, ::ow::tui::Line& line);
// The hints two blanks apart; when they are wider than `width` − 4, only the hint at
// `rotation` modulo their number.
::ow::tui::Line key_hint_line(const std::vector<KeyHint>& hints, std::uint16_t width, std::uint64_t rotation,
                              const tui_theme::Theme& theme);

}  // namespace ow::cli::tui
