// The callers' side of a durable append: which messages go into one transaction, what is
// changed in memory after the commit, and what a failure reports. Every function builds all
// its messages before it appends and changes nothing of its own before the commit; when it
// makes two transactions, a failed second one never undoes the first.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/message/message.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/history_callers/caller_services.hpp"
#include "rt/locked.hpp"
#include "rt/task.hpp"

namespace ow::daemon::history_callers {

// The daemon-wide MCP switch sequence and, per server, the highest sequence committed.
class McpSwitchLedger {
 public:
  // Advances the sequence by one; the first switch gets 1. A failed switch still uses its value.
  std::uint64_t next_sequence() { return sequence_.fetch_add(1) + 1; }
  // The next sequence is at least `floor` (a resumed session's replayed floor).
  void raise_floor(std::uint64_t floor) {
    const std::uint64_t at_least = floor == 0 ? 0 : floor - 1;
    std::uint64_t current = sequence_.load();
    while (current < at_least && !sequence_.compare_exchange_weak(current, at_least)) {
    }
  }
  // Keeps the larger of the stored sequence and `action_seq`: commits may complete out of order.
  void record(const std::string& server_name, std::uint64_t action_seq);
  std::map<std::string, std::uint64_t> switches() const { return switches_.get(); }
  // The highest sequence committed for `server_name`, if any.
  std::optional<std::uint64_t> latest(const std::string& server_name) const {
    return switches_.with([&](const std::map<std::string, std::uint64_t>& switches) -> std::optional<std::uint64_t> {
      const auto it = switches.find(server_name);
      if (it == switches.end()) return std::nullopt;
      return it->second;
    });
  }

 private:
  std::atomic<std::uint64_t> sequence_{0};
  rt::Locked<std::map<std::string, std::uint64_t>> switches_;
};

struct HttpFailure {
  int status = 500;
  std::string code;
  std::string message;
  friend bool operator==(const HttpFailure&, const HttpFailure&) = default;
};

// MCP enable/disable routes: one mcp_server_switch_v1; the sequence it used on success, or 500
// "history_persistence_failed".
rt::Task<std::expected<std::uint64_t, HttpFailure>> persist_mcp_server_switch(history::HistoryTx tx,
                                                                              std::shared_ptr<McpSwitchLedger> ledger,
                                                                              std::string server_name, bool enabled);

struct LocalShellRun {
  std::string command;
  std::string stdout;
  std::string stderr;
  std::optional<std::int32_t> exit_code;
  core::PromptId prompt_id;
  rl::Timestamp emitted_at;   // both entries carry it
};

// The shared local shell command: the local_command, then (only after it committed) the
// "local_shell_shared" reminder. The error is the transaction error's text.
rt::Task<std::expected<void, std::string>> persist_shared_local_shell_command(history::HistoryTx tx, LocalShellRun run);

struct PromptPersistence {
  std::vector<core::Notification> drained;          // empty: no notification batch
  std::vector<core::Message> pre_user_context;
  core::Message user;
};

// The prompt route's two transactions, each under the history write lock taken here: the
// notification batch (on success the drained notifications leave the persisted queue; on
// failure a warning and the queue stays), then the pre-user context and the user message,
// whose failure fails the prompt with "failed to persist user message: {}".
rt::Task<std::expected<void, std::string>> persist_prompt_messages(history::HistoryTx tx,
                                                                   std::shared_ptr<PersistedNotificationQueue> queue,
                                                                   PromptPersistence prompt);

// What became of an MCP lifecycle reminder.
enum class McpLifecycleReminderOutcome : std::uint8_t {
  appended,              // in the durable history
  queued,                // waiting in the pending daemon message queue
  suppressed_duplicate,  // an earlier reconnect notice for the server is still unconsumed
  dropped,               // nothing written: latched durable state, no runner, or a failed append
};

// The MCP lifecycle reminder through a turn runner (absent: it could not be built). Dropped
// while the durable state is latched, and a reconnect notice while an earlier one for the same
// server is still unconsumed in `history` (after the last user prompt) or in `queued_reminders`.
// Never `queued`: parking the reminder is its caller's decision.
rt::Task<McpLifecycleReminderOutcome> append_mcp_lifecycle_reminder(std::shared_ptr<TurnRunner> runner,
                                                                    core::SystemReminder reminder,
                                                                    std::vector<core::Message> history,
                                                                    std::vector<core::Message> queued_reminders);

// Whether either list holds a reconnect reminder for `server_name` (exact bytes).
bool has_unconsumed_reconnect_notice(const std::vector<core::Message>& first, const std::vector<core::Message>& second,
                                     std::string_view server_name);
// The messages the model has not answered yet: those after the last user prompt (all of them
// without one), and after the newest provider-visibility boundary when that comes later.
std::vector<core::Message> history_suffix_after_last_user_prompt(const std::vector<core::Message>& history);

// The agents-md hit ledger delta as one state_update, applied after the commit; false (with a
// warning) when the append failed and nothing was applied.
rt::Task<bool> persist_agents_md_hit_ledger(history::HistoryTx tx, std::shared_ptr<SessionStateApplier> state,
                                            core::StateDelta delta);

// Staged reload: the portable transition, then the root conversation identifier is stored.
// Fails with "portable conversion: {}".
rt::Task<std::expected<void, std::string>> persist_staged_portable_transition(
    history::HistoryTx staged_tx, std::shared_ptr<RootConversationStore> roots, core::Message transition,
    std::string root_conversation_id);

// What the routing catalog plans when degraded model groups change.
struct ModelGroupDegradationTransition {
  core::StateDelta delta;                   // of "builtin.model_groups.degraded"
  std::optional<std::string> reminder_text;
};

// Reload lifecycle: nothing without a transition; else the optional reminder and the
// state_update in one append, the delta applied after the commit.
// `failure` is the warning a failed append logs (the resume's differs from the reload's).
rt::Task<void> persist_model_group_degradation(
    history::HistoryTx tx, std::shared_ptr<SessionStateApplier> state, std::optional<ModelGroupDegradationTransition> plan,
    std::string failure = "failed to persist model-group degradation transition after reload");

// Sub-agent launch and admission through the launch context's handle.
rt::Task<std::expected<void, std::string>> persist_subagent_spawn(history::HistoryTx launch_tx, core::Message spawn);
rt::Task<std::expected<void, std::string>> persist_subagent_admission(history::HistoryTx launch_tx,
                                                                      std::vector<core::Message> records);

}  // namespace ow::daemon::history_callers
