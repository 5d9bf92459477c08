// Widening a range of lines to the nearest non-blank neighbours, so edit tools can show
// context around a change. "Blank" is empty after trimming Unicode white space; an index past
// the end counts as blank.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ow::core {

struct ContextBoundaries {
  std::size_t before = 0;
  std::size_t after = 0;
  bool exhausted = false;
  friend bool operator==(const ContextBoundaries&, const ContextBoundaries&) = default;
};

// `before`: last non-blank index below `anchor`, else `anchor`. `after`: first non-blank index
// in [anchor, line_count); when none, `anchor - 1` (0 for anchor 0) and `exhausted`.
ContextBoundaries anchor_context_boundaries(std::size_t line_count, std::size_t anchor,
                                            const std::vector<std::string>& lines);

// `before`: last non-blank index below `first`, else `first`. `after`: first non-blank index in
// (last, line_count); when none, `last` and `exhausted`.
ContextBoundaries non_blank_context_boundaries(std::size_t line_count, std::size_t first, std::size_t last,
                                               const std::vector<std::string>& lines);

// The same over line views, so callers holding views of a large text need not copy it.
ContextBoundaries anchor_context_boundaries(std::size_t line_count, std::size_t anchor,
                                            std::span<const std::string_view> lines);
ContextBoundaries non_blank_context_boundaries(std::size_t line_count, std::size_t first, std::size_t last,
                                               std::span<const std::string_view> lines);

}  // namespace ow::core
