#include "providers/bounds.hpp"

#include "core/options/text_quote.hpp"

namespace ow::providers {

std::string_view first_chars(std::string_view text, std::size_t chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; i < text.size() && n < chars; ++n) core::next_code_point(text, i);
  return text.substr(0, i);
}

}  // namespace ow::providers
