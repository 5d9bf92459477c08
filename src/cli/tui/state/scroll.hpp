// Scrollbar arithmetic shared by the scrolled surfaces of the interface. The least form the
// prompt editor needs; the whole screen's scroll helpers join it here.
#pragma once

#include <cstddef>

namespace ow::cli::tui {

// Rows of a scrollbar thumb on a track of `track` rows (at least 1) for `total` rows of
// content: 1 for no content, else track² / total (track² saturating) clamped to 1..track.
std::size_t scrollbar_thumb_height(std::size_t track, std::size_t total);

}  // namespace ow::cli::tui
