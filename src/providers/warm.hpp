// Prompt-cache warm requests: what a warm request reports back (the token counts the response
// stated, each absent when it was not reported, or the failure), the usage slot a response
// reader fills while the sender drains the stream, and the drain itself.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "core/error/provider_error.hpp"
#include "rt/task.hpp"

namespace ow::providers {

struct WarmUsage {
  std::optional<std::uint32_t> input_tokens;
  std::optional<std::uint32_t> cached_tokens;
  std::optional<std::uint32_t> cache_write_tokens;
  std::optional<std::uint32_t> output_tokens;
  friend bool operator==(const WarmUsage&, const WarmUsage&) = default;
};

using WarmOutcome = std::expected<WarmUsage, core::ProviderError>;

// Shared between the response reader, which writes it once, and the sender, which takes it
// after the stream has ended.
struct WarmUsageSlot {
  std::mutex mutex;
  std::optional<WarmUsage> usage;
};
using UsageSlot = std::shared_ptr<WarmUsageSlot>;

UsageSlot new_usage_slot();

class TurnStream;
// Drains the stream, discarding its chunks: its first error, else the usage taken from the slot
// (all counts absent when nothing was recorded).
rt::Task<WarmOutcome> send_warm_request(std::unique_ptr<TurnStream> stream, UsageSlot slot);

}  // namespace ow::providers
