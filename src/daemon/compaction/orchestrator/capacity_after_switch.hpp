// The check that runs at the end of a committed model switch (and of a facet switch that
// changed the model), while the switch still holds the turn slot: the next request's estimate
// against the new model's effective input limit, with at most one summary compaction when it
// does not fit. Nothing here fails or undoes the switch; every outcome is a log record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "config/model.hpp"
#include "core/message/message.hpp"
#include "core/tool/tool_definition.hpp"
#include "rt/task.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::compaction {

// Tokens added to the history and tool estimates for what they leave out (system prompt,
// request framing).
inline constexpr std::uint64_t kSwitchCapacityAllowance = 2048;

// A user, assistant, tool result or notification entry at or after the provider-visible start.
bool has_compactable_history(std::span<const core::Message> history);

// History tokens + tool definition tokens + the allowance, every sum saturating.
std::uint64_t switch_capacity_estimate(std::span<const core::Message> history,
                                       std::span<const core::ToolDefinition> tools, config::ModelVariant variant);

enum class SwitchCapacityVerdict {
  no_limit,             // no context window: nothing checked
  fits,                 // estimate <= limit
  nothing_to_compact,   // over the limit, but nothing visible can be summarised
  compact,              // over the limit: one compaction
};
SwitchCapacityVerdict decide_switch_capacity(std::optional<std::uint32_t> effective_input_limit,
                                             std::uint64_t estimated_input_tokens, bool has_compactable);

// `measured_input_tokens`, when given, is used unchanged as the estimate.
rt::Task<void> ensure_model_capacity_after_switch(std::shared_ptr<state::AppState> app, config::ModelConfig model,
                                                  std::optional<std::uint64_t> measured_input_tokens);

}  // namespace ow::daemon::compaction
