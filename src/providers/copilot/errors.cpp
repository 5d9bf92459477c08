#include "providers/copilot/errors.hpp"

#include "base/utf8.hpp"

namespace ow::providers::copilot {

ProviderError typed_error(std::string code, std::string message) { return other_error(std::move(code), std::move(message)); }

std::string cut_detail(std::string_view text) {
  std::size_t at = 0;
  for (int count = 0; at < text.size() && count < 600; ++count) at += base::decode_utf8_at(text, at).second;
  return std::string(text.substr(0, at));
}

}  // namespace ow::providers::copilot
