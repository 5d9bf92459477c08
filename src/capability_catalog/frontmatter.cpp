#include "capability_catalog/frontmatter.hpp"

namespace ow::capability_catalog {

std::optional<std::string_view> strip_frontmatter_open(std::string_view text) {
  if (text.starts_with("---\n")) return text.substr(4);
  if (text.starts_with("---\r\n")) return text.substr(5);
  return std::nullopt;
}

std::optional<FrontMatterSplit> split_at_frontmatter_close(std::string_view text) {
  std::size_t line_start = 0;
  while (line_start < text.size()) {
    const std::size_t newline = text.find('\n', line_start);
    if (newline == std::string_view::npos) {
      if (text.substr(line_start) == "---") return FrontMatterSplit{text.substr(0, line_start), {}};
      return std::nullopt;
    }
    std::string_view content = text.substr(line_start, newline - line_start);
    if (content.ends_with('\r')) content.remove_suffix(1);
    if (content == "---") return FrontMatterSplit{text.substr(0, line_start), text.substr(newline + 1)};
    line_start = newline + 1;
  }
  return std::nullopt;
}

}  // namespace ow::capability_catalog
