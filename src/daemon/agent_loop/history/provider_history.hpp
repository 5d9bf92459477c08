// The provider-bound copy of a session history: the part a provider receives, rebuilt before
// every request. Whatever the durable history holds, the copy starts at the latest visibility
// boundary, carries no assistant message without usable content, answers every tool use
// exactly once and in order right after the assistant message that made it (missing answers
// synthesized as failures, stray results dropped), moves reminders written during an open
// batch behind its results, and holds no presentation-only tool-result fields. Everything
// here is pure: the durable history is never written.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/timestamp.hpp"
#include "core/message/message.hpp"
#include "core/message/tool_batches.hpp"
#include "daemon/agent_loop/history/native_context_records.hpp"
#include "daemon/turn_runner/turn_watchdog.hpp"

namespace ow::daemon::agent_loop::provider_history {

using core::HistoryVisibility;
using core::history_visibility;
using core::is_hidden_entry;
using core::is_reminder_entry;
using core::repair_all_dangling_tool_uses;

// What the batch pass had to change; the turn watchdog reads the same report.
using ToolBatchRepairReport = turn_runner::RepairReport;

struct ProviderHistory {
  std::vector<core::Message> messages;
  ToolBatchRepairReport repair;
};

inline constexpr std::string_view kMissingToolResultText =
    "tool result was missing from history; treat this tool call as failed";

// Synthesized results carry `now` as their emission time. `native` projects the records at the
// window's head.
ProviderHistory filter_history_for_provider(std::span<const core::Message> history, base::Timestamp now,
                                            const NativeContextRecords& native = native_context_records());

// The latest context_cleared, compaction fencepost, native boundary or portable transition:
// its index, one past it for a context_cleared; none without such an entry.
std::optional<std::size_t> provider_visibility_boundary_start(std::span<const core::Message> history);
// The boundary start, or 0.
std::size_t provider_visibility_start(std::span<const core::Message> history);

// An assistant, a native boundary or portable transition, then the tool results answering the
// assistant's tool uses: the copy with the last two exchanged (the first such place only).
// None when there is no such place.
std::optional<std::vector<core::Message>> reorder_boundary_before_tool_results(std::span<const core::Message> history);

struct TrailingToolUses {
  core::PromptId prompt_id;
  std::vector<std::string> tool_use_ids;
  friend bool operator==(const TrailingToolUses&, const TrailingToolUses&) = default;
};
// The tool uses of the last assistant message that no later result answers; hidden and
// reminder entries after it are passed over, any other entry means there are none.
std::optional<TrailingToolUses> trailing_unanswered_tool_uses(std::span<const core::Message> history);

// Whether an empty provider response is answered with a persisted continuation and a new
// iteration: while retries remain once retrying began, else when the history (the trailing
// assistant skipped on request) ends, past hidden and reminder entries, with a user message
// or tool results.
bool empty_response_should_reenter_with_persistence(std::uint32_t retries_so_far, std::span<const core::Message> history,
                                                    bool skip_trailing_assistant, std::uint32_t retry_limit);

bool history_ends_with_user_or_tool_result(std::span<const core::Message> history);

}  // namespace ow::daemon::agent_loop::provider_history
