// The Messages event-stream reader: the server-sent events of one response as TurnChunks, read
// on the consumer's polling (no task of its own; nothing is sent before the first poll). Deltas
// pass through as they arrive; usage totals become increments; an error item always ends it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids/turn_chunk.hpp"
#include "core/options/resolved_selection.hpp"
#include "httpc/client.hpp"
#include "providers/anthropic/wire.hpp"
#include "providers/provider.hpp"

namespace ow::providers::anthropic {

// Running totals of one message, turned into the increments a consumer adds up.
class AnthropicUsageEmission {
 public:
  // The start event's values as they are; also starts the totals.
  core::TurnChunk::Usage message_start(const AnthropicUsage& usage);
  // The event carries totals for the whole message: the chunk holds what grew since the last one.
  core::TurnChunk::Usage message_delta(const AnthropicDeltaUsage& usage);
  const std::optional<std::string>& served_speed() const { return speed_; }

 private:
  void note_speed(const std::optional<std::string>& speed);
  std::optional<std::string> speed_;
  std::uint32_t input_ = 0;
  std::uint32_t output_ = 0;
  std::uint32_t cache_creation_ = 0;
  std::uint32_t cache_read_ = 0;
};

// Blank data, "[DONE]" and comment-like data starting with ":" (gateways send these).
bool is_sse_control_noise(std::string_view data);
// "label=count" per label in byte order, joined by ","; nothing when no item counts.
std::optional<std::string> input_transformations_summary(const std::vector<rl::Json>& items);
std::string_view event_type_name(const AnthropicEvent& event);
// A known delta as a delta chunk; nothing (after a debug note) for an unknown one.
std::optional<core::TurnChunk> map_delta(std::uint32_t index, const ContentBlockDeltaPayload& delta);

// The stream over a prepared request. `label` names the provider in logs and unknown-event notes.
TurnStreamPtr open_messages_stream(httpc::Client client, httpc::Request request, std::string label, std::string model,
                                   core::ResolvedSelectionV1 selection);

}  // namespace ow::providers::anthropic
