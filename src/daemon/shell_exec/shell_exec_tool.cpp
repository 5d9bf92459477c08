#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/utf8.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/jobs/job_labels.hpp"
#include "daemon/shell_exec/shell_exec.hpp"

namespace ow::daemon::shell_exec {

namespace {

constexpr std::string_view kBackgroundingRefusal =
    "Shell backgrounding with '&' is not supported. Remove the '&' from the command and pass `background: true` "
    "instead. If you need to wait for a condition to become true, use `shell_monitor` with `max_wait_seconds` "
    "instead.";
constexpr std::size_t kDescriptionLimit = 4096;

std::uint64_t read_timeout_seconds(const boost::json::object& input) {
  const boost::json::value* v = input.if_contains("timeout_seconds");
  std::uint64_t seconds = 0;
  if (v && v->is_uint64()) seconds = v->as_uint64();
  if (v && v->is_int64() && v->as_int64() > 0) seconds = static_cast<std::uint64_t>(v->as_int64());
  return seconds == 0 ? kDefaultTimeoutSeconds : seconds;
}

std::chrono::nanoseconds seconds_to_timeout(std::uint64_t seconds) {
  // Far beyond any real run; keeps the nanosecond count from overflowing.
  constexpr std::uint64_t kMax = 100ULL * 365 * 24 * 3600;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kMax)));
}

}  // namespace

ShellExecTool::ShellExecTool(std::filesystem::path sessions_root, core::SessionId session_id, ShellBehavior behavior)
    : sessions_root_(std::move(sessions_root)),
      session_id_(std::move(session_id)),
      output_dir_(history::resolve_session_dir(sessions_root_, session_id_) / "shell"),
      behavior_(std::move(behavior)) {}

rt::Task<core::ToolDefinition> ShellExecTool::definition() const {
  static const boost::json::value schema = boost::json::parse(
      R"({"type":"object","properties":{"command":{"type":"string"},"timeout_seconds":{"type":"integer"},)"
      R"("background":{"type":"boolean","default":false,"description":"If true, run the command in the background. )"
      R"(Returns immediately with a job handle. Use job_status/job_result/job_block to check on it later. The )"
      R"(completion notification is delivered when the command finishes. Background tasks do NOT apply environment )"
      R"(variable flowback to the session; the env capture data is still included in the job result text for )"
      R"(reference."},"name":{"type":"string","description":"Optional short label for the background job handle )"
      R"((e.g., 'build-tests'). Falls back to the first two words of the command if omitted. Only meaningful when )"
      R"(background is true."}},"required":["command"]})");
  co_return core::ToolDefinition{
      std::string(kToolName),
      "Execute a bash shell command. Returns stdout and stderr (tail, last 4 KiB). User stdout and stderr are "
      "persisted to the session directory. Set background=true for long-running commands that should continue in "
      "the background; the tool returns immediately with a job handle instead of waiting for the command to "
      "finish. Tool calls run one at a time in message order. Later calls can rely on this command's effects after "
      "it completes; a backgrounded call returns a job handle immediately, so use job_block, job_status, or "
      "job_result before depending on its effects.",
      schema, std::nullopt, core::builtin_tool_examples(kToolName)};
}

rt::Task<core::ToolOutput> ShellExecTool::execute(boost::json::value input, const core::ToolContext& context) const {
  const boost::json::object* object = input.if_object();
  const boost::json::value* command_value = object ? object->if_contains("command") : nullptr;
  if (!command_value || !command_value->is_string()) co_return core::ToolOutput::error("missing required field: command");
  const std::string command(command_value->as_string());
  if (shell_process::command_contains_backgrounding_ampersand(command)) {
    co_return core::ToolOutput::error(std::string(kBackgroundingRefusal));
  }
  const boost::json::value* background_value = object->if_contains("background");
  const bool background = background_value && background_value->is_bool() && background_value->as_bool();

  // The call id comes from the provider and names files: keep it to a plain file name.
  std::string stem = context.tool_use_id ? sanitize_output_stem(*context.tool_use_id) : std::string();
  if (stem.empty()) stem = std::to_string(call_counter_.fetch_add(1));

  ShellExecRequest request;
  request.command = command;
  request.preamble = shell_env::compose_shell_preamble_from_env(context.environment);
  request.env = context.environment;
  request.cwd = context.working_dir;
  request.shell_behavior = behavior_;
  request.scripts_dir = shell_process::session_shell_scripts_dir(sessions_root_, session_id_);
  request.call_id = stem;
  request.output_dir = output_dir_;
  request.timeout = seconds_to_timeout(read_timeout_seconds(*object));

  if (!background) {
    co_return co_await run_shell_exec_owned(std::move(request), EnvCapturePolicy::Capture, context.completion_detail);
  }

  std::optional<std::string> name;
  if (const boost::json::value* v = object->if_contains("name"); v && v->is_string()) name = std::string(v->as_string());
  // Named first: a temporary argument of a co_await call is freed twice by gcc 12.
  rt::Task<core::BackgroundJobOutput> task = run_shell_exec_background(std::move(request));
  co_return co_await background_shell_command(context, kToolName, command, stem, std::move(name), std::move(task));
}

rt::Task<core::ToolOutput> background_shell_command(const core::ToolContext& context, std::string_view tool_name,
                                                    std::string command, std::string output_stem,
                                                    std::optional<std::string> name,
                                                    rt::Task<core::BackgroundJobOutput> task) {
  if (!context.background_jobs) co_return core::ToolOutput::error("background mode is not available in this context");
  std::optional<std::string> label;
  if (name) label = jobs::normalize_job_label(*name);
  if (!label) label = jobs::slugify(command);

  core::BackgroundJobRequest job;
  job.tool_name = std::string(tool_name);
  job.output_stem = std::move(output_stem);
  job.label = std::move(label);
  job.command_line = command.substr(0, base::floor_char_boundary(command, kDescriptionLimit));
  job.owner = context.subagent_handle;
  job.task = std::move(task);
  job.is_tool_flow = false;
  auto registered = co_await context.background_jobs->register_background_job(std::move(job));
  if (!registered) co_return core::ToolOutput::error("background job limit reached; cannot background this command");
  const std::string& prefix = context.tool_name_prefix;
  co_return core::ToolOutput::success(fmt::format("{} backgrounded as job {}. Use {} or {} to check on it.",
                                                  core::tool_display_name(prefix, tool_name), *registered,
                                                  core::tool_display_name(prefix, "job_status"),
                                                  core::tool_display_name(prefix, "job_result")));
}

}  // namespace ow::daemon::shell_exec
