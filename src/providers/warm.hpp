// What a prompt-cache warm request reports back: the token counts the response stated, each
// absent when it was not reported, or the failure.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "core/error/provider_error.hpp"

namespace ow::providers {

struct WarmUsage {
  std::optional<std::uint32_t> input_tokens;
  std::optional<std::uint32_t> cached_tokens;
  std::optional<std::uint32_t> cache_write_tokens;
  std::optional<std::uint32_t> output_tokens;
  friend bool operator==(const WarmUsage&, const WarmUsage&) = default;
};

using WarmOutcome = std::expected<WarmUsage, core::ProviderError>;

}  // namespace ow::providers
