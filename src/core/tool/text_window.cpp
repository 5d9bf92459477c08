#include "core/tool/text_window.hpp"

#include "base/text_space.hpp"

namespace ow::core {
namespace {

template <class Lines>
bool blank_at(const Lines& lines, std::size_t i) {
  return i >= lines.size() || base::is_unicode_blank(lines[i]);
}

template <class Lines>
std::size_t last_non_blank_below(const Lines& lines, std::size_t limit, std::size_t fallback) {
  for (std::size_t i = limit; i-- > 0;) {
    if (!blank_at(lines, i)) return i;
  }
  return fallback;
}

}  // namespace

namespace {

template <class Lines>
ContextBoundaries anchor_boundaries(std::size_t line_count, std::size_t anchor, const Lines& lines) {
  ContextBoundaries b;
  b.before = last_non_blank_below(lines, anchor, anchor);
  for (std::size_t i = anchor; i < line_count; ++i) {
    if (!blank_at(lines, i)) {
      b.after = i;
      return b;
    }
  }
  b.after = anchor == 0 ? 0 : anchor - 1;
  b.exhausted = true;
  return b;
}

template <class Lines>
ContextBoundaries non_blank_boundaries(std::size_t line_count, std::size_t first, std::size_t last,
                                       const Lines& lines) {
  ContextBoundaries b;
  b.before = last_non_blank_below(lines, first, first);
  for (std::size_t i = last + 1; i < line_count; ++i) {
    if (!blank_at(lines, i)) {
      b.after = i;
      return b;
    }
  }
  b.after = last;
  b.exhausted = true;
  return b;
}

}  // namespace

ContextBoundaries anchor_context_boundaries(std::size_t line_count, std::size_t anchor,
                                            const std::vector<std::string>& lines) {
  return anchor_boundaries(line_count, anchor, lines);
}

ContextBoundaries anchor_context_boundaries(std::size_t line_count, std::size_t anchor,
                                            std::span<const std::string_view> lines) {
  return anchor_boundaries(line_count, anchor, lines);
}

ContextBoundaries non_blank_context_boundaries(std::size_t line_count, std::size_t first, std::size_t last,
                                               const std::vector<std::string>& lines) {
  return non_blank_boundaries(line_count, first, last, lines);
}

ContextBoundaries non_blank_context_boundaries(std::size_t line_count, std::size_t first, std::size_t last,
                                               std::span<const std::string_view> lines) {
  return non_blank_boundaries(line_count, first, last, lines);
}

}  // namespace ow::core
