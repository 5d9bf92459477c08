#include "daemon/agent_loop/tool_batch/batch_events.hpp"

#include <utility>

#include "daemon/agent_loop/loop_texts.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/turn_runner/turn_runner.hpp"

namespace ow::daemon::agent_loop::tool_batch {

std::optional<std::string> result_summary(const core::ToolResultContent& content) {
  if (const auto* text = std::get_if<core::ToolResultContent::kText>(&content.value))
    return summarize_tool_result_text(*text);
  if (const auto* image = std::get_if<core::ToolResultContent::kImage>(&content.value))
    return summarize_tool_result_text(image->text_fallback);
  return std::nullopt;
}

core::DaemonEvent tool_result_event(const turn_runner::TurnRunner& runner, std::string call_id,
                                    std::optional<std::string> summary,
                                    const std::optional<rl::Box<core::ToolLiveDisplayContent>>& live_display,
                                    bool is_error, std::optional<std::string> write_target) {
  std::optional<core::ToolLiveDisplayContent> full;
  if (live_display) full = **live_display;
  return core::DaemonEvent(core::DaemonEvent::ToolResult{runner.identity.prompt_id, std::move(call_id),
                                                         std::move(summary), std::move(full), std::move(write_target),
                                                         is_error, runner.identity.subagent_handle});
}

rt::Task<std::expected<void, TurnError>> emit_tool_result(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                          core::DaemonEvent event) {
  co_return co_await turn_runner_impl::send_event(std::move(runner), std::move(event));
}

rt::Task<std::expected<void, TurnError>> emit_results(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                      std::vector<core::ToolResult> results) {
  for (core::ToolResult& result : results) {
    core::DaemonEvent event = tool_result_event(*runner, result.tool_use_id, result_summary(result.content),
                                                result.live_display, result.is_error.value_or(false),
                                                result.write_target);
    auto sent = co_await turn_runner_impl::send_event(runner, std::move(event));
    if (!sent) co_return sent;
  }
  co_return std::expected<void, TurnError>{};
}

}  // namespace ow::daemon::agent_loop::tool_batch
