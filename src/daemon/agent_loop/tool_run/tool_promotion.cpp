#include "daemon/agent_loop/tool_run/tool_promotion.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/jobs/job_labels.hpp"
#include "daemon/jobs/job_registry.hpp"
#include "daemon/shell_exec/shell_exec.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::agent_loop::tool_run {
namespace {

constexpr std::string_view kToolPromotionTarget = "ostrawind_daemon::agent_loop::tool_execution";

std::optional<std::string> string_field(const boost::json::value& input, std::string_view key) {
  const auto* object = input.if_object();
  if (!object) return std::nullopt;
  const auto* value = object->if_contains(key);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

bool is_shell_tool(std::string_view name) {
  return name == "shell_exec" || name == "shell_monitor" || name == "shell_service";
}

// Only the two tools whose job runs a command line show it; a service keeps its own record.
std::optional<std::string> promoted_command(std::string_view tool_name, const boost::json::value& input) {
  if (tool_name != "shell_exec" && tool_name != "shell_monitor") return std::nullopt;
  std::optional<std::string> command = string_field(input, "command");
  if (command) command->resize(base::floor_char_boundary(*command, kPromotedCommandLimit));
  return command;
}

// The call's output logs keep the name the shell tool gave them, so the job's pages find them.
std::optional<std::string> promoted_output_stem(std::string_view tool_name, std::string_view call_id) {
  if ((tool_name != shell_exec::kToolName && tool_name != "shell_monitor") || call_id.empty()) return std::nullopt;
  return shell_exec::sanitize_output_stem(call_id);
}

rt::Task<void> publish_jobs_changed(std::shared_ptr<state::AppState> app, std::vector<core::JobSnapshot> snapshots) {
  core::SyncRecordKindV1 record{core::SyncRecordKindV1::JobsChanged{snapshots.size()}};
  auto published = co_await app->publish_sync_record(std::move(record));
  if (!published) {
    OW_LOG_WARN(kToolPromotionTarget, "promoted shell job committed but sync publication failed",
                {"error", published.error().display()});
  }
}

}  // namespace

PromotionIdentity promotion_identity(std::string_view tool_name, const boost::json::value& input) {
  PromotionIdentity identity;
  identity.tool = std::string(tool_name);
  if (tool_name == "tool_flow") {
    identity.is_flow = true;
    identity.label = string_field(input, "name").value_or("flow");
    return identity;
  }
  if (!is_shell_tool(tool_name)) return identity;
  identity.label = jobs::normalize_job_label(string_field(input, "name").value_or(""));
  if (!identity.label) {
    if (std::optional<std::string> command = string_field(input, "command")) identity.label = jobs::slugify(*command);
  }
  return identity;
}

std::expected<std::string, core::ToolError> JobRegistryPromotions::register_background_job_request(
    core::BackgroundJobRequest request) {
  return registry_->register_background_job_request(std::move(request));
}

std::vector<core::JobSnapshot> JobRegistryPromotions::snapshots() const { return registry_->snapshots(); }

std::optional<core::ToolOutput> JobRegistryPromotions::job_output(const std::string& id) const {
  return registry_->get_output(id);
}

std::shared_ptr<PromotionJobRegistry> promotion_registry_for(const TurnRunner& runner, const ToolRunServices* services) {
  if (services && services->jobs) return services->jobs;
  std::shared_ptr<jobs::JobRegistry> registry = runner.tools.job_registry;
  if (!registry && runner.session.app) registry = runner.session.app->services.job_registry;
  if (!registry) return nullptr;
  return std::make_shared<JobRegistryPromotions>(std::move(registry));
}

rt::Task<core::BackgroundJobOutput> background_tool_job(ToolTaskHandover handover) {
  auto ended = co_await handover.task_.join();
  handover.joined_ = true;
  core::BackgroundJobOutput done;
  done.output = ended ? std::move(*ended) : core::ToolOutput::error(std::string(kToolPanickedText));
  // The detail is the tool's final one only now that its task has ended.
  if (handover.detail_) done.timed_out_after_secs = handover.detail_->timed_out_after_secs();
  co_return done;
}

rt::Task<core::ToolOutput> promote_tool_to_background(RunningToolCall call, PromotionIdentity identity,
                                                      ToolRunServices* services) {
  std::shared_ptr<TurnRunner> runner = call.runner;
  // Taken before the join handle moves into the job, so a refusal can still stop the task.
  rt::AbortHandle abort = call.task.abort_handle();

  core::BackgroundJobRequest request;
  request.tool_name = identity.tool;
  request.output_stem = promoted_output_stem(call.tool_name, call.call_id);
  request.label = identity.label;
  request.command_line = promoted_command(call.tool_name, call.input);
  request.owner = runner->identity.subagent_handle;
  request.is_tool_flow = identity.is_flow;
  ToolTaskHandover handover(std::move(call.task), std::move(call.completion_detail), call.span);
  request.task = background_tool_job(std::move(handover));

  // Without a registry the request is dropped like a refused one, which aborts the task too.
  std::shared_ptr<PromotionJobRegistry> registry = promotion_registry_for(*runner, services);
  std::expected<std::string, core::ToolError> registered(std::unexpect, core::ToolError{core::ToolError::JobLimitReached{}});
  if (registry) registered = registry->register_background_job_request(std::move(request));
  if (!registered) {
    call.span->record("otel.status_code", std::string("error"));
    call.span->record("error.type", std::string("job_limit_reached"));
    abort.abort();
    co_return core::ToolOutput::error(std::string(kJobLimitReachedText));
  }

  const std::string job_id = *registered;
  OW_LOG_INFO(kToolPromotionTarget, "tool call promoted to background job", {"event", "tool_call.promoted"},
              {"tool_name", call.tool_name}, {"call_id", call.call_id},
              {"session_id", std::string(runner->identity.session_id.as_str())},
              {"prompt_id", runner->identity.prompt_id.to_string()}, {"job_id", job_id});
  core::DaemonEvent promoted(core::DaemonEvent::JobPromoted{job_id, runner->identity.subagent_handle});
  (void)co_await turn_runner_impl::send_event(runner, std::move(promoted));
  if (runner->is_main_session() && runner->session.app) {
    std::shared_ptr<state::AppState> app = runner->session.app;
    std::vector<core::JobSnapshot> snapshots = registry->snapshots();
    co_await publish_jobs_changed(std::move(app), std::move(snapshots));
  }
  co_return core::ToolOutput::success(fmt::format("tool promoted to background job {}", job_id));
}

}  // namespace ow::daemon::agent_loop::tool_run
