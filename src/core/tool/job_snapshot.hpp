// Background jobs as everything outside the job registry sees them: the full snapshot, the
// row summary, open kinds and statuses (a newer daemon's values survive reading and writing),
// output channels and pages, and the retained result of a finished job.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/record/decl.hpp"
#include "core/inference/reasoning_effort.hpp"
#include "core/tool/service_state.hpp"
#include "core/tool/tool_result.hpp"

namespace ow::core {

enum class KnownJobKind { Shell, ToolFlow, Subagent, Service };
OW_RL_DECLARE(KnownJobKind);

// A known kind, or the raw text of a kind this program does not know.
struct JobKind {
  std::variant<KnownJobKind, std::string> v;
  // Shell. Out of line, so that includers do not instantiate the variant's constructor.
  JobKind();
  JobKind(KnownJobKind k);   // NOLINT: known kinds read naturally
  static JobKind unrecognized(std::string text);
  std::optional<KnownJobKind> known() const;
  friend bool operator==(const JobKind&, const JobKind&) = default;
};
OW_RL_DECLARE(JobKind);

namespace job_status {
struct Reserved { friend bool operator==(const Reserved&, const Reserved&) = default; };
struct Running { friend bool operator==(const Running&, const Running&) = default; };
struct Queued { friend bool operator==(const Queued&, const Queued&) = default; };
struct Completed {
  std::int32_t exit_code = 0;
  std::optional<std::uint64_t> timed_out_after_secs;   // set when the time limit ended the run
  friend bool operator==(const Completed&, const Completed&) = default;
};
struct Failed {
  std::string error;
  friend bool operator==(const Failed&, const Failed&) = default;
};
struct Cancelled { friend bool operator==(const Cancelled&, const Cancelled&) = default; };
struct Unknown {
  std::string status;   // the raw `status` text; other members were dropped
  friend bool operator==(const Unknown&, const Unknown&) = default;
};
}  // namespace job_status

struct KnownJobStatus {
  std::variant<job_status::Reserved, job_status::Running, job_status::Queued, job_status::Completed,
               job_status::Failed, job_status::Cancelled>
      v;
  friend bool operator==(const KnownJobStatus&, const KnownJobStatus&) = default;
};
OW_RL_DECLARE(KnownJobStatus);

struct JobStatus {
  using Reserved = job_status::Reserved;
  using Running = job_status::Running;
  using Queued = job_status::Queued;
  using Completed = job_status::Completed;
  using Failed = job_status::Failed;
  using Cancelled = job_status::Cancelled;
  using Unknown = job_status::Unknown;
  std::variant<Reserved, Running, Queued, Completed, Failed, Cancelled, Unknown> v;

