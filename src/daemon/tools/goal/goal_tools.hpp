// The model-visible goal tools. Each holds the session's state weakly and reads the goal afresh
// on every call; every change goes through the goal service's commit.
#pragma once

#include <memory>

#include "core/goal/goal.hpp"
#include "core/tool/tool.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::tools::goal {

class ReadGoalTool final : public core::Tool {
 public:
  explicit ReadGoalTool(std::weak_ptr<state::AppState> app) : app_(std::move(app)) {}
  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
  bool is_read_only() const override { return true; }

 private:
  std::weak_ptr<state::AppState> app_;
};

// complete_goal and block_goal: the same steps with the values of `Variant`.
class TerminalGoalTool final : public core::Tool {
 public:
  enum class Variant { complete, block };
  TerminalGoalTool(Variant variant, std::weak_ptr<state::AppState> app) : variant_(variant), app_(std::move(app)) {}
  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;

 private:
  Variant variant_;
  std::weak_ptr<state::AppState> app_;
};

struct TerminalGoalInput {
  std::string terminal_reason;
  friend bool operator==(const TerminalGoalInput&, const TerminalGoalInput&) = default;
};

// The read_goal text of `goal` under the two limits, with the goal file's text (or the note
// that it could not be read).
std::string render_goal(const core::CurrentGoal& goal, std::uint64_t max_continuations,
                        std::uint64_t max_agent_resumes, const std::string& content);

}  // namespace ow::daemon::tools::goal
