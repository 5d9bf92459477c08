// The help overlay's selection and the document viewer's rendered lines, kept in the
// application state between frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tui_kit/text.hpp"

namespace ow::cli::tui {

// The scope shown (0 "Global" ... 16 "License viewer") and the selected command within it.
struct HelpState {
  static constexpr std::uint8_t kScopeCount = 17;
  std::uint64_t selected = 0;
  std::uint8_t scope = 0;

  // One scope on or back, wrapping between the last and the first; the selection starts over.
  void select_next_scope();
  void select_previous_scope();
  // Paging by five; `count` is the number of commands of the scope.
  void page_up();
  void page_down(std::size_t count);
  friend bool operator==(const HelpState&, const HelpState&) = default;
};

// One document rendered for one width and theme revision.
struct DocumentLinesCache {
  bool valid = false;
  std::size_t document = 0;
  std::uint16_t width = 0;
  std::uint64_t theme_revision = 0;
  std::vector<::ow::tui::Line> lines;
  bool holds(std::size_t doc, std::uint16_t w, std::uint64_t revision) const {
    return valid && document == doc && width == w && theme_revision == revision;
  }
};

}  // namespace ow::cli::tui
