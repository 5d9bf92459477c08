#include "core/state/provider_waits.hpp"

#include <limits>

namespace ow::core {

const std::string& ServedModelSnapshot::label() const { return display_name ? *display_name : model; }

std::optional<std::uint32_t> ServedModelSnapshot::output_reserve() const {
  if (!max_output_tokens || *max_output_tokens == 0) return std::nullopt;
  return max_output_tokens;
}

std::optional<std::uint32_t> ServedModelSnapshot::context_window() const {
  if (!max_prompt_tokens || *max_prompt_tokens == 0) return std::nullopt;
  const auto reserve = output_reserve();
  if (!reserve) return max_prompt_tokens;
  const std::uint64_t sum = std::uint64_t{*max_prompt_tokens} + *reserve;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace ow::core
