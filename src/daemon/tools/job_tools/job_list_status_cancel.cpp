// list_jobs, job_status and job_cancel.
#include <algorithm>
#include <array>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/timestamp.hpp"
#include "core/tool/tool_input.hpp"
#include "daemon/tools/job_tools/job_tools.hpp"

namespace ow::daemon::tools {

namespace {

constexpr std::array<std::string_view, 5> kTypeFilters = {"shell_exec", "shell_monitor", "subagent", "shell_service",
                                                          "tool_flow"};

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

// The three shell tools name their jobs exactly; sub-agent and tool-flow jobs carry the family
// name, alone or followed by ":" and what runs in them.
bool matches_type(std::string_view filter, std::string_view tool_name) {
  if (filter == "subagent" || filter == "tool_flow") {
    return tool_name == filter || (tool_name.starts_with(filter) && tool_name.substr(filter.size()).starts_with(':'));
  }
  return tool_name == filter;
}

std::string remaining_text(std::uint64_t ms) {
  if (ms > 59999) return fmt::format("{}m {}s", ms / 60000, (ms / 1000) % 60);
  return fmt::format("{}s", ms / 1000);
}

std::string rfc3339(const base::Timestamp& t) { return base::format_rfc3339(t, base::TimestampStyle::offset); }

bool is_subagent(const core::JobSnapshot& snapshot) { return snapshot.kind.known() == core::KnownJobKind::Subagent; }

}  // namespace

std::string render_job_status(const core::JobStatus& status) { return status.display(); }

std::string render_job_snapshot(std::string_view job_id, const core::JobSnapshot& s, std::string_view tool_name_prefix,
                                const std::optional<std::string>& progress) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("job_id: {}", job_id));
  lines.push_back(fmt::format("tool: {}", core::tool_display_name(tool_name_prefix, s.tool_name)));
  const std::optional<core::KnownJobKind> kind = s.kind.known();
  lines.push_back(fmt::format("kind: {}", kind == core::KnownJobKind::Subagent ? "subagent"
                                          : kind == core::KnownJobKind::Shell  ? "shell"
                                                                               : "job"));
  lines.push_back(fmt::format("status: {}", render_job_status(s.status)));
  if (s.stalled) lines.emplace_back("stalled: true");
  if (s.last_activity_at) lines.push_back(fmt::format("last_activity: {}", rfc3339(*s.last_activity_at)));
  if (s.retry_wait) {
    const core::SnapshotRetryWait& r = *s.retry_wait;
    lines.push_back(fmt::format("retrying: attempt {}/{} in {} ({}: {})", r.attempt, r.max_retries,
                                remaining_text(r.delay_ms), r.error_type, r.error_summary));
  }
  if (s.first_chunk_pending.value_or(false)) {
    lines.push_back(s.first_turn_started_at
                        ? fmt::format("awaiting first response from provider (since {})", rfc3339(*s.first_turn_started_at))
                        : std::string("awaiting first response from provider"));
  }
  if (s.current_tool) {
    const std::string name = core::tool_display_name(tool_name_prefix, s.current_tool->tool_name);
    lines.push_back(s.current_tool->brief ? fmt::format("running: {} \u2014 {}", name, *s.current_tool->brief)
                                          : fmt::format("running: {}", name));
  }
  if (s.model_selection) {
    lines.push_back(fmt::format("model: {}", *s.model_selection));
  } else if (s.model) {
    lines.push_back(s.reasoning_effort ? fmt::format("model: {}({})", *s.model, s.reasoning_effort->as_str())
                                       : fmt::format("model: {}", *s.model));
  }
  for (const core::JobOutputChannelSnapshot& channel : s.output_channels) {
    const std::string_view name = channel.channel == core::JobOutputChannel::Stdout ? "stdout" : "stderr";
    if (channel.available) {
      lines.push_back(fmt::format("output.{}: {} bytes", name,
                                  channel.bytes ? std::to_string(*channel.bytes) : std::string("?")));
      if (channel.tail && !channel.tail->empty()) lines.push_back(fmt::format("output.{}.tail: {}", name, *channel.tail));
    }
    if (channel.path && !channel.path->empty()) lines.push_back(fmt::format("output.{}.log: {}", name, *channel.path));
  }
  if (is_subagent(s) && !s.status.is_terminal() && progress) {
    lines.emplace_back();
    lines.emplace_back("progress:");
    lines.push_back(*progress);
  }
  const auto* completed = std::get_if<core::JobStatus::Completed>(&s.status.v);
  const bool clean_exit = completed && completed->exit_code == 0;
  if (is_subagent(s) && !clean_exit && s.subagent_activity) {
    lines.emplace_back();
    lines.emplace_back("recent_activity:");
    lines.push_back(*s.subagent_activity);
  }
  return join_lines(lines);
}

// ---- list_jobs ----

rt::Task<core::ToolDefinition> ListJobsTool::definition() const {
  static const boost::json::value schema = boost::json::parse(
      R"({"type":"object","properties":{)"
      R"("limit":{"type":"integer","minimum":1,"default":5,"description":"Maximum number of jobs to return )"
      R"((default 5)."},)"
      R"("offset":{"type":"integer","minimum":0,"default":0,"description":"Number of jobs to skip for pagination )"
      R"((default 0)."},)"
      R"("show_dead":{"type":"boolean","default":false,"description":"Include jobs that are not running )"
      R"((completed, failed, cancelled). Default false."},)"
      R"("show_type":{"type":"array","items":{"type":"string","enum":["shell_exec","shell_monitor","subagent",)"
      R"("shell_service","tool_flow"]},"description":"Filter by job type. If omitted, all types are included."}}})");
  co_return core::ToolDefinition{"list_jobs",
                                 "Lists async background jobs (shell_exec, shell_monitor, subagent, shell_service, "
                                 "tool_flow) with pagination and filtering.",
                                 schema, std::nullopt, core::builtin_tool_examples("list_jobs")};
}

