// A completed turn's usage record whose side-file write rides on the session's next append:
// every append with usage rewrites log.jsonl.usage with the whole ring anyway, and in a turn the
// turn outcome follows the usage record moments later, so a synced write of its own would only
// double the turn's flushes. What no append has carried by the end of the turn is written then.
#pragma once

#include <expected>

#include "daemon/history/history_tx.hpp"
#include "daemon/usage/usage.hpp"
#include "rt/task.hpp"

namespace ow::daemon::history {

// As HistoryTx::record_turn_usage (same gate, refusals and ring update under the write lock),
// but the side file is left to the session's next append with usage, or to
// write_carried_turn_usage.
rt::Task<std::expected<void, TurnUsageRecordError>> record_turn_usage_carried(const HistoryTx& tx,
                                                                             usage::TurnUsageRecordV1 record);

// Under the write lock: when a record of record_turn_usage_carried has not reached the side file
// yet, writes the whole ring there as record_turn_usage does (a failure is the same warning);
// otherwise nothing, and no file-system access.
rt::Task<void> write_carried_turn_usage(const HistoryTx& tx);

}  // namespace ow::daemon::history
