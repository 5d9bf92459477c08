// HistoryTx: the one write path into a session's durable history inside the daemon. A handle
// names the log it writes and shares the state it must keep consistent with that log (the
// in-memory history, the usage snapshot, the token-estimate cache, the mutation counter, the
// durable-state latch). Appends apply in memory first, persist, then publish; a failed persist
// is rolled back in memory and on disk, and a failed rollback latches the session so that no
// further history write is attempted until the daemon restarts. Whole-history replacements
// persist first and change memory afterwards.
//
// Lock order: history write lock, then the in-memory history, then (nested) the usage
// snapshot; never the reverse. The in-memory locks are never held across a suspension.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/ids/session_id.hpp"
#include "core/message/message.hpp"
#include "core/sync/sync_record.hpp"
#include "daemon/history/capture.hpp"
#include "daemon/history/history_error.hpp"
#include "daemon/history/history_log.hpp"
#include "daemon/usage/usage.hpp"
#include "rt/locked.hpp"
#include "rt/mutex.hpp"
#include "rt/task.hpp"

namespace ow::daemon::history {

// The incremental token estimate of the in-memory history, owned by the turn loop. The
// transaction only resets it (to the value-initialised state) when it replaces the history
// instead of appending to it: a shorter or different history invalidates the counted prefix.
struct HistoryEstimateCache {
  std::optional<std::uint64_t> boundary;      // provider-visibility boundary it was computed from
  std::uint64_t counted_messages = 0;
  std::uint64_t token_sum = 0;
  std::optional<std::string> estimator;       // the estimator kind; unset when nothing is counted
  friend bool operator==(const HistoryEstimateCache&, const HistoryEstimateCache&) = default;
};

// An asynchronous lock guarding nothing; copies share one lock. Serialises a session's appends
// and repairs.
using HistoryWriteLock = rt::Mutex<std::monostate>;
using HistoryWriteGuard = rt::MutexGuard<std::monostate>;
using MessageList = rt::Locked<HistoryLog>;
using UsageSlot = rt::Locked<std::optional<usage::UsageSnapshot>>;
using EstimateSlot = rt::Locked<HistoryEstimateCache>;

// A session's history slots, created once per session and shared by every handle of it. The
// constructor (history_tx.cpp) makes them: as default member initialisers, their make_shared
// would be instantiated in every file that includes this.
struct SessionHistorySlots {
  SessionHistorySlots();

  HistoryWriteLock write_lock;
  std::shared_ptr<MessageList> messages;
  std::shared_ptr<UsageSlot> usage;
  std::shared_ptr<EstimateSlot> estimate_cache;
  std::shared_ptr<std::atomic<std::uint64_t>> mutation_counter;   // from 0
};

// The refusal of every durable change once the session's latch is set. `cause` is the text of
// the failure that set it, when the latch was given one: a user needs it to act (a full disk,
// a read-only directory), and it is the only trace of that failure a later refusal carries.
struct DurableStateError {
  static constexpr std::string_view kCode = "durable_state_inconsistent";
  static constexpr std::string_view kMessage = "session durable state is inconsistent";
  std::string cause;
  // kMessage, then ": {cause}" when there is one.
  std::string display() const { return cause.empty() ? std::string(kMessage) : std::string(kMessage) + ": " + cause; }
  // What a client is told: the display text and how to get a consistent session back (the
  // latch holds for the daemon's life; a resumed session reads the durable log again).
  std::string refusal(const core::SessionId& id) const {
    return display() + "; quit and run `ostrawind continue " + id.as_str() + "`";
  }
  friend bool operator==(const DurableStateError&, const DurableStateError&) = default;
};

struct SyncPublishError {
  std::string text;
  const std::string& display() const { return text; }
};

// What an append passes before anything of it reaches memory or the log: the daemon withholds
// secret text from the messages that carry a process's output (notifications, a shared local
// command, reminders), since the conversation is what the model is sent. Runs on the blocking
// pool while the append holds the history write lock. A screen that throws fails the append
// before memory changed: nothing unscreened is recorded.
class AppendScreen {
 public:
  virtual ~AppendScreen() = default;
  virtual void screen(std::vector<core::Message>& messages) const = 0;
};

// What a transaction borrows from the daemon's shared state. The daemon's application state
// implements it; InProcessHistoryState serves tests and tools. Every member is safe to use from
// any thread; the slots live as long as the state.
class HistoryState {
 public:
  virtual ~HistoryState() = default;

  virtual const std::filesystem::path& sessions_dir() const = 0;   // the legacy sessions root
  virtual const core::SessionId& session_id() const = 0;
  virtual const SessionHistorySlots& history_slots() const = 0;