rt::Task<core::ToolOutput> ListJobsTool::execute(boost::json::value input, const core::ToolContext& context) const {
  const std::string& prefix = context.tool_name_prefix;
  auto parsed = core::parse_tool_input<ListJobsInput>(prefix, "list_jobs", input);
  if (!parsed) co_return std::move(parsed.error());
  const ListJobsInput& in = *parsed;
  if (in.limit == 0) co_return core::invalid_tool_input_output(prefix, "list_jobs", "limit must be at least 1.");
  for (const std::string& entry : in.show_type) {
    if (std::find(kTypeFilters.begin(), kTypeFilters.end(), entry) == kTypeFilters.end()) {
      co_return core::invalid_tool_input_output(
          prefix, "list_jobs",
          fmt::format("invalid show_type value '{}'. Valid values: shell_exec, shell_monitor, subagent, "
                      "shell_service, tool_flow",
                      entry));
    }
  }

  std::vector<core::JobSnapshot> snapshots;
  if (context.job_manager) snapshots = co_await context.job_manager->list_job_snapshots();
  std::vector<const core::JobSnapshot*> kept;
  for (const core::JobSnapshot& s : snapshots) {
    const bool type_ok = in.show_type.empty() || std::any_of(in.show_type.begin(), in.show_type.end(),
                                                             [&](const std::string& f) { return matches_type(f, s.tool_name); });
    if (type_ok && (in.show_dead || !s.status.is_terminal())) kept.push_back(&s);
  }

  std::vector<std::string> lines = {fmt::format("total: {}", kept.size()), fmt::format("offset: {}", in.offset),
                                    fmt::format("limit: {}", in.limit), "jobs:"};
  const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(in.offset, kept.size()));
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(in.limit, kept.size() - first));
  for (std::size_t i = first; i < first + count; ++i) {
    const core::JobSnapshot& s = *kept[i];
    lines.push_back(fmt::format("  - handle: {}", s.handle));
    lines.push_back(fmt::format("    tool: {}", core::tool_display_name(prefix, s.tool_name)));
    lines.push_back(fmt::format("    status: {}", render_job_status(s.status)));
  }
  co_return core::ToolOutput::success(join_lines(lines));
}

// ---- job_status ----

rt::Task<core::ToolDefinition> JobStatusTool::definition() const {
  static const boost::json::value schema = boost::json::parse(
      R"({"type":"object","properties":{"job_id":{"type":"string","description":"The ID of the job to check."}},)"
      R"("required":["job_id"]})");
  co_return core::ToolDefinition{"job_status",
                                 "Check whether a background job is reserved, running, completed, failed, or "
                                 "cancelled.",
                                 schema, std::nullopt, core::builtin_tool_examples("job_status")};
}

rt::Task<core::ToolOutput> JobStatusTool::execute(boost::json::value input, const core::ToolContext& context) const {
  auto parsed = core::parse_tool_input<JobStatusInput>(context.tool_name_prefix, "job_status", input);
  if (!parsed) co_return std::move(parsed.error());
  const std::string job_id = parsed->job_id;
  std::shared_ptr<core::JobManager> jobs = context.job_manager;
  if (!jobs) co_return core::ToolOutput::error(fmt::format("job '{}' not found", job_id));

  // The snapshot first: a job the registry knows by status alone is still reported briefly.
  std::optional<core::JobSnapshot> snapshot = co_await jobs->job_snapshot(job_id);
  if (!snapshot) {
    std::optional<core::JobStatus> status = co_await jobs->job_status(job_id);
    if (!status) co_return core::ToolOutput::error(fmt::format("job '{}' not found", job_id));
    co_return core::ToolOutput::success(fmt::format("job_id: {}\nstatus: {}", job_id, render_job_status(*status)));
  }
  std::optional<std::string> progress;
  if (is_subagent(*snapshot) && !snapshot->status.is_terminal()) progress = jobs->subagent_progress_summary(job_id);
  co_return core::ToolOutput::success(render_job_snapshot(job_id, *snapshot, context.tool_name_prefix, progress));
}

// ---- job_cancel ----

rt::Task<core::ToolDefinition> JobCancelTool::definition() const {
  static const boost::json::value schema = boost::json::parse(
      R"({"type":"object","properties":{"job_id":{"type":"string","description":"The ID of the job to cancel."}},)"
      R"("required":["job_id"]})");
  co_return core::ToolDefinition{"job_cancel", "Cancel a reserved or running background job.", schema, std::nullopt,
                                 core::builtin_tool_examples("job_cancel")};
}

rt::Task<core::ToolOutput> JobCancelTool::execute(boost::json::value input, const core::ToolContext& context) const {
  auto parsed = core::parse_tool_input<JobCancelInput>(context.tool_name_prefix, "job_cancel", input);
  if (!parsed) co_return std::move(parsed.error());
  const std::string job_id = parsed->job_id;
  if (!context.job_manager) co_return core::tool_error(core::ToolError{core::ToolError::InvalidInput{}});
  std::expected<void, core::ToolError> cancelled = co_await context.job_manager->cancel_job(job_id);
  if (!cancelled) co_return core::tool_error(cancelled.error());
  co_return core::ToolOutput::success(fmt::format("Job {} cancelled.", job_id));
}

}  // namespace ow::daemon::tools
