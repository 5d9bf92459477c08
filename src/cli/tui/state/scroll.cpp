#include "cli/tui/state/scroll.hpp"

#include <algorithm>
#include <limits>

namespace ow::cli::tui {

std::size_t scrollbar_thumb_height(std::size_t track, std::size_t total) {
  if (total == 0) return 1;
  const std::size_t square = track != 0 && track > std::numeric_limits<std::size_t>::max() / track
                                 ? std::numeric_limits<std::size_t>::max()
                                 : track * track;
  if (square < total) return 1;
  return std::min(square / total, track);
}

}  // namespace ow::cli::tui