  // Fails once the latch is set; no side effect.
  virtual std::expected<void, DurableStateError> ensure_session_state_consistent() const = 0;
  // Sets the latch; it is never cleared while the daemon runs. The first latch's `cause` is
  // kept for every later refusal.
  virtual void latch_durable_state_inconsistent(std::string cause = {}) = 0;
  // The active facet and model, the current credential inventory and lineage; cannot fail.
  virtual SessionCapture session_capture() const = 0;
  // A copy of the recent turn-usage records, oldest first.
  virtual std::vector<usage::TurnUsageRecordV1> snapshot_turn_usage_ring() const = 0;
  // Adds a record to the ring (the oldest dropped beyond 512) and returns a copy of the ring
  // taken under the same lock.
  virtual std::vector<usage::TurnUsageRecordV1> push_turn_usage_record(usage::TurnUsageRecordV1 record) = 0;
  // Hands the record to the sync authority; when that is unavailable logs the warning "sync
  // authority unavailable after committed producer mutation" (field `error`) and fails.
  virtual rt::Task<std::expected<void, SyncPublishError>> publish_sync_record_best_effort(
      core::SyncRecordKindV1 record) = 0;
  // The screen every append of this session (and of its sub-agents' logs) passes; none by default.
  virtual std::shared_ptr<const AppendScreen> append_screen() const { return nullptr; }
};

// Which log a transaction writes.
struct HistoryTarget {
  struct Session {
    std::filesystem::path sessions_dir;   // legacy sessions root; the session directory is resolved from it
    core::SessionId session_id;
  };
  struct Path {
    std::filesystem::path path;   // a sub-agent log or another log written by path
  };
  std::variant<Session, Path> value;
};

struct HistoryTxError {
  struct WriteFailed {
    HistoryError error;
  };
  struct LockBusy {};
  std::variant<WriteFailed, LockBusy> value;
  // "history write failed: {error}" or "history write lock unexpectedly busy"
  std::string display() const;
};

// A completed-turn usage record the transaction refused: it has no main-session state to keep
// it in, or the durable-state latch is set.
struct TurnUsageRecordError {
  std::string text;
  const std::string& display() const { return text; }
  friend bool operator==(const TurnUsageRecordError&, const TurnUsageRecordError&) = default;
};

// A short-lived handle, built per operation; copies share everything but the target. Every
// optional member may be absent (a sub-agent handle has no state and no counter).
class HistoryTx {
 public:
  HistoryTarget target;
  HistoryWriteLock write_lock;
  std::shared_ptr<MessageList> messages;
  std::shared_ptr<UsageSlot> usage;
  std::shared_ptr<EstimateSlot> estimate_cache;                // optional
  std::shared_ptr<HistoryState> state;                         // optional
  std::shared_ptr<std::atomic<std::uint64_t>> mutation_counter;   // optional
  std::shared_ptr<const AppendScreen> screen;                  // optional; the state's by default
  bool suppress_append_publication = false;

  // A Session target over the state's slots, with the state and its screen.
  static HistoryTx for_state(std::shared_ptr<HistoryState> state);
  // A handle over `slots` without state (sub-agent logs, tools).
  HistoryTx(HistoryTarget target, const SessionHistorySlots& slots);

  // Blocking with the latch text when the state's latch is set; always passes without state.
  Result<void> ensure_gate() const;
  // The log this transaction writes (resolves the session directory: file-system metadata).
  std::filesystem::path protection_path() const;
  // One increment per change of the in-memory history; nothing without a counter.
  void note_history_mutated() const;

  // Appends `messages` (in memory, durably, then published as history_appended).
  rt::Task<Result<void>> append(std::vector<core::Message> messages,
                                std::optional<usage::UsageSnapshot> usage_after = std::nullopt) const;
  // As append, and where the messages landed (none for an empty list, which always succeeds).
  rt::Task<Result<std::optional<std::uint64_t>>> append_gated(
      std::vector<core::Message> messages, std::optional<usage::UsageSnapshot> usage_after = std::nullopt) const;
  // The work of an append; `guard` is the held history write lock, released when the work ends.
  // Once started the work runs to its end even when the caller stops waiting (it cannot be
  // cancelled), so memory, log and publication never part ways.
  rt::Task<Result<void>> append_durable_locked(std::vector<core::Message> messages,
                                               std::optional<usage::UsageSnapshot> usage_after,
                                               HistoryWriteGuard guard) const;
  // The same for a caller that holds the write lock across several steps and keeps it: the
  // lock is not released when the work ends.
  rt::Task<Result<void>> append_durable_held(std::vector<core::Message> messages) const;
  // A single message for a caller that must not wait: LockBusy when the write lock is held.
  rt::Task<std::expected<void, HistoryTxError>> try_append_message(core::Message message) const;

  // Makes the durable log hold exactly `messages`; memory is the caller's concern. Does not
  // take the write lock.
  rt::Task<Result<void>> rewrite(std::vector<core::Message> messages) const;
  // Closes every dangling tool use on disk first, then in memory; returns how many synthetic
  // tool-result messages were inserted. Holds the write lock; cannot be cancelled once started.
  rt::Task<Result<std::uint64_t>> repair_dangling_tool_uses() const;

  // Under the write lock: adds the record to the state's ring, then writes the whole ring to
  // log.jsonl.usage on the blocking pool. A failed side-file write is logged and still
  // succeeds (the ring keeps the record); only a missing main-session state or target, or the
  // latch, refuse.
  rt::Task<std::expected<void, TurnUsageRecordError>> record_turn_usage(usage::TurnUsageRecordV1 record) const;
};

}  // namespace ow::daemon::history
