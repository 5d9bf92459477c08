#include "providers/warm.hpp"

#include "providers/provider.hpp"

namespace ow::providers {

UsageSlot new_usage_slot() { return std::make_shared<WarmUsageSlot>(); }

rt::Task<WarmOutcome> send_warm_request(std::unique_ptr<TurnStream> stream, UsageSlot slot) {
  while (auto item = co_await stream->next()) {
    if (!*item) {
      core::ProviderError error = std::move(item->error());
      stream.reset();
      co_return WarmOutcome(std::unexpect, std::move(error));
    }
  }
  stream.reset();
  std::lock_guard lock(slot->mutex);
  WarmUsage usage = slot->usage.value_or(WarmUsage{});
  slot->usage.reset();
  co_return usage;
}

}  // namespace ow::providers
