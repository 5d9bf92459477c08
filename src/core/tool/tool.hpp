// Tool: the interface of every model-visible tool. One object serves every call of the tool
// in the session (and may be shared with sub-agents and tool-flow scripts), so every
// operation reads it through a const reference and must be safe to call concurrently. The
// queries answer the same value for the object's whole life.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "core/tool/tool_context.hpp"
#include "core/tool/tool_definition.hpp"
#include "core/tool/tool_output.hpp"
#include "rt/detail/waker.hpp"

namespace ow::core {

enum class ToolCancellationMode { Standard = 0, Propagating = 1, Plugin = 2 };

class Tool {
 public:
  virtual ~Tool() = default;

  // May build a fresh definition each call (adapters report their owner's current one).
  virtual rt::Task<ToolDefinition> definition() const = 0;
  // Failures are reported in the output (error flag set), never raised. `context` must stay
  // alive until the returned task has finished.
  virtual rt::Task<ToolOutput> execute(boost::json::value input, const ToolContext& context) const = 0;
  // An output answers the call without execute; by default there is none.
  virtual rt::Task<std::optional<ToolOutput>> preflight(boost::json::value input, std::string tool_name_prefix) const;

  virtual bool bypasses_input_validation() const { return false; }
  virtual bool excluded_from_subagents() const { return false; }
  virtual std::optional<std::uint64_t> default_timeout_seconds() const { return std::nullopt; }
  virtual bool is_self_managed_job_tool() const { return false; }
  virtual bool is_foreground_control_tool() const { return false; }
  virtual bool requires_exclusive_batch() const { return false; }
  virtual bool is_read_only() const { return false; }
  virtual bool is_exempt_from_batch_limit() const { return false; }
  virtual bool manages_own_deadline() const { return false; }
  virtual bool supports_manual_backgrounding() const { return false; }
  virtual bool callable_from_tool_flow() const { return false; }
  // Follows propagates_turn_cancellation unless overridden.
  virtual ToolCancellationMode cancellation_mode() const {
    return propagates_turn_cancellation() ? ToolCancellationMode::Propagating : ToolCancellationMode::Standard;
  }
  virtual bool propagates_turn_cancellation() const { return false; }
};

// The time limit of one call: a positive whole test override, else the input's positive whole
// `timeout_seconds`, else the tool's default, else 60 seconds.
std::uint64_t select_tool_timeout(const std::optional<std::string>& test_override, const boost::json::value& input,
                                  std::optional<std::uint64_t> tool_default);

}  // namespace ow::core
