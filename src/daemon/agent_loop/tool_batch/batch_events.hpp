// The tool_result events of a batch and the summaries they carry.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/event/daemon_event.hpp"
#include "core/tool/tool_result.hpp"
#include "daemon/agent_loop/types.hpp"
#include "rt/task.hpp"

namespace ow::daemon::turn_runner {
struct TurnRunner;
}

namespace ow::daemon::agent_loop::tool_batch {

// A text's short summary, an image's text fallback; nothing for content blocks.
std::optional<std::string> result_summary(const core::ToolResultContent& content);

core::DaemonEvent tool_result_event(const turn_runner::TurnRunner& runner, std::string call_id,
                                    std::optional<std::string> summary,
                                    const std::optional<rl::Box<core::ToolLiveDisplayContent>>& live_display,
                                    bool is_error, std::optional<std::string> write_target);

rt::Task<std::expected<void, TurnError>> emit_tool_result(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                          core::DaemonEvent event);

// One event per result, in order, each summarised from its own content.
rt::Task<std::expected<void, TurnError>> emit_results(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                      std::vector<core::ToolResult> results);

}  // namespace ow::daemon::agent_loop::tool_batch
