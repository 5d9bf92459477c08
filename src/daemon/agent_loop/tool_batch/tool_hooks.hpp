// The developer's hooks around one tool call: the awaited pre-tool hooks that may block it,
// and the post-tool hooks fired without waiting once its result is out.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "daemon/agent_loop/types.hpp"
#include "rt/task.hpp"

namespace ow::daemon::turn_runner {
struct TurnRunner;
}

namespace ow::daemon::agent_loop::tool_batch {

inline constexpr std::string_view kUnknownHookName = "<unknown>";

struct PreToolHookDenial {
  std::string reason;
  std::string hook_name;   // kUnknownHookName when no hook could be named
  friend bool operator==(const PreToolHookDenial&, const PreToolHookDenial&) = default;
};

// One hook_fired event per hook run, in run order; the first run that blocks or errors decides
// (an error blocks too: fail closed). None: the call may run. A hook_fired event that cannot be
// sent is the error.
rt::Task<std::expected<std::optional<PreToolHookDenial>, TurnError>> run_pre_tool_hook(
    std::shared_ptr<turn_runner::TurnRunner> runner, std::string tool_name, std::string call_id,
    boost::json::value input);

// Fire and forget: not awaited, cannot change the batch.
void fire_post_tool_use(const turn_runner::TurnRunner& runner, const std::string& tool_name, const std::string& call_id,
                        const boost::json::value& input);
void fire_post_tool_use_failure(const turn_runner::TurnRunner& runner, const std::string& tool_name,
                                const std::string& call_id, const std::string& error,
                                const std::optional<std::string>& blocked_by_hook);

}  // namespace ow::daemon::agent_loop::tool_batch
