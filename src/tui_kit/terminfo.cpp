// The one use of libtinfo. term.h defines macros such as `lines` and `columns`, so it stays
// in this file alone.
#include <term.h>

#include "tui_kit/caps.hpp"

namespace ow::tui {

std::optional<int> terminfo_max_colors(const std::string& term) {
  TERMINAL* const previous = cur_term;
  int status = 0;
  // With a status pointer setupterm reports a missing entry there instead of printing; it
  // returns 0 (curses' OK) on success.
  if (::setupterm(term.c_str(), 2, &status) != 0 || status != 1) {
    set_curterm(previous);
    return std::nullopt;
  }
  const int colors = ::tigetnum(const_cast<char*>("colors"));
  TERMINAL* const loaded = set_curterm(previous);
  del_curterm(loaded);
  if (colors < 0) return std::nullopt;
  return colors;
}

}  // namespace ow::tui
