// Small arithmetic the readers and error mappers share: lengths of UTF-8 text in characters
// (Unicode scalar values), and counters that stop at their maximum instead of wrapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "core/message/text_util.hpp"

namespace ow::providers {

using core::char_count;
// The first `chars` characters (all of a shorter text).
std::string_view first_chars(std::string_view text, std::size_t chars);

template <class T>
T saturating_add(T a, T b) {
  return b > std::numeric_limits<T>::max() - a ? std::numeric_limits<T>::max() : a + b;
}

// A reader's running total against a total the service reports: what grew since (0 when the
// report is smaller); the running total grows by it.
inline std::uint32_t usage_increment(std::uint32_t& running, std::uint32_t reported) {
  const std::uint32_t grown = reported > running ? reported - running : 0;
  running = saturating_add(running, grown);
  return grown;
}

}  // namespace ow::providers
