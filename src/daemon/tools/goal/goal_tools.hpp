// The model-visible goal tools. Each holds the session's state weakly and reads the goal afresh
// on every call; every change goes through the goal service's commit.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "core/goal/goal.hpp"
#include "core/tool/tool.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::tools::goal {

class ProposeGoalTool final : public core::Tool {
 public:
  explicit ProposeGoalTool(std::weak_ptr<state::AppState> app) : app_(std::move(app)) {}
  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
  bool is_foreground_control_tool() const override { return true; }
  bool requires_exclusive_batch() const override { return true; }

 private:
  std::weak_ptr<state::AppState> app_;
};

class ReadGoalTool final : public core::Tool {
 public:
  explicit ReadGoalTool(std::weak_ptr<state::AppState> app) : app_(std::move(app)) {}
  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
  bool is_read_only() const override { return true; }

 private:
  std::weak_ptr<state::AppState> app_;
};

class ResumeGoalTool final : public core::Tool {
 public:
  explicit ResumeGoalTool(std::weak_ptr<state::AppState> app) : app_(std::move(app)) {}
  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;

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

struct ProposeGoalInput {
  std::string summary;
  friend bool operator==(const ProposeGoalInput&, const ProposeGoalInput&) = default;
};

struct ResumeGoalInput {
  friend bool operator==(const ResumeGoalInput&, const ResumeGoalInput&) = default;
};

struct TerminalGoalInput {
  std::string terminal_reason;
  friend bool operator==(const TerminalGoalInput&, const TerminalGoalInput&) = default;
};

// Clears a blocked or complete goal before a new one is created; nothing for any other goal.
rt::Task<std::expected<void, core::ToolOutput>> clear_terminal_goal(std::shared_ptr<state::AppState> app);
// Turns an accepted proposal into the session's goal: its goal file, then the `accepted` and
// `created` updates. A `created` that could not be persisted takes the `accepted` record back.
rt::Task<std::expected<core::CurrentGoal, core::ToolOutput>> accept_goal_proposal(std::shared_ptr<state::AppState> app,
                                                                                 std::string summary);
// Removes the log's last record when it is a goal proposal's `accepted` update, and rewrites
// the durable history to match.
rt::Task<void> rollback_last_proposal_acceptance(std::shared_ptr<state::AppState> app);

// Queues the agent's resume of `goal` for the running turn's next safe point, unless an
// operator decision is queued already.
core::ToolOutput queue_agent_resume(state::AppState& app, const core::CurrentGoal& goal);

// The read_goal text of `goal` under the two limits, with the goal file's text (or the note
// that it could not be read).
std::string render_goal(const core::CurrentGoal& goal, std::uint64_t max_continuations,
                        std::uint64_t max_agent_resumes, const std::string& content);

}  // namespace ow::daemon::tools::goal
