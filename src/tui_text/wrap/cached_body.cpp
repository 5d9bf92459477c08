#include "tui_text/wrap/cached_body.hpp"

#include <limits>
#include <utility>

namespace ow::tui_text {

namespace {

constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

std::size_t saturating_mul_add(std::size_t count, std::size_t each, std::size_t plus) noexcept {
  if (count != 0 && each > kMax / count) return kMax;
  const std::size_t product = count * each;
  return product > kMax - plus ? kMax : product + plus;
}

}  // namespace

CachedBody CachedBody::from_rows(std::vector<WrappedRow> rows) { return CachedBody{std::move(rows), {}}; }

CachedBody CachedBody::from_markdown(MarkdownOutput output, std::uint16_t width) {
  CachedBody body;
  body.rows = wrap_text_with_marks(output.text, output.marks, width);
  body.links = std::move(output.links);
  return body;
}

std::size_t CachedBody::estimated_bytes() const noexcept {
  return saturating_mul_add(rows.size(), 160, saturating_mul_add(links.size(), 256, 256));
}

}  // namespace ow::tui_text
