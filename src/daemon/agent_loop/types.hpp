// The errors a turn ends with and the reasons the harness gives up on one, each shown to the
// developer by its display text.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/error/provider_error.hpp"

namespace ow::daemon::agent_loop {

struct HarnessExhaustionReason {
  struct ReasoningLoop {
    std::uint32_t interrupts_used = 0;
    std::uint32_t consecutive_blocks = 0;
    friend bool operator==(const ReasoningLoop&, const ReasoningLoop&) = default;
  };
  struct EmptyResponse {
    std::uint32_t attempts = 0;
    friend bool operator==(const EmptyResponse&, const EmptyResponse&) = default;
  };
  struct ReasoningOnly {
    std::uint32_t attempts = 0;
    friend bool operator==(const ReasoningOnly&, const ReasoningOnly&) = default;
  };
  struct StructuredExitDisobedience {
    std::uint32_t retries = 0;
    friend bool operator==(const StructuredExitDisobedience&, const StructuredExitDisobedience&) = default;
  };
  struct PersistentHistoryCorruption {
    std::vector<std::string> recurring_ids;
    friend bool operator==(const PersistentHistoryCorruption&, const PersistentHistoryCorruption&) = default;
  };
  struct BudgetWithoutExitTool {
    std::uint32_t max_turns = 0;
    friend bool operator==(const BudgetWithoutExitTool&, const BudgetWithoutExitTool&) = default;
  };
  std::variant<ReasoningLoop, EmptyResponse, ReasoningOnly, StructuredExitDisobedience, PersistentHistoryCorruption,
               BudgetWithoutExitTool>
      value;

  std::string display() const;
  friend bool operator==(const HarnessExhaustionReason&, const HarnessExhaustionReason&) = default;
};

struct TurnError {
  // "provider error: {error}"; persistence failures of the turn's own writes are of this kind.
  struct Provider {
    core::ProviderError error;
    friend bool operator==(const Provider&, const Provider&) = default;
  };
  struct Dispatch {
    friend bool operator==(const Dispatch&, const Dispatch&) = default;
  };
  struct Shutdown {
    friend bool operator==(const Shutdown&, const Shutdown&) = default;
  };
  struct HarnessExhausted {
    HarnessExhaustionReason reason;
    friend bool operator==(const HarnessExhausted&, const HarnessExhausted&) = default;
  };
  std::variant<Provider, Dispatch, Shutdown, HarnessExhausted> value;

  static TurnError provider(core::ProviderError error);
  static TurnError event_dispatch_failed();
  static TurnError shutdown();
  static TurnError harness_exhausted(HarnessExhaustionReason reason);

  const core::ProviderError* provider_error() const {
    const auto* p = std::get_if<Provider>(&value);
    return p ? &p->error : nullptr;
  }

  std::string display() const;
  friend bool operator==(const TurnError&, const TurnError&) = default;
};

}  // namespace ow::daemon::agent_loop
