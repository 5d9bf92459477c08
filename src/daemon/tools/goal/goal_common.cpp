#include "daemon/tools/goal/goal_common.hpp"

#include "base/utf8.hpp"
#include "core/error/tool_error.hpp"
#include "core/tool/tool_input.hpp"
#include "daemon/goal_service/agent_resume.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::tools::goal {
namespace {

using core::GoalLifecycleKnown;
using core::ToolOutput;

bool allowed_character(char32_t c) {
  if (c == U'\t' || c == U'\n' || c == U'\r') return true;
  if (c < 0x20) return false;
  return c < 0x7F || c > 0x9F;
}

struct TextScan {
  std::size_t chars = 0;
  bool control = false;
};

TextScan scan(std::string_view text) {
  TextScan out;
  for (std::size_t i = 0; i < text.size();) {
    auto [c, len] = base::decode_utf8_at(text, i);
    i += len == 0 ? 1 : len;
    ++out.chars;
    if (!allowed_character(c)) out.control = true;
  }
  return out;
}

}  // namespace

ToolOutput text_error(std::string message) { return ToolOutput::error(std::move(message)); }

std::expected<std::optional<core::CurrentGoal>, ToolOutput> current_goal_snapshot(const state::AppState& app) {
  return app.session.session_state.with([](const core::DurableSessionState& s) { return s.goal; });
}

ToolOutput persistence_output(const goal_service::GoalServiceError& error) {
  using K = goal_service::GoalServiceError::Kind;
  switch (error.kind) {
    case K::DurableStateInconsistent: return text_error("session durable state is inconsistent; restart the daemon");
    case K::LockPoisoned: return text_error("goal state unavailable: " + error.text + " lock poisoned");
    case K::HistoryAppend: return text_error("failed to persist goal change: " + error.text);
    case K::InvalidPayload: return text_error("invalid goal update: " + error.text);
    case K::Dispatch: return text_error("failed to publish goal update");
  }
  return text_error("failed to persist goal change: " + error.text);
}

std::expected<std::string, ToolOutput> validate_goal_summary(std::string_view prefix, std::string_view tool_name,
                                                             std::string_view summary) {
  const std::string_view trimmed = base::trim_unicode_whitespace(summary);
  if (trimmed.empty()) return std::unexpected(core::invalid_tool_input(prefix, tool_name, "goal summary must not be empty"));
  const TextScan s = scan(summary);
  if (s.chars > kGoalSummaryMaxChars) {
    return std::unexpected(core::invalid_tool_input(
        prefix, tool_name, "goal summary must be at most " + std::to_string(kGoalSummaryMaxChars) + " characters"));
  }
  if (s.control)
    return std::unexpected(core::invalid_tool_input(prefix, tool_name, "goal summary must not contain control characters"));
  return std::string(trimmed);
}

std::expected<core::TerminalReason, ToolOutput> validate_terminal_reason(std::string_view prefix,
                                                                         std::string_view tool_name,
                                                                         std::string_view text,
                                                                         core::TerminalReasonKind kind) {
  const std::string_view trimmed = base::trim_unicode_whitespace(text);
  if (trimmed.empty()) return std::unexpected(core::invalid_tool_input(prefix, tool_name, "terminal_reason must not be empty"));
  if (scan(text).control) {
    return std::unexpected(
        core::invalid_tool_input(prefix, tool_name, "terminal_reason must not contain control characters"));
  }
  return core::TerminalReason{std::move(kind), std::string(trimmed)};
}

std::expected<core::CurrentGoal, ToolOutput> apply_goal_transition(const std::optional<core::CurrentGoal>& goal,
                                                                   std::string_view prefix, std::string_view tool_name,
                                                                   GoalLifecycleKnown target,
                                                                   core::TerminalReason reason) {
  if (!goal) return std::unexpected(text_error("no active goal to transition"));
  if (goal->lifecycle == GoalLifecycleKnown::paused) {
    return std::unexpected(core::invalid_tool_input(
        prefix, tool_name, "paused goals cannot be completed or blocked; resume the goal first"));
  }
  if (goal->lifecycle == GoalLifecycleKnown::blocked)
    return std::unexpected(core::invalid_tool_input(prefix, tool_name, "goal is already blocked"));
  if (goal->lifecycle == GoalLifecycleKnown::complete)
    return std::unexpected(core::invalid_tool_input(prefix, tool_name, "goal is already complete"));
  core::CurrentGoal changed = goal_service::apply_lifecycle_transition(*goal, core::make_goal_lifecycle(target));
  changed.terminal_reason = std::move(reason);
  return changed;
}

std::string_view resume_rejection_text(const core::GoalLifecycle& lifecycle) {
  return goal_service::resume_rejection_text(lifecycle);
}

ToolOutput unavailable_error(std::string message) {
  return core::tool_error(core::ToolError{core::ToolError::Unavailable{std::move(message)}});
}

}  // namespace ow::daemon::tools::goal
