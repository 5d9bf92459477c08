// How the job registry ends a sub-agent job: the finalizer interface a sub-agent entry holds,
// the record it is handed, the outcome as the finalizer sees it, and the exit marker through
// which a sub-agent's final output says how it exited.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/event/daemon_event.hpp"
#include "core/goal/notification.hpp"
#include "core/ids/session_id.hpp"
#include "core/tool/job_snapshot.hpp"
#include "core/tool/tool_output.hpp"
#include "daemon/session_resume/notification_store.hpp"
#include "rt/mpsc.hpp"
#include "rt/task.hpp"

namespace ow::daemon::jobs {

using EventSender = rt::mpsc::Sender<core::DaemonEvent>;

// Exit kinds: the byte a sub-agent's exit marker carries, in the order of SubagentResultKind.
inline constexpr std::uint8_t kExitSuccess = 0;
inline constexpr std::uint8_t kExitFailure = 1;
inline constexpr std::uint8_t kExitCancelled = 2;
inline constexpr std::uint8_t kExitSalvaged = 3;
inline constexpr std::uint8_t kExitOtherFailure = 4;

// The one writer of the exit marker: appends a subagent_exit_mode delta carrying the kind. The
// sub-agent's signal output gets its one subagent_exit_mode delta through this, and no other.
void write_subagent_exit_marker(core::ToolOutput& output, core::SubagentResultKind kind);
// The one reader: the kind of the last marker, else the error flag (1 marked, 0 not).
std::uint8_t subagent_exit_kind(const core::ToolOutput& output);
// 0..4 map onto success, failure, cancelled, salvaged, unknown; anything else is unknown.
core::SubagentResultKind subagent_result_kind(std::uint8_t exit_kind);

// A sub-agent's final report; only its accepted form carries text the completion uses.
struct FinalReport {
  bool accepted = false;
  std::string text;
};

// What a finalizer receives for one finished sub-agent job.
struct FinalizeArgs {
  std::string handle;          // also the job id of the sub-agent job
  std::string subagent_type;   // the definition's name, also the handle's prefix
  std::filesystem::path sessions_dir;
  core::SessionId session_id;
  std::optional<FinalReport> final_report;   // from the entry's report outcome
  core::SubagentOutcome outcome;             // the exit kind and the message
  std::optional<std::string> owner_handle;   // the entry's parent: set when another sub-agent launched this one
  std::shared_ptr<session_resume::NotificationQueue> notification_queue;   // used without a drain handle
  std::optional<EventSender> events;   // absent: no event at any step
  std::optional<core::ToolOutput> output;   // absent when the task panicked or was aborted
  std::uint8_t kind_flag = 0;               // the entry's sub-agent payload flag
};

// The job registry's way of ending a sub-agent job.
class SubagentFinalizer {
 public:
  virtual ~SubagentFinalizer() = default;
  // The task runs to its end; it reports nothing back.
  virtual rt::Task<void> finalize(FinalizeArgs args) = 0;
};

// The outcome of a job as its finalizer sees it.
struct FinalizerArgs {
  std::uint8_t exit_kind = kExitSuccess;
  std::optional<std::string> message;
  friend bool operator==(const FinalizerArgs&, const FinalizerArgs&) = default;
};

// Completed: 0 without message; failed: 1 with its error; anything else, or none: 2 "cancelled".
FinalizerArgs already_terminal_finalizer_args(const std::optional<core::JobStatus>& status);

// What the watcher or the cancel path determined for one sub-agent job; the registry adds the
// session's values and the entry's parent and report (JobRegistry::subagent_finalization).
struct FinalizationArgs {
  std::string handle;
  std::string kind_text;
  std::optional<core::ToolOutput> output;
  std::optional<std::string> message;
  std::optional<EventSender> events;
  std::uint8_t kind_flag = 0;
  std::uint8_t exit_kind = kExitSuccess;
};

}  // namespace ow::daemon::jobs
