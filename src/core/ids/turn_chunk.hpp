// TurnChunk: the provider-neutral unit of a streamed model answer. Providers turn their wire
// events into chunks; the provider attempt folds them into blocks, usage and outcomes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/record/decl.hpp"
#include "core/content/block_delta.hpp"
#include "core/content/content_block.hpp"
#include "core/options/resolved_selection.hpp"
#include "core/state/provider_waits.hpp"

namespace ow::core {

// Alternatives carry no default member initializers: the variant needs them default
// constructible while TurnChunk is still incomplete. Value-initialise them ({}) instead.
struct TurnChunk {
  struct BlockStart {
    std::uint32_t index;
    ContentBlockKind kind;
    friend bool operator==(const BlockStart&, const BlockStart&) = default;
  };
  struct Delta {
    std::uint32_t index;
    BlockDeltaPayload delta;
    friend bool operator==(const Delta&, const Delta&) = default;
  };
  struct BlockStop {
    std::uint32_t index;
    friend bool operator==(const BlockStop&, const BlockStop&) = default;
  };
  // Partial counts that add up: consumers accumulate, never replace.
  struct Usage {
    std::uint32_t input_tokens;
    std::uint32_t output_tokens;
    std::optional<std::uint32_t> cache_creation_input_tokens;
    std::optional<std::uint32_t> cache_read_input_tokens;
    std::optional<std::string> response_id;
    friend bool operator==(const Usage&, const Usage&) = default;
  };
  struct ServedModel {
    ServedModelSnapshot served;
    friend bool operator==(const ServedModel&, const ServedModel&) = default;
  };
  struct InferenceOutcome {
    InferenceOutcomeV1 outcome;
    friend bool operator==(const InferenceOutcome&, const InferenceOutcome&) = default;
  };
  struct Refusal {
    std::optional<std::string> reason;  // policy-area label
    friend bool operator==(const Refusal&, const Refusal&) = default;
  };
  std::variant<BlockStart, Delta, BlockStop, Usage, ServedModel, InferenceOutcome, Refusal> v;
  friend bool operator==(const TurnChunk&, const TurnChunk&) = default;
};
OW_RL_DECLARE(TurnChunk);

}  // namespace ow::core
