// The fixed word list from which session identifiers take their human-readable part.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace ow::core {

inline constexpr std::size_t kSessionWordCount = 1296;

// Distinct words of 3 to 5 characters, ascending in byte order; words never change position.
extern const std::array<std::string_view, kSessionWordCount> kSessionWords;

}  // namespace ow::core
