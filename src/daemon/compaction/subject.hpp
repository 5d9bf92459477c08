// What a compaction is run on: the main session, or one running sub-agent inside its own turn.
// Every question whose answer differs between the two goes through one method here: where its
// log lives, which model and provider it uses, its turn identity and hook environment, its
// suppression window and claim, the events and sync records a compaction produces, and the
// state reset afterwards. Immutable after construction; the state it reaches lies behind the
// locks of the handles it holds, each taken alone and never across an await.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/effective_config.hpp"
#include "core/event/daemon_event.hpp"
#include "core/ids/session_id.hpp"
#include "core/message/message.hpp"
#include "core/sync/sync_record.hpp"
#include "daemon/agents_ledger/agents_ledger.hpp"
#include "daemon/compaction/orchestrator/active_compaction.hpp"
#include "daemon/compaction/orchestrator/carried_files.hpp"
#include "daemon/dispatch/scoped_event_sender.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/hooks/hook_dispatcher.hpp"
#include "providers/provider.hpp"
#include "rt/locked.hpp"
#include "rt/task.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::turn_runner {
struct TurnRunner;
struct AgentCompactionTurnState;
}

namespace ow::daemon::tools {
struct ProgressLedger;
}

namespace ow::core {
struct DurableSessionState;
struct SessionShellEnv;
struct PlanEpoch;
}

namespace ow::daemon::compaction {

// The model a compaction asks, with the session's served limits applied, and its effort.
struct ModelSnapshot {
  config::ModelConfig model;
  std::optional<core::ReasoningEffort> reasoning_effort;
};

// What a sub-agent's compactions read of its runner, captured once when the subject is built.
struct SubagentCompactionState {
  std::shared_ptr<const config::EffectiveConfig> config;
  std::string prompt_cache_context;   // "subagent" when the runner names none
  ModelSnapshot model;
  std::filesystem::path log_path;
  std::string handle;
  std::optional<std::string> root_conversation_id;
  std::shared_ptr<providers::Provider> provider;
  // The claim and the suppression window, shared by every compaction of this sub-agent.
  std::shared_ptr<rt::Locked<turn_runner::AgentCompactionTurnState>> turn_state;
  std::shared_ptr<rt::Locked<tools::ProgressLedger>> progress_ledger;   // none: nothing to re-attach
  bool non_interactive = false;
  std::string facet_name;
  history::HistoryWriteLock write_lock;
  std::optional<dispatch::ScopedEventSender> events;   // stamps the sub-agent's scope
};

class CompactionSubject {
 public:
  // The main session. With a release, finishing gives the turn slot back through it (a
  // compaction admitted on its own); without one the turn that runs it keeps the slot.
  static std::shared_ptr<CompactionSubject> main_session(std::shared_ptr<state::AppState> app, TurnSlotRelease release);
  // The sub-agent `runner` runs; none for a runner without a log of its own (the main
  // session's) or without the session's state to reach hooks through.
  static std::shared_ptr<CompactionSubject> subagent(const turn_runner::TurnRunner& runner);

  std::shared_ptr<const config::EffectiveConfig> config() const;
  bool suppressed() const;
  void arm_suppression(std::uint64_t seconds) const;
  // The main session's admission has already recorded its active compaction: always true. A
  // sub-agent's claim holds one compaction at a time.
  bool try_claim_active(const core::CompactionId& id) const;
  // Releases the claim (and for the main session the slot, when asked to); only the first call acts.
  void finish() const;
  std::optional<std::string> subagent_handle() const;
  const core::SessionId& session_id() const { return session_id_; }
  const std::filesystem::path& sessions_root() const { return sessions_root_; }
  bool is_main_session() const { return !sub_; }
  std::filesystem::path durable_log_path() const;
  std::shared_ptr<providers::Provider> resolve_provider(const config::ModelConfig& model) const;
  ModelSnapshot model_snapshot() const;
  std::optional<std::string> compaction_hint() const;
  // For the messages the compaction sends; the caller adds `one_shot`.
  providers::ProviderTurnIdentity turn_identity(std::span<const core::Message> history) const;
  hooks::DispatchEnv dispatch_env() const;
  std::shared_ptr<hooks::HookDispatcher> hook_dispatcher() const;
  std::vector<core::TodoSnapshot> todos() const;
  // The flags, the project directory as configured, the active plan file and the goal file.
  CarriedFilesInputs carried_files_inputs() const;
  const std::filesystem::path& project_dir() const;
  // The directory of the working-directory stack before any push.
  std::filesystem::path cwd_base_dir() const;
  agents_ledger::Ledger agents_md_ledger() const;
  std::optional<core::CurrentGoal> current_goal() const;
  // The skills the scratch pad records as activated.
  std::vector<std::string> activated_skills() const;
  // The progress ledger a sub-agent resumes from; none for the main session or an empty ledger.
  std::optional<core::Message> ledger_reminder(const core::CompactionId& id) const;
  // The AGENTS.md files a sub-agent knows of without loading them: the scratch pad's inventory
  // and its base directory's file, sorted, once each. Empty for the main session.
  std::vector<std::filesystem::path> subagent_inventory_paths() const;
  // A copy of the whole history, taken under its lock without copying the messages.
  history::HistoryLogSnapshot history_snapshot() const;
  // Applies durable deltas to the in-memory session state, under its lock, at one time.
  void apply_to_session_state(std::span<const core::StateDelta> deltas) const;
  void rotate_lineage() const;
  void store_root_conversation_id() const;
  void reset_transient_usage() const;
  // The main session also removes the usage side file and stores the stable estimate of the
  // new history (blocking pool); a sub-agent only forgets its latest usage.
  static rt::Task<void> reset_usage_tracking(std::shared_ptr<const CompactionSubject> subject, config::ModelVariant variant);
  void post_compaction_state_resets(bool arm_exposure) const;

  // One history transaction over the subject's own log; its result unchanged.
  static rt::Task<history::Result<void>> append(std::shared_ptr<const CompactionSubject> subject,
                                                std::vector<core::Message> messages);
  // The event, then (main session only) its sync record; a closed event channel loses the
  // event with a warning.
  static rt::Task<void> emit(std::shared_ptr<const CompactionSubject> subject, core::DaemonEvent event);

  // The session's application state: the main session's, or the parent's of a sub-agent.
  const std::shared_ptr<state::AppState>& app() const { return app_; }

  CompactionSubject(std::shared_ptr<state::AppState> app, TurnSlotRelease release);

 private:
  CompactionSubject(std::shared_ptr<state::AppState> parent, const turn_runner::TurnRunner& runner,
                    SubagentCompactionState state);

  std::shared_ptr<state::AppState> app_;
  TurnSlotRelease release_;
  std::optional<SubagentCompactionState> sub_;
  core::SessionId session_id_;
  std::filesystem::path project_dir_;
  std::filesystem::path sessions_root_;
  std::shared_ptr<rt::Locked<core::DurableSessionState>> session_state_;
  std::shared_ptr<history::MessageList> history_;
  std::shared_ptr<history::UsageSlot> usage_;
  std::shared_ptr<rt::Locked<core::PlanEpoch>> plan_epoch_;   // none for a sub-agent
  std::shared_ptr<rt::Locked<core::SessionShellEnv>> shell_env_;
  mutable std::atomic<bool> finished_{false};
};

// The client sync record a main-session compaction event produces; none for other events and
// for events a sub-agent's scope carries.
std::optional<core::SyncRecordKindV1> compaction_sync_record(const core::DaemonEvent& event);

}  // namespace ow::daemon::compaction
