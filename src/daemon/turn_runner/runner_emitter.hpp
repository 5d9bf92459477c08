// The turn emitter's part of a turn runner: the in-memory copy of the conversation it writes,
// the event sender every event of the turn leaves through, the terminal outcome intent, and
// the handles its publications reach (dispatch metrics, the sync authority).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ids/uuid_ids.hpp"
#include "core/message/message.hpp"
#include "daemon/dispatch/dispatch_metrics.hpp"
#include "daemon/dispatch/scoped_event_sender.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/sync/sync_authority.hpp"
#include "daemon/usage/usage_accounting.hpp"
#include "rt/locked.hpp"

namespace ow::daemon::turn_runner {

// The terminal outcome a turn is ending with and whether it reached durable history; replaced
// whole under its lock.
struct TerminalOutcomeIntent {
  core::TurnOutcome outcome = core::make_turn_outcome(core::TurnOutcomeKnown::completed);
  core::PromptId prompt_id;
  bool recorded = false;        // written now, or already in the conversation
  bool record_failed = false;   // the write failed and the conversation holds no outcome
  friend bool operator==(const TerminalOutcomeIntent&, const TerminalOutcomeIntent&) = default;
};

// The constructor (runner_emitter.cpp) makes the shared records: as default member
// initialisers, their make_shared would be instantiated in every file that includes this.
struct TurnEmitterState {
  TurnEmitterState();

  std::shared_ptr<history::MessageList> conversation;
  // Absent only in runners built for work that emits nothing.
  std::optional<dispatch::ScopedEventSender> event_sender;
  std::shared_ptr<rt::Locked<std::optional<TerminalOutcomeIntent>>> terminal_outcome_intent;
  std::shared_ptr<dispatch::DispatchMetrics> dispatch_metrics;   // optional
  std::shared_ptr<sync::SyncAuthority> sync_authority;           // optional
  // A sub-agent's own log; absent for the main session and for sub-agents kept in memory.
  std::optional<std::filesystem::path> subagent_log_path;
  // Serialises the appends of a sub-agent's own log; the main session uses the session's lock.
  history::HistoryWriteLock subagent_write_lock;
  // Set by the provider-attempt observer, taken by the completion.
  std::shared_ptr<rt::Locked<usage::CacheMissAlert>> pending_cache_miss_alert;
};

}  // namespace ow::daemon::turn_runner
