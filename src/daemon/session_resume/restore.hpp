// load_history_and_restore: the start-up routine that brings a stored session back, in two
// phases ("session_history_load", then "facet_model_restoration").
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/timestamp.hpp"
#include "core/ids/session_id.hpp"
#include "core/options/resolved_selection.hpp"
#include "daemon/history/history_log.hpp"
#include "daemon/session_resume/rebuild_services.hpp"
#include "daemon/session_resume/restore_state.hpp"
#include "daemon/session_resume/resume_services.hpp"
#include "rt/task.hpp"

namespace ow::daemon::session_resume {

struct RestoreServices {
  std::shared_ptr<SessionMetadataStore> metadata;
  std::shared_ptr<ReminderBuilders> reminders;
  std::shared_ptr<GoalDriver> goals;
  std::shared_ptr<StartupServices> startup;
  std::shared_ptr<FacetModelServices> facets;
  std::shared_ptr<CapabilityDowngrade> capabilities;
  std::shared_ptr<McpPlaceholders> mcp;
  std::shared_ptr<ToolRegistryServices> tools;
  std::shared_ptr<ModelGroupRouting> model_groups;
  std::shared_ptr<PermissionRebuild> permissions;
};

struct RestoreInputs {
  std::filesystem::path sessions_dir;
  core::SessionId session_id;
  base::Timestamp launched_at;   // started_at of the daemon's registry record
  bool is_resume = false;
  std::filesystem::path project_root;
  std::optional<std::filesystem::path> resume_cwd;
  core::ResolvedSelectionV1 startup_selection;
  std::optional<core::ReasoningEffort> held_effort;   // the effort the daemon holds at start-up
};

// The resume usage seed's task, kept so that shutdown can wait for it.
struct ResumeSeedHandle {
  rt::JoinHandle<void> join;
};

// Holds the seed task while the restore runs: a restore that ends early aborts it, a finished
// one hands it on.
class ResumeSeedGuard {
 public:
  ResumeSeedGuard() = default;
  ResumeSeedGuard(const ResumeSeedGuard&) = delete;
  ResumeSeedGuard& operator=(const ResumeSeedGuard&) = delete;
  ResumeSeedGuard(ResumeSeedGuard&& other) noexcept : handle_(std::exchange(other.handle_, std::nullopt)) {}
  ResumeSeedGuard& operator=(ResumeSeedGuard&&) = delete;
  ~ResumeSeedGuard() {
    if (handle_) handle_->join.abort();
  }
  // A handle already held is released without stopping its task.
  void set(ResumeSeedHandle handle) { handle_ = std::move(handle); }
  std::optional<ResumeSeedHandle> handoff() { return std::exchange(handle_, std::nullopt); }
  bool holds() const { return handle_.has_value(); }

 private:
  std::optional<ResumeSeedHandle> handle_;
};

struct StartupError {
  std::string text;
  const std::string& display() const { return text; }
};

// Closes every sub-agent spawn of the state's history that has no completion: one notification
// each (queue and side file), then all completions in one history transaction. Failures are
// logged; nothing is retried.
rt::Task<void> append_restart_cancelled_completions(std::shared_ptr<RestoreState> state);

// Puts the active plan's text back into history when the provider-visible part no longer
// carries it. Failures are logged.
rt::Task<void> restore_active_plan_carriage_after_resume(std::shared_ptr<RestoreState> state,
                                                         std::shared_ptr<StartupServices> startup,
                                                         std::shared_ptr<ReminderBuilders> reminders);

inline constexpr std::uint64_t kResumeSeedCap = 52'428'800;
// A rough token count of the messages from the last compaction boundary (inclusive) on.
std::uint64_t estimate_tail_tokens(const std::vector<core::Message>& messages);
// The resume seed's message count and JSON bytes (tokens about a quarter of them) taken from a
// loaded history instead of the log: what the capped read of a `log_size`-byte log would give,
// the messages from the last compaction boundary on within the last `cap` bytes. None once the
// history is decoded in full.
struct SeedFromMemory {
  std::uint64_t count = 0;
  std::uint64_t json_bytes = 0;
};
std::optional<SeedFromMemory> resume_seed_from_memory(const history::HistoryLog& history, std::uint64_t log_size,
                                                      std::uint64_t cap = kResumeSeedCap);
// Rebuilds log.jsonl.usage from log.jsonl (capped read) under the log's writer lease; installs
// the estimate into the state's usage slot. Failures are logged.
rt::Task<void> run_resume_usage_seed(std::shared_ptr<RestoreState> state);

rt::Task<std::expected<std::optional<ResumeSeedHandle>, StartupError>> load_history_and_restore(
    std::shared_ptr<RestoreState> state, RestoreServices services, RestoreInputs inputs);

}  // namespace ow::daemon::session_resume
