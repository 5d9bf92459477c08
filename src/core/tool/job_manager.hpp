// JobManager: how tools reach the background job registry (status, snapshots, output, results,
// cancellation, messages to sub-agents). Shared behind a reference-counted pointer and called
// from many tasks at once; the daemon's job registry is the production implementation.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/error/tool_error.hpp"
#include "core/tool/job_snapshot.hpp"
#include "core/tool/tool_output.hpp"
#include "rt/detail/waker.hpp"

namespace ow::core {

class JobManager {
 public:
  virtual ~JobManager() = default;

  // Absent when no job has the handle.
  virtual rt::Task<std::optional<JobStatus>> job_status(std::string handle) = 0;
  // A live job becomes cancelled; an unknown or terminal handle is `InvalidInput`.
  virtual rt::Task<std::expected<void, ToolError>> cancel_job(std::string handle) = 0;
  // Some job started by exactly that tool is reserved, running or queued.
  virtual rt::Task<bool> has_running_jobs_for_tool(std::string tool_name) = 0;
  // A live top-level shell or sub-agent job, or a sub-agent job being cancelled, exists.
  virtual rt::Task<bool> has_live_terminating_jobs() = 0;
  // A copy of the job's retained result.
  virtual std::optional<ToolOutput> job_output(const std::string& handle) = 0;
  virtual rt::Task<std::vector<JobSnapshot>> list_job_snapshots() = 0;
  virtual rt::Task<std::optional<JobSnapshot>> job_snapshot(std::string handle) = 0;
  // One page of a channel's output file: offset lowered to the length, limit to 262144.
  virtual rt::Task<std::optional<JobOutputPage>> job_output_page(std::string handle, JobOutputChannel channel,
                                                                 std::uint64_t offset, std::uint64_t limit) = 0;
  // Records that a terminal result reached the model and drops its queued notifications.
  virtual rt::Task<void> mark_terminal_delivered(std::string handle, JobStatus delivered) = 0;
  // Aborts every job task at once without waiting; statuses are left as they are.
  virtual void abort_all() = 0;
  virtual std::optional<std::string> subagent_progress_summary(const std::string& handle) = 0;
  virtual std::optional<std::string> validated_subagent_report(const std::string& handle) = 0;
  // Appends to the sub-agent's inbox, or fails with the first refusal text that applies.
  virtual rt::Task<std::expected<void, std::string>> send_message_to_subagent(std::string handle,
                                                                              std::string message) = 0;
};

// The page bound of job_output_page.
inline constexpr std::uint64_t kJobOutputPageMaxLimit = 262144;

}  // namespace ow::core
