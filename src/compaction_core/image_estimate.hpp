// What an image costs a request in tokens, from the pixel size in its header (PNG, GIF, JPEG,
// WebP): width × height / 750, between 64 and 16384. An image whose size cannot be read costs
// the most, so that it is never under-counted.
#pragma once

#include <cstdint>
#include <span>

namespace ow::compaction_core {

inline constexpr std::uint64_t kImageTokensMin = 64;
inline constexpr std::uint64_t kImageTokensMax = 16384;

// `data` is the encoded image itself, not its base64 text.
std::uint64_t image_token_estimate(std::span<const std::uint8_t> data);

}  // namespace ow::compaction_core
