// What a compaction is run on. Every question whose answer differs between the main session
// and a sub-agent goes through one method here: where its log lives, which model and provider
// it uses, its turn identity and hook environment, its suppression window and claim, the events
// and sync records a compaction produces, and the state reset afterwards. Only the main session
// is a subject in this build. Immutable after construction; the state it reaches lies behind
// the locks of the application state, each taken alone and never across an await.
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
#include "core/message/message.hpp"
#include "core/sync/sync_record.hpp"
#include "daemon/agents_ledger/agents_ledger.hpp"
#include "daemon/compaction/orchestrator/active_compaction.hpp"
#include "daemon/compaction/orchestrator/carried_files.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/hooks/hook_dispatcher.hpp"
#include "providers/provider.hpp"
#include "rt/task.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::compaction {

// The model a compaction asks, with the session's served limits applied, and its effort.
struct ModelSnapshot {
  config::ModelConfig model;
  std::optional<core::ReasoningEffort> reasoning_effort;
};

class CompactionSubject {
 public:
  // The main session. With a release, finishing gives the turn slot back through it (a
  // compaction admitted on its own); without one the turn that runs it keeps the slot.
  static std::shared_ptr<CompactionSubject> main_session(std::shared_ptr<state::AppState> app, TurnSlotRelease release);

  std::shared_ptr<const config::EffectiveConfig> config() const;
  bool suppressed() const;
  void arm_suppression(std::uint64_t seconds) const;
  // Admission has already recorded the main session's active compaction.
  bool try_claim_active(const core::CompactionId&) const { return true; }
  // Clears the active compaction and releases the slot when asked to; only the first call acts.
  void finish() const;
  std::optional<std::string> subagent_handle() const { return std::nullopt; }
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
  // The progress ledger a sub-agent resumes from; the main session has none.
  std::optional<core::Message> ledger_reminder() const { return std::nullopt; }
  // A copy of the whole history, taken under its lock without copying the messages.
  history::HistoryLogSnapshot history_snapshot() const;
  void rotate_lineage() const;
  void store_root_conversation_id() const;
  void reset_transient_usage() const;
  // Removes the usage side file and stores the stable estimate of the new history (blocking pool).
  static rt::Task<void> reset_usage_tracking(std::shared_ptr<const CompactionSubject> subject, config::ModelVariant variant);
  void post_compaction_state_resets(bool arm_exposure) const;

  // One history transaction; its result unchanged.
  static rt::Task<history::Result<void>> append(std::shared_ptr<const CompactionSubject> subject,
                                                std::vector<core::Message> messages);
  // The event, then its sync record; a closed event channel loses the event with a warning.
  static rt::Task<void> emit(std::shared_ptr<const CompactionSubject> subject, core::DaemonEvent event);

  const std::shared_ptr<state::AppState>& app() const { return app_; }

  CompactionSubject(std::shared_ptr<state::AppState> app, TurnSlotRelease release);

 private:
  std::shared_ptr<state::AppState> app_;
  TurnSlotRelease release_;
  mutable std::atomic<bool> finished_{false};
};

// The client sync record a main-session compaction event produces; none for other events and
// for events a sub-agent's scope carries.
std::optional<core::SyncRecordKindV1> compaction_sync_record(const core::DaemonEvent& event);

}  // namespace ow::daemon::compaction
