// A turn's usage bookkeeping as it follows the history: the usage of a prospective history
// prepared before each append and put back when the append fails, the stable usage published
// to clients, the completed-turn record, and the prompt-cache miss alert handed to
// message_complete.
//
// Lock order: conversation, then the runner's usage slot (prepare_append_usage holds the first
// while publish_usage_from_history takes the second); the estimator keeps no lock of its own.
// Never the reverse, and never across a suspension.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/message/message.hpp"
#include "daemon/agent_loop/types.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "daemon/usage/usage.hpp"
#include "daemon/usage/usage_accounting.hpp"
#include "rt/task.hpp"

namespace ow::daemon::agent_loop::turn_runner_impl {

using turn_runner::TurnRunner;

struct PreparedAppendUsage {
  std::optional<usage::UsageSnapshot> usage;      // for the prospective history
  std::optional<usage::UsageSnapshot> previous;   // the slot before the append
};

std::optional<usage::UsageSnapshot> last_usage_snapshot(const TurnRunner& runner);
// An estimate snapshot of the history for the runner's model; none when the estimate is 0.
std::optional<usage::UsageSnapshot> estimate_stable_usage_for_history(const TurnRunner& runner,
                                                                       std::span<const core::Message> history);
// The slot's snapshot with an estimate standing in for unreported input, stored and returned.
std::optional<usage::UsageSnapshot> publish_usage_from_history(const TurnRunner& runner,
                                                                std::span<const core::Message> history);
// Main session only: the usage after appending `messages`, the slot itself left unchanged.
std::optional<PreparedAppendUsage> prepare_append_usage(const TurnRunner& runner,
                                                        const std::vector<core::Message>& messages);
void finalize_append_result(const TurnRunner& runner, bool append_failed,
                            const std::optional<usage::UsageSnapshot>& previous);
void publish_stable_usage(const TurnRunner& runner);
void publish_completed_history_usage(const TurnRunner& runner);
// Never replaces a stable usage already published, also one published meanwhile.
void publish_stable_usage_for_terminal_error(const TurnRunner& runner);
// The pending alert, cleared.
usage::CacheMissAlert compute_cache_miss_alert(const TurnRunner& runner);
// Records the completed turn (main session), then emits message_complete; fails only when
// that emission fails.
rt::Task<std::expected<void, TurnError>> record_completed_turn_usage(std::shared_ptr<TurnRunner> runner);

}  // namespace ow::daemon::agent_loop::turn_runner_impl
