// How a sub-agent run's end becomes the one tool result its launcher's job holds: the signal
// output with its exit marker, the exit kind the sub-agent signalled, the summary text and
// where it came from, and the message of a run whose harness recovery policy ran out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/message/message.hpp"
#include "core/state/subagent_result_kind.hpp"
#include "core/tool/tool_output.hpp"
#include "daemon/agent_loop/types.hpp"

namespace ow::daemon::subagent {

// The text, exactly one exit marker carrying `kind`, the error flag unless success or salvaged.
core::ToolOutput subagent_signal_output(core::SubagentResultKind kind, std::string text);

// The kind of the newest subagent_exit_mode state update; none when the sub-agent never signalled.
std::optional<core::SubagentResultKind> observed_subagent_exit_kind(const std::vector<core::Message>& history);

// No exit tool name: true. Otherwise whether an assistant message called that tool.
bool history_contains_exit_tool_call(const std::vector<core::Message>& history,
                                     const std::optional<std::string>& exit_tool);

// The text blocks' texts, a line feed before each one when something came before it; nothing
// when the result is empty or white space only (returned untrimmed otherwise).
std::optional<std::string> text_from_blocks(const std::vector<core::ContentBlock>& blocks);

struct SubagentResultSummary {
  enum class Provenance { verified, unverified, exit_report };
  std::optional<std::string> text;
  Provenance provenance = Provenance::verified;
  std::optional<std::string> exit_report;   // with exit_report provenance
};

SubagentResultSummary subagent_result_summary_with_kind(const std::vector<core::Message>& history,
                                                        const std::optional<std::string>& exit_tool,
                                                        core::SubagentResultKind kind, std::string_view session_id,
                                                        std::string_view handle);

std::string harness_exhaustion_message(std::string_view handle, const agent_loop::HarnessExhaustionReason& reason);

}  // namespace ow::daemon::subagent
