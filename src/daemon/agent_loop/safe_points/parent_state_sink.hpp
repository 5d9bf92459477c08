// Carries the state changes of a sub-agent that belong to its parent session (files touched,
// git metadata observed, the edit-format lock) into the parent: durably into the parent's
// history, then into its in-memory state, as one transaction under the parent's delta write
// lock. The transaction runs on a task of its own; an exception escaping it (or a failed
// append) is answered by reloading the parent's memory from its durable history, and when
// even that fails the parent's durable-state latch is set, so the session refuses further
// turns until the daemon restarts.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/timestamp.hpp"
#include "core/ids/session_id.hpp"
#include "core/state/durable_state.hpp"
#include "daemon/history/history_tx.hpp"
#include "rt/locked.hpp"
#include "rt/mutex.hpp"
#include "rt/task.hpp"

namespace ow::daemon::turn_runner {
struct TurnRunner;
}

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::agent_loop::safe_points {

// The parent side: the parts of the parent session the transaction reads and writes.
struct ParentStateSink {
  rt::Mutex<std::monostate> delta_write_lock;
  std::shared_ptr<history::MessageList> conversation;
  std::shared_ptr<rt::Locked<core::DurableSessionState>> session_state;
  // Its latch is the durable-state gate.
  std::shared_ptr<history::HistoryState> durable_state;
  // The parent's history transaction; none: the parent cannot be written.
  std::optional<history::HistoryTx> history;
  std::filesystem::path storage_root;
  core::SessionId session_id;
  std::filesystem::path directory_floor;
  // The in-memory application of one delta; replaceable so that tests can make the step fail.
  void (*apply_delta_to_state)(core::DurableSessionState&, const core::StateDelta&, rl::Timestamp) = core::apply_delta;
};

struct TimedDelta {
  core::StateDelta delta;
  base::Timestamp at;   // when the sub-agent processed it
};

// The parent side of a sub-agent runner: from its application state when it has one, else its
// own sink; none without either.
std::shared_ptr<ParentStateSink> parent_state_sink_for(const turn_runner::TurnRunner& runner);
// The application state's own parts.
ParentStateSink parent_state_sink_of(const std::shared_ptr<state::AppState>& app);

// True when the deltas are durably in the parent's history and applied to its state (or the
// list was empty); false tells the caller only to skip its notice to the parent.
rt::Task<bool> deliver_parent_state_deltas(std::shared_ptr<ParentStateSink> sink, std::vector<TimedDelta> deltas);
// The task body.
rt::Task<bool> run_parent_sink_transaction(std::shared_ptr<ParentStateSink> sink, std::vector<TimedDelta> deltas);
// Under the still-held write lock: the parent's memory replaced from its durable history, or
// the gate latched when that history cannot be loaded. Runs on the blocking pool.
rt::Task<void> reconcile_parent_sink_after_panic(std::shared_ptr<ParentStateSink> sink, std::string panic);
// Logs the task failure, latches the gate and answers false.
bool sink_join_error_latches_gate(const std::shared_ptr<ParentStateSink>& sink, const rt::JoinError& error);

// The union of the deltas' domains, sorted, each once.
std::vector<core::SessionStateDomain> session_state_domains_from_deltas(const std::vector<core::StateDelta>& deltas);

}  // namespace ow::daemon::agent_loop::safe_points
