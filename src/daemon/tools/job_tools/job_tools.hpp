// The model's tools for background jobs, thin clients of the context's JobManager: job_result
// reads a job's retained outcome without waiting, job_block waits a bounded time for it,
// list_jobs pages through the session's jobs, job_status reports one job in detail and
// job_cancel stops one. None of them keeps state or changes anything but the cancelled job and
// the registry's record that a terminal result reached the model.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/record/decl.hpp"
#include "core/tool/job_manager.hpp"
#include "core/tool/tool.hpp"

namespace ow::daemon::tools {

struct JobBlockInput {
  std::string job_id;
  std::uint64_t wait_seconds = 0;
  std::uint64_t timeout_seconds = 0;
  friend bool operator==(const JobBlockInput&, const JobBlockInput&) = default;
};
OW_RL_DECLARE(JobBlockInput);

struct JobResultInput {
  std::string job_id;
  friend bool operator==(const JobResultInput&, const JobResultInput&) = default;
};
OW_RL_DECLARE(JobResultInput);

struct ListJobsInput {
  std::vector<std::string> show_type;
  std::uint64_t limit = 5;
  std::uint64_t offset = 0;
  bool show_dead = false;
  friend bool operator==(const ListJobsInput&, const ListJobsInput&) = default;
};
OW_RL_DECLARE(ListJobsInput);

struct JobStatusInput {
  std::string job_id;
  friend bool operator==(const JobStatusInput&, const JobStatusInput&) = default;
};
OW_RL_DECLARE(JobStatusInput);

struct JobCancelInput {
  std::string job_id;
  friend bool operator==(const JobCancelInput&, const JobCancelInput&) = default;
};
OW_RL_DECLARE(JobCancelInput);

// The longest single sleep of job_block between two looks at the job.
inline constexpr std::chrono::milliseconds kJobBlockPollInterval{250};

// The wait of an admitted job_block input: a job id that is not blank and 0 < wait < timeout.
std::optional<std::uint64_t> admitted_wait_seconds(const boost::json::value& input);

// The job's retained output as text: "(block content)" for non-text content, "" for none.
std::string job_output_text(core::JobManager& jobs, const std::string& job_id);

// A retained log of a timed-out job: its key ("stdout_log", "stderr_log") and path.
using RetainedLog = std::pair<std::string, std::string>;
// The completion text job_result and job_block share.
std::string format_job_completion(std::string_view job_id, const core::JobStatus::Completed& completed,
                                  const std::vector<RetainedLog>& retained_logs, std::string_view output_text);
// The same, reading the output and, for a timed-out run, which of its logs still exist.
rt::Task<std::string> job_completion_text(std::shared_ptr<core::JobManager> jobs, std::string job_id,
                                          core::JobStatus::Completed completed);

// "running", "completed (exit_code: 0)", "failed (reason)", "unknown(raw)" and the like.
std::string render_job_status(const core::JobStatus& status);
// The detail lines of job_status for a job the registry has a snapshot of.
std::string render_job_snapshot(std::string_view job_id, const core::JobSnapshot& snapshot,
                                std::string_view tool_name_prefix, const std::optional<std::string>& progress);

class JobResultTool final : public core::Tool {
 public:
  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
  bool is_read_only() const override { return true; }
};

class JobBlockTool final : public core::Tool {
 public:
  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
  bool is_read_only() const override { return true; }
};

class ListJobsTool final : public core::Tool {
 public:
  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
  bool is_read_only() const override { return true; }
};

class JobStatusTool final : public core::Tool {
 public:
  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
  bool is_read_only() const override { return true; }
};

class JobCancelTool final : public core::Tool {
 public:
  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
};

}  // namespace ow::daemon::tools
