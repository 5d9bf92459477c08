// Running one tool call of a batch: resolve the tool, prepare and check its input, start its
// execute on a task of its own under the call's deadline, and wait (in this order) for the
// daemon's shutdown, the turn's cancellation, the tool's end, a background request and the
// deadline. Every way out is settled: an output for the model, or the turn already finished
// by the cancellation or shutdown settlement. The caller never cleans up a half-run call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/tool/tool_filters.hpp"
#include "daemon/agent_loop/tool_run/running_tool_call.hpp"
#include "daemon/allowed_paths/allowed_paths.hpp"

namespace ow::daemon::agent_loop::tool_run {

inline constexpr std::string_view kToolExecutionTarget = "ostrawind_daemon::agent_loop::tool_execution";
inline constexpr std::string_view kFacetSwitchUnavailableToSubagents =
    "facet switching is unavailable to subagents: your facet is fixed for this run. Finish the task in your current "
    "facet; facet switching is a main-session operation.";
inline constexpr std::string_view kSelfManagedJobTimeoutText = "self-managed job tool exceeded foreground timeout";

// The input as it arrived: the byte length of its compact JSON text and the first 16 lower-case
// hex characters of that text's BLAKE3 digest (an input that cannot be written counts as "").
struct ToolInputFingerprint {
  std::size_t input_len_bytes = 0;
  std::string input_shape_hash;
  friend bool operator==(const ToolInputFingerprint&, const ToolInputFingerprint&) = default;
};
ToolInputFingerprint fingerprint_tool_input(const boost::json::value& input);

// Moves the grant the permission gate left for the call into the session's allowed paths;
// nothing without a grant.
void commit_allowed_path_grant(const allowed_paths::SharedAllowedPaths& allowed,
                               std::optional<allowed_paths::AllowedPathGrantSet> grant);

// Whether the wait of a call has a deadline: not for foreground-control tools, tools that
// manage their own deadline, or tools that run to completion.
bool call_has_deadline(const core::Tool& tool);

// `context` is the batch driver's for this call (its write-authorization slot and completion
// detail are set here); `tool_uses` and `results` are the batch's and are touched only when the
// turn is settled; `services` outlives the call; `grant` is the permission gate's pending
// grant; `iteration` is logged only.
rt::Task<ToolRunOutcome> run_tool_with_settlement(std::shared_ptr<TurnRunner> runner, std::string tool_name,
                                                  std::string call_id, core::ToolContext context,
                                                  boost::json::value input,
                                                  std::shared_ptr<const core::ToolMap> registry,
                                                  const ToolUses* tool_uses, ToolResults* results,
                                                  ToolRunServices* services,
                                                  std::optional<allowed_paths::AllowedPathGrantSet> grant,
                                                  std::uint64_t iteration);

}  // namespace ow::daemon::agent_loop::tool_run
