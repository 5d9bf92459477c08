// What the compact_context tool's coordinator answers, and the request it parks for the turn
// loop. Kept apart from tool_context.hpp, which only names these types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/message/message.hpp"
#include "core/state/state_delta.hpp"

namespace ow::core {

// One queued agent-requested compaction, consumed by the turn loop's next drain.
struct PendingAgentCompaction {
  std::string directive;                         // as the model wrote it; the continuation note
  std::string path;                              // the turn's project directory
  std::vector<Message> skill_reminders;          // the directive's @skill: activations
  std::vector<StateDelta> skill_scratch;         // their scratch writes
  std::optional<std::string> target_facet;       // unset: no switch before the compaction
};

struct AgentCompactionOutcome {
  struct Queued {
    std::optional<std::string> facet;   // the facet switched to first
    std::vector<StateDelta> deltas;
  };
  struct Message {
    std::string text;
  };
  struct InvalidInput {
    std::string text;
  };
  struct BelowMinimum {
    std::optional<double> ratio;   // unset: the window size is unknown
  };
  struct SlotClaimed {};
  struct Suppressed {
    std::uint64_t seconds = 0;
  };
  struct AlreadyRunning {};
  struct BudgetExhausted {};
  std::variant<Queued, Message, InvalidInput, BelowMinimum, SlotClaimed, Suppressed, AlreadyRunning, BudgetExhausted> v;
};

}  // namespace ow::core