  static JobStatus from_known(KnownJobStatus known);
  std::optional<KnownJobStatus> known() const;
  // Completed, failed or cancelled; every other status (an unknown one too) is live.
  bool is_terminal() const;
  // "running", "completed (exit_code: 0)", "failed (reason)", "unknown(later)", ...
  std::string display() const;
  friend bool operator==(const JobStatus&, const JobStatus&) = default;
};
OW_RL_DECLARE(JobStatus);

// The job that owns a job.
struct ParentRef {
  struct Subagent {
    std::string handle;
    friend bool operator==(const Subagent&, const Subagent&) = default;
  };
  std::variant<Subagent> v;
  const std::string& handle() const { return std::get<Subagent>(v).handle; }
  friend bool operator==(const ParentRef&, const ParentRef&) = default;
};
OW_RL_DECLARE(ParentRef);

enum class JobOutputChannel { Stdout, Stderr };
OW_RL_DECLARE(JobOutputChannel);

struct JobOutputChannelSnapshot {
  JobOutputChannel channel = JobOutputChannel::Stdout;
  bool available = false;
  std::optional<std::uint64_t> bytes;
  std::optional<std::string> tail;
  std::optional<std::string> path;
  friend bool operator==(const JobOutputChannelSnapshot&, const JobOutputChannelSnapshot&) = default;
};
OW_RL_DECLARE(JobOutputChannelSnapshot);

struct JobOutputPage {
  std::string handle;
  JobOutputChannel channel = JobOutputChannel::Stdout;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
  std::uint64_t total = 0;
  std::string content;
  friend bool operator==(const JobOutputPage&, const JobOutputPage&) = default;
};
OW_RL_DECLARE(JobOutputPage);

struct SnapshotRetryWait {
  std::uint64_t attempt = 0;
  std::uint64_t max_retries = 0;
  std::uint64_t delay_ms = 0;
  std::string error_type;
  std::string error_summary;
  friend bool operator==(const SnapshotRetryWait&, const SnapshotRetryWait&) = default;
};
OW_RL_DECLARE(SnapshotRetryWait);

struct JobSnapshotCurrentTool {
  std::string tool_name;
  std::optional<std::string> brief;
  rl::Timestamp started_at;
  friend bool operator==(const JobSnapshotCurrentTool&, const JobSnapshotCurrentTool&) = default;
};
OW_RL_DECLARE(JobSnapshotCurrentTool);

struct JobSnapshot {
  std::string handle;
  std::string tool_name;
  JobKind kind;
  std::optional<ParentRef> parent;
  JobStatus status;
  rl::Timestamp created_at;
  std::optional<rl::Timestamp> started_at;
  rl::Timestamp updated_at;
  std::optional<rl::Timestamp> ended_at;
  bool expiring = false;
  std::vector<JobOutputChannelSnapshot> output_channels;
  std::optional<std::string> subagent_handle;
  std::optional<std::string> subagent_type;
  std::optional<std::string> model;
  std::optional<std::string> model_group;
  std::optional<ReasoningEffort> reasoning_effort;
  std::optional<std::string> model_selection;
  std::optional<rl::Timestamp> last_activity_at;
  bool stalled = false;
  std::optional<ServiceState> service_state;
  std::optional<std::string> copy_url;
  std::optional<std::string> command_line;
  std::optional<std::string> subagent_progress;
  std::optional<std::string> subagent_progress_header;
  std::optional<std::string> subagent_activity;
  std::optional<std::uint64_t> provider_attempt;
  std::optional<bool> first_chunk_pending;
  std::optional<rl::Timestamp> first_turn_started_at;
  std::optional<SnapshotRetryWait> retry_wait;
  std::optional<JobSnapshotCurrentTool> current_tool;
  friend bool operator==(const JobSnapshot&, const JobSnapshot&) = default;
};
OW_RL_DECLARE(JobSnapshot);

// The row form; every field is written, absent optionals as null.
struct JobSummaryV1 {
  std::string handle;
  std::string name;
  std::string tool_name;
  JobKind kind;
  std::optional<ParentRef> parent;
  JobStatus status;
  rl::Timestamp created_at;
  std::optional<rl::Timestamp> started_at;
  rl::Timestamp updated_at;
  std::optional<rl::Timestamp> ended_at;
  bool expiring = false;
  std::optional<std::string> subagent_handle;
  std::optional<std::string> subagent_type;
  bool stalled = false;
  std::optional<ServiceState> service_state;
  std::optional<std::string> copy_url;

  // `name` and `tool_name` both from the snapshot's tool name.
  static JobSummaryV1 from_snapshot(const JobSnapshot& snapshot);
  friend bool operator==(const JobSummaryV1&, const JobSummaryV1&) = default;
};
OW_RL_DECLARE(JobSummaryV1);

struct JobResultResponse {
  std::string handle;
  JobStatus status;
  ToolResultContent content;
  bool is_error = false;
  friend bool operator==(const JobResultResponse&, const JobResultResponse&) = default;
};
OW_RL_DECLARE(JobResultResponse);

}  // namespace ow::core
