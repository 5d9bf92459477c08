#include <boost/json.hpp>
#include <fmt/format.h>

#include "daemon/history/atomic_files.hpp"
#include "daemon/shell_env/shell_env.hpp"
#include "daemon/shell_exec/shell_exec.hpp"
#include "daemon/shell_monitor/shell_monitor.hpp"

namespace ow::daemon::shell_monitor {

namespace {

constexpr std::string_view kBackgroundingRefusal =
    "Shell backgrounding with '&' is not supported. Remove the '&' from the command and pass `background: true` "
    "instead.";

// Absent: the default. Present: an unsigned integer above 0, or the refusal naming the field.
std::expected<std::optional<std::uint64_t>, std::string> positive_integer_field(const boost::json::object& input,
                                                                                std::string_view name) {
  const boost::json::value* v = input.if_contains(name);
  if (!v) return std::optional<std::uint64_t>();
  if (v->is_uint64() && v->as_uint64() > 0) return std::optional<std::uint64_t>(v->as_uint64());
  if (v->is_int64() && v->as_int64() > 0) return std::optional<std::uint64_t>(static_cast<std::uint64_t>(v->as_int64()));
  return std::unexpected(fmt::format("{} must be a positive integer", name));
}

rt::Task<core::BackgroundJobOutput> run_shell_monitor_background(ShellMonitorRequest request) {
  core::ToolOutput output = co_await run_shell_monitor(std::move(request));
  co_return core::BackgroundJobOutput{std::move(output), std::nullopt};
}

}  // namespace

ShellMonitorTool::ShellMonitorTool(std::filesystem::path sessions_root, core::SessionId session_id,
                                   ShellBehavior behavior)
    : sessions_root_(std::move(sessions_root)),
      session_id_(std::move(session_id)),
      output_dir_(history::resolve_session_dir(sessions_root_, session_id_) / "shell"),
      behavior_(std::move(behavior)) {}

rt::Task<core::ToolDefinition> ShellMonitorTool::definition() const {
  static const boost::json::value schema = boost::json::parse(
      R"({"type":"object","properties":{)"
      R"("command":{"type":"string","description":"Idempotent bash command to retry until it exits 0. )"
      R"(Non-idempotent commands may run multiple times and should use shell_exec instead."},)"
      R"("retry_seconds":{"type":"integer","minimum":1,"description":"Whole seconds to wait between failed )"
      R"(attempts. Defaults to 3."},)"
      R"("max_wait_seconds":{"type":"integer","minimum":1,"description":"Hard wall-clock budget in whole seconds, )"
      R"(including command runtime and retry sleeps. Defaults to 60."},)"
      R"("attempt_timeout_seconds":{"type":"integer","minimum":1,"description":"Optional per-attempt process )"
      R"(timeout. Omit to let an attempt use the remaining max_wait_seconds budget. Timed-out attempts are killed )"
      R"(and retried while max_wait_seconds remains."},)"
      R"("background":{"type":"boolean","default":false,"description":"If true, run the readiness probe loop in )"
      R"(the background. Returns immediately with a job handle. The entire retry loop (including sleeps) runs )"
      R"(detached. The job completes when the probe exits 0 (success) or max_wait_seconds elapses (failure). Use )"
      R"(job_status/job_result/job_block to check on it. Background tasks do NOT apply environment variable )"
      R"(flowback to the session."},)"
      R"("name":{"type":"string","description":"Optional short label for the background job handle (e.g., )"
      R"('health-check'). Falls back to the first two words of the command if omitted. Only meaningful when )"
      R"(background is true."}},)"
      R"("required":["command"]})");
  co_return core::ToolDefinition{
      std::string(kToolName),
      "Run an idempotent bash readiness probe until it exits 0 or max_wait_seconds elapses. Commands may run "
      "multiple times; use shell_exec for non-idempotent commands. Returns the final attempt output tail and "
      "persists the final attempt's user stdout and stderr to the session directory. Set background=true to run "
      "the entire retry loop detached; returns immediately with a job handle. Must be called by itself in an "
      "assistant message; it cannot be batched with other tool calls.",
      schema, std::nullopt, core::builtin_tool_examples(kToolName)};
}

rt::Task<core::ToolOutput> ShellMonitorTool::execute(boost::json::value input, const core::ToolContext& context) const {
  const std::string& prefix = context.tool_name_prefix;
  const boost::json::object* object = input.if_object();
  const boost::json::value* command_value = object ? object->if_contains("command") : nullptr;
  if (!command_value || !command_value->is_string()) {
    co_return invalid_input(prefix, "missing required field: command");
  }
  const std::string command(command_value->as_string());
  if (shell_process::command_contains_backgrounding_ampersand(command)) {
    co_return invalid_input(prefix, kBackgroundingRefusal);
  }
  std::uint64_t numbers[2] = {kDefaultRetrySeconds, kDefaultMaxWaitSeconds};
  std::optional<std::uint64_t> attempt_timeout_seconds;
  const std::string_view names[3] = {"retry_seconds", "max_wait_seconds", "attempt_timeout_seconds"};
  for (std::size_t i = 0; i < 3; ++i) {
    auto read = positive_integer_field(*object, names[i]);
    if (!read) co_return invalid_input(prefix, read.error());
    if (i < 2 && *read) numbers[i] = **read;
    if (i == 2) attempt_timeout_seconds = *read;
  }
  const boost::json::value* background_value = object->if_contains("background");
  const bool background = background_value && background_value->is_bool() && background_value->as_bool();

  // The call id comes from the provider and names files: keep it to a plain file name.
  std::string stem = context.tool_use_id ? shell_exec::sanitize_output_stem(*context.tool_use_id) : std::string();
  if (stem.empty()) stem = std::to_string(call_counter_.fetch_add(1));

  ShellMonitorRequest request;
  request.command = command;
  request.preamble = shell_env::compose_shell_preamble_from_env(context.environment);
  request.env = context.environment;
  request.cwd = context.working_dir;
  request.shell_behavior = behavior_;
  request.stem = stem;
  request.scripts_dir = shell_process::session_shell_scripts_dir(sessions_root_, session_id_);
  request.output_dir = output_dir_;
  request.tool_name_prefix = prefix;
  request.retry_seconds = numbers[0];
  request.max_wait_seconds = numbers[1];
  request.attempt_timeout_seconds = attempt_timeout_seconds;
  request.background = background;

  if (!background) co_return co_await run_shell_monitor(std::move(request));

  std::optional<std::string> name;
  if (const boost::json::value* v = object->if_contains("name"); v && v->is_string()) name = std::string(v->as_string());
  // Named first: a temporary argument of a co_await call is freed twice by gcc 12.
  rt::Task<core::BackgroundJobOutput> task = run_shell_monitor_background(std::move(request));
  co_return co_await shell_exec::background_shell_command(context, kToolName, command, stem, std::move(name),
                                                          std::move(task));
}

}  // namespace ow::daemon::shell_monitor
