// decision_agent: the model has a text judged by the configured decision backend, with named
// predicate, choice and score questions; the answers come back as one line of JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/record/decl.hpp"
#include "core/tool/tool.hpp"
#include "daemon/decision/runtime.hpp"

namespace ow::daemon::decision {

inline constexpr std::uint64_t kDecisionAgentDefaultTimeoutSeconds = 10;
inline constexpr std::uint64_t kDecisionAgentMaxTimeoutSeconds = 30;
inline constexpr std::chrono::seconds kCancellationGrace{5};

struct OptionInput {
  std::string name;
  std::string description;
};
OW_RL_DECLARE(OptionInput);

struct LevelInput {
  std::string name;
  std::string description;
  double value = 0;
};
OW_RL_DECLARE(LevelInput);

struct QuestionInput {
  std::string name;
  std::string type;
  std::optional<std::string> condition;
  std::optional<std::string> prompt;
  std::optional<std::vector<OptionInput>> options;
  std::optional<std::vector<LevelInput>> levels;
};
OW_RL_DECLARE(QuestionInput);

struct DecisionAgentInput {
  std::string input;
  std::vector<QuestionInput> questions;
  std::optional<std::int64_t> timeout_seconds;
};
OW_RL_DECLARE(DecisionAgentInput);

class DecisionAgentTool final : public core::Tool {
 public:
  explicit DecisionAgentTool(DecisionRuntime runtime) : runtime_(std::move(runtime)) {}
  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
  std::optional<std::uint64_t> default_timeout_seconds() const override { return kDecisionAgentDefaultTimeoutSeconds; }
  bool manages_own_deadline() const override { return true; }
  bool callable_from_tool_flow() const override { return true; }
  bool propagates_turn_cancellation() const override { return true; }

 private:
  DecisionRuntime runtime_;
};

}  // namespace ow::daemon::decision
