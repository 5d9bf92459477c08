// compact_context: the model asks for the session's context to be compacted at the turn's next
// loop top, optionally in another facet, with a directive that becomes the continuation after
// the summary. The tool checks its input and asks the call's coordinator to queue the request;
// every refusal is a text telling the model how to go on.
#pragma once

#include <optional>
#include <string>

#include "base/record/decl.hpp"
#include "core/tool/agent_compaction.hpp"
#include "core/tool/tool.hpp"

namespace ow::daemon::tools {

struct CompactContextInput {
  std::string directive;
  std::optional<std::string> facet;
  friend bool operator==(const CompactContextInput&, const CompactContextInput&) = default;
};
OW_RL_DECLARE(CompactContextInput);

inline constexpr std::size_t kMaxCompactDirectiveChars = 16384;
inline constexpr std::size_t kMaxCompactFacetChars = 64;
inline constexpr double kMinCompactOccupancy = 0.4;
inline constexpr std::uint64_t kAgentCompactionBudget = 3;
inline constexpr std::string_view kAgentRequestedCountKey = "builtin.compaction.agent_requested_count";

// The text the model reads for one of the coordinator's answers; `prefix` is the turn's
// tool-name prefix.
std::string agent_compaction_outcome_text(const core::AgentCompactionOutcome& outcome, std::string_view prefix);

class CompactContextTool final : public core::Tool {
 public:
  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
  bool requires_exclusive_batch() const override { return true; }
};

}  // namespace ow::daemon::tools
