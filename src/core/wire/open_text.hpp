// Text of open enumerations: a known value's wire name or the kept text, and the reverse.
// The name tables list the wire names in enumerator order.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/record/decl.hpp"

namespace ow::core::wire_text {

template <class K, std::size_t N>
std::string_view open_str(const rl::Open<K>& v, const std::string_view (&names)[N]) {
  if (auto k = v.known()) return names[static_cast<std::size_t>(*k)];
  return v.unknown_text();
}

// Exact, case-sensitive comparison; any other text is kept unchanged.
template <class K, std::size_t N>
rl::Open<K> open_from(std::string text, const std::string_view (&names)[N]) {
  for (std::size_t i = 0; i < N; ++i)
    if (text == names[i]) return rl::Open<K>(static_cast<K>(i));
  return rl::Open<K>::unknown(std::move(text));
}

}  // namespace ow::core::wire_text
