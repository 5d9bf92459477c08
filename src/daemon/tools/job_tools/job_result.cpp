#include <filesystem>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "core/tool/tool_input.hpp"
#include "daemon/tools/job_tools/job_tools.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::tools {

namespace {

constexpr std::string_view kJobResultToolName = "job_result";

std::vector<RetainedLog> existing_logs(const std::vector<RetainedLog>& candidates) {
  std::vector<RetainedLog> out;
  for (const RetainedLog& log : candidates) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(log.second, ec)) out.push_back(log);
  }
  return out;
}

}  // namespace

std::string job_output_text(core::JobManager& jobs, const std::string& job_id) {
  const std::optional<core::ToolOutput> output = jobs.job_output(job_id);
  if (!output) return {};
  if (const auto* text = std::get_if<core::ToolResultContent::kText>(&output->content.value)) return *text;
  return "(block content)";
}

std::string format_job_completion(std::string_view job_id, const core::JobStatus::Completed& completed,
                                  const std::vector<RetainedLog>& retained_logs, std::string_view output_text) {
  if (!completed.timed_out_after_secs) {
    return fmt::format("job {} completed (exit_code: {})\n\n{}", job_id, completed.exit_code, output_text);
  }
  std::string note;
  if (retained_logs.empty()) {
    note = "partial output: no retained logs";
  } else {
    note = "partial output logs:\n";
    for (std::size_t i = 0; i < retained_logs.size(); ++i) {
      if (i > 0) note.push_back('\n');
      note.append(fmt::format("  {}: {}", retained_logs[i].first, retained_logs[i].second));
    }
  }
  return fmt::format("job {} timed out after {}s (exit_code: {})\n{}\n\n{}", job_id, *completed.timed_out_after_secs,
                     completed.exit_code, note, output_text);
}

rt::Task<std::string> job_completion_text(std::shared_ptr<core::JobManager> jobs, std::string job_id,
                                          core::JobStatus::Completed completed) {
  const std::string output = job_output_text(*jobs, job_id);
  std::vector<RetainedLog> logs;
  if (completed.timed_out_after_secs) {
    std::optional<core::JobSnapshot> snapshot = co_await jobs->job_snapshot(job_id);
    std::vector<RetainedLog> candidates;
    if (snapshot) {
      for (const core::JobOutputChannelSnapshot& channel : snapshot->output_channels) {
        if (!channel.path || channel.path->empty()) continue;
        candidates.emplace_back(channel.channel == core::JobOutputChannel::Stdout ? "stdout_log" : "stderr_log",
                                *channel.path);
      }
    }
    if (!candidates.empty()) {
      auto checked = rt::spawn_blocking([candidates] { return existing_logs(candidates); }, "job log check");
      auto joined = co_await checked.join();
      if (joined) logs = std::move(*joined);
    }
  }
  co_return format_job_completion(job_id, completed, logs, output);
}

rt::Task<core::ToolDefinition> JobResultTool::definition() const {
  static const boost::json::value schema = boost::json::parse(
      R"({"type":"object","properties":{"job_id":{"type":"string","description":"The ID of the job."}},)"
      R"("required":["job_id"]})");
  co_return core::ToolDefinition{std::string(kJobResultToolName),
                                 "Fetch the retained output for a terminal background job, or report that it is not "
                                 "ready.",
                                 schema, std::nullopt, core::builtin_tool_examples(kJobResultToolName)};
}

rt::Task<core::ToolOutput> JobResultTool::execute(boost::json::value input, const core::ToolContext& context) const {
  auto parsed = core::parse_tool_input<JobResultInput>(context.tool_name_prefix, kJobResultToolName, input);
  if (!parsed) co_return std::move(parsed.error());
  const std::string job_id = parsed->job_id;
  std::shared_ptr<core::JobManager> jobs = context.job_manager;
  std::optional<core::JobStatus> status;
  if (jobs) status = co_await jobs->job_status(job_id);
  if (!status) co_return core::ToolOutput::error(fmt::format("job '{}' not found", job_id));

  const auto& v = status->v;
  if (std::holds_alternative<core::JobStatus::Reserved>(v)) {
    co_return core::ToolOutput::success(fmt::format("job {} is reserved", job_id));
  }
  if (std::holds_alternative<core::JobStatus::Queued>(v)) {
    co_return core::ToolOutput::success(fmt::format("job {} is queued", job_id));
  }
  if (std::holds_alternative<core::JobStatus::Running>(v)) {
    co_return core::ToolOutput::success(fmt::format("job {} is still running", job_id));
  }
  if (const auto* unknown = std::get_if<core::JobStatus::Unknown>(&v)) {
    co_return core::ToolOutput::success(
        fmt::format("job {} is still running (status: unknown({}))", job_id, unknown->status));
  }

  co_await jobs->mark_terminal_delivered(job_id, *status);
  if (const auto* completed = std::get_if<core::JobStatus::Completed>(&v)) {
    std::string text = co_await job_completion_text(jobs, job_id, *completed);
    co_return core::ToolOutput::success(std::move(text));
  }
  if (const auto* failed = std::get_if<core::JobStatus::Failed>(&v)) {
    if (std::optional<std::string> report = jobs->validated_subagent_report(job_id)) {
      co_return core::ToolOutput::error(fmt::format("job {} failed:\n\n{}", job_id, *report));
    }
    std::string text = fmt::format("job {} failed: {}", job_id, failed->error);
    const std::string output = job_output_text(*jobs, job_id);
    if (!output.empty()) text.append("\n\n").append(output);
    co_return core::ToolOutput::error(std::move(text));
  }
  co_return core::ToolOutput::success(fmt::format("job {} was cancelled", job_id));
}

}  // namespace ow::daemon::tools
