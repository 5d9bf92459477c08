// The wrapped body of one card at one width, with the links its rows' marks point to. Bodies
// are immutable once built and shared between caches and the painter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tui_text/markdown/output.hpp"
#include "tui_text/wrap/wrap.hpp"

namespace ow::tui_text {

struct CachedBody {
  std::vector<WrappedRow> rows;
  std::vector<MarkdownLink> links;  // each RowMark's `link` indexes this list

  static CachedBody from_rows(std::vector<WrappedRow> rows);
  // The output's text wrapped at `width` with its marks; its links move in unchanged.
  static CachedBody from_markdown(MarkdownOutput output, std::uint16_t width);

  // What the caches budget by, instead of measuring memory: 160 per row, 256 per link, plus
  // 256 (saturating).
  std::size_t estimated_bytes() const noexcept;

  friend bool operator==(const CachedBody&, const CachedBody&) = default;
};

}  // namespace ow::tui_text
