#include "daemon/shell_service/shell_service.hpp"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/timestamp.hpp"
#include "base/try.hpp"
#include "core/tool/path_messages.hpp"
#include "core/tool/tool_definition.hpp"
#include "core/tool/tool_output.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::shell_service {

namespace {

using service_manager::ServiceSpec;

constexpr std::size_t kMaxMatchChars = 256;
constexpr std::uint64_t kDefaultInterval = 2;
constexpr std::uint64_t kMaxInterval = 300;

constexpr std::string_view kDescription =
    "Manage a named, session-scoped long-running bash process. Start creates a service that remains alive until "
    "stopped or the session ends; status reports live state; restart replaces the process (re-running the original "
    "command, so if the command builds from source you get a fresh binary); stop terminates it. Service names are "
    "permanent for the session. Use restart instead of stop followed by start when you want to replace a running "
    "process. After stopping a service, start the replacement under a new name. An optional health_check polls a "
    "readiness command after each start or restart and fires a ServiceHealthCheckPassed notification when it passes "
    "— use this as your readiness signal instead of polling or sleeping. An optional copy_url provides an "
    "HTTP/HTTPS URL that the TUI sidebar renders as a clickable 🔗 emoji for quick clipboard/browser access only "
    "while the service is running. An optional notification_match literal (default 'agent-notification') makes each "
    "complete stdout/stderr line containing it anywhere queue a ServiceOutput notification carrying the attributed "
    "line, so a service can signal the agent from its own logs; pass an empty string to disable. Queued "
    "notifications (ServiceOutput, ServiceHealthCheckPassed, ServiceRestart/ServiceFailed, job completion) arrive as "
    "system messages and, when notification auto-drain is enabled, wake an idle session automatically; live state "
    "changes are SSE events only. Use job_status with the returned job_id to read the service's stdout/stderr tail "
    "and get the log file paths, which are stable across restarts. Must be called by itself in an assistant message; "
    "it cannot be batched with other tool calls.";

const boost::json::value& input_schema() {
  static const boost::json::value schema = boost::json::parse(
      R"({"type":"object","properties":{)"
      R"("action":{"type":"string","enum":["start","stop","status","restart"],"description":"Lifecycle action to perform."},)"
      R"("name":{"type":"string","description":"Service name, using letters, digits, underscores, or hyphens."},)"
      R"("command":{"type":"string","description":"Bash command to run. Required for start."},)"
      R"("cwd":{"type":"string","description":"Optional existing directory for start; relative paths resolve against )"
      R"(the current working directory, and home-relative paths (bare `~` or `~/...`) expand to `$HOME`."},)"
      R"("env":{"type":"object","additionalProperties":{"type":"string"},"description":"Optional environment )"
      R"(variables for start."},)"
      R"("health_check":{"type":"object","properties":{"command":{"type":"string","description":"Bash command to )"
      R"(poll for readiness. Exit 0 means healthy."},"interval_seconds":{"type":"integer","description":"Polling )"
      R"(interval in seconds. Default 2, max 300."}},"required":["command"],"description":"Optional health check. )"
      R"(When the service reaches Running, a background probe polls this command at the given interval. On exit 0, )"
      R"(a ServiceHealthCheckPassed notification fires."},)"
      R"("copy_url":{"type":"string","description":"Optional HTTP/HTTPS URL. When provided on start, the TUI sidebar )"
      R"(renders a clickable 🔗 emoji that copies the URL via OSC-52 only while the service is running."},)"
      R"("notification_match":{"type":"string","description":"Optional literal substring to watch for in this )"
      R"(service's stdout and stderr. Each complete output line containing the substring anywhere queues a )"
      R"(ServiceOutput notification carrying the whole line, attributed to the service and stream and truncated if )"
      R"(very long; floods are rate-limited with a visible suppression notice. Defaults to 'agent-notification'. )"
      R"(Pass an empty string to disable matching. Must not contain line breaks."}},)"
      R"("required":["action"]})");
  return schema;
}

// The input as read, before the checks of each action.
struct ParsedInput {
  std::string action;
  std::optional<std::string> name, command, cwd, copy_url;
  std::optional<std::map<std::string, std::string>> env;
  struct Health {
    std::string command;
    std::optional<std::uint64_t> interval;
    bool interval_negative = false;
  };
  std::optional<Health> health_check;
  bool match_supplied = false;
  std::optional<std::string> match;   // absent or null: see match_supplied
};

std::expected<std::optional<std::string>, std::string> string_field(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(fmt::format("`{}` must be a string", key));
  return std::optional<std::string>(std::string(v->as_string()));
}

std::expected<ParsedInput, std::string> parse_input(const boost::json::value& input) {
  const boost::json::object* o = input.if_object();
  if (!o) return std::unexpected("input must be a JSON object");
  ParsedInput in;
  const boost::json::value* action = o->if_contains("action");
  if (!action || !action->is_string()) return std::unexpected("`action` must be a string");
  in.action = std::string(action->as_string());
  for (auto [key, slot] : {std::pair{"name", &in.name}, std::pair{"command", &in.command}, std::pair{"cwd", &in.cwd},
                           std::pair{"copy_url", &in.copy_url}}) {
    auto read = OW_TRY(string_field(*o, key));
    *slot = std::move(read);
  }
  if (const boost::json::value* env = o->if_contains("env"); env && !env->is_null()) {
    if (!env->is_object()) return std::unexpected("`env` must be an object of string values");
    std::map<std::string, std::string> vars;
    for (const auto& [k, v] : env->as_object()) {
      if (!v.is_string()) return std::unexpected("`env` must be an object of string values");
      vars[std::string(k)] = std::string(v.as_string());
    }
    in.env = std::move(vars);
  }
  if (const boost::json::value* hc = o->if_contains("health_check"); hc && !hc->is_null()) {
    const boost::json::object* h = hc->if_object();
    const boost::json::value* command = h ? h->if_contains("command") : nullptr;
    if (!command || !command->is_string()) return std::unexpected("`health_check.command` must be a string");
    ParsedInput::Health health{std::string(command->as_string()), std::nullopt};
    if (const boost::json::value* iv = h->if_contains("interval_seconds"); iv && !iv->is_null()) {
      if (iv->is_uint64()) {
        health.interval = iv->as_uint64();
      } else if (iv->is_int64()) {
        if (iv->as_int64() < 0) health.interval_negative = true;
        else health.interval = static_cast<std::uint64_t>(iv->as_int64());
      } else {
        return std::unexpected("`health_check.interval_seconds` must be an unsigned integer");
      }
    }
    in.health_check = std::move(health);
  }
  if (const boost::json::value* m = o->if_contains("notification_match")) {
    in.match_supplied = true;
    if (!m->is_null()) {
      if (!m->is_string()) return std::unexpected("`notification_match` must be a string or null");
      in.match = std::string(m->as_string());
    }
  }
  return in;
}

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (const unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool is_http_url(const std::string& text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return false;
  std::string scheme(parsed->scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https";
}

bool bad_env_entry(std::string_view name, std::string_view value) {
  return name.empty() || name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos ||
         value.find('\0') != std::string_view::npos;
}

// The directory resolution, started outside the coroutine's frame (see docs/HACKING.md).
rt::JoinHandle<std::expected<std::filesystem::path, std::string>> start_resolve(std::string cwd,
                                                                                 std::filesystem::path base) {
  return rt::spawn_blocking([cwd = std::move(cwd), base = std::move(base)] { return core::resolve_directory(cwd, base); },
                            "shell_service cwd");
}

}  // namespace

bool is_dropped_env_name(std::string_view name) {
  return name == "BASH_ENV" || name == "ENV" ||
         (name.size() >= 12 && name.starts_with("BASH_FUNC_") && name.ends_with("%%"));
}

std::string status_block(const service_manager::ServiceStatus& s) {
  return fmt::format("name: {}\njob_id: {}\nstate: {}\npid: {}\nrestarts: {}\nstarted_at: {}", s.name, s.job_id,
                     service_manager::state_text(s.state), s.pid ? std::to_string(*s.pid) : std::string("none"),
                     s.restarts, base::format_rfc3339(s.started_at, base::TimestampStyle::offset));
}

rt::Task<core::ToolDefinition> ShellServiceTool::definition() const {
  co_return core::ToolDefinition{std::string(kToolName), std::string(kDescription), input_schema(), std::nullopt,
                                 core::builtin_tool_examples(kToolName)};
}

rt::Task<core::ToolOutput> ShellServiceTool::execute(boost::json::value input, const core::ToolContext& context) const {
  const std::string& prefix = context.tool_name_prefix;
  const std::string display = core::tool_display_name(prefix, kToolName);
  auto invalid = [&](std::string_view message) { return core::invalid_tool_input_output(prefix, kToolName, message); };
  auto failure = [&](std::string_view text) { return core::ToolOutput::error(fmt::format("{} error: {}", display, text)); };

  auto parsed = parse_input(input);
  if (!parsed) co_return invalid(parsed.error());
  ParsedInput in = std::move(*parsed);
  const bool action_ok = in.action == "start" || in.action == "stop" || in.action == "status" || in.action == "restart";
  if (!action_ok) co_return invalid("`action` must be one of: start, stop, status, restart");
  const bool start_only_fields = in.cwd || in.env || in.health_check || in.copy_url || in.match_supplied;
  if (in.action == "status") {
    if (in.command || start_only_fields)
      co_return invalid(
          "`command`, `cwd`, `env`, `health_check`, `copy_url`, and `notification_match` are only valid for start");
    std::vector<service_manager::ServiceStatus> all = manager_->status(in.name);
    if (all.empty()) {
      if (in.name) co_return core::ToolOutput::error(fmt::format("service '{}' not found", *in.name));
      co_return core::ToolOutput::success("no services");
    }
    std::string text;
    for (const auto& s : all) {
      if (!text.empty()) text += "\n\n";
      text += status_block(s);
    }
    co_return core::ToolOutput::success(std::move(text));
  }
  if (!in.name) co_return invalid("`name` is required");
  if (in.action == "stop" || in.action == "restart") {
    if (start_only_fields)
      co_return invalid("`cwd`, `env`, `health_check`, `copy_url`, and `notification_match` are only valid for start");
    const std::string name = *in.name;
    if (in.action == "stop") {
      auto stopped = co_await manager_->stop(name);
      if (!stopped) co_return failure(stopped.error().display());
      co_return core::ToolOutput::success(fmt::format(
          "service stopped: {}\nService names are permanent for this session; use restart instead of stop+start, and "
          "start replacements under a new name after stopping.",
          name));
    }
    auto restarted = co_await manager_->restart(name);
    if (!restarted) co_return failure(restarted.error().display());
    co_return core::ToolOutput::success(fmt::format("service restarted: {}\nstate: running", name));
  }

  if (!in.command) co_return invalid("`command` is required for start");
  if (blank(*in.command)) co_return invalid("`command` must not be empty");
  ServiceSpec spec;
  spec.command = *in.command;
  if (!in.cwd) {
    spec.cwd = context.working_dir;
  } else {
    auto resolving = start_resolve(*in.cwd, context.working_dir);
    auto joined = co_await resolving.join();
    if (!joined) co_return core::ToolOutput::error(fmt::format("{} error resolving cwd: {}", display, joined.error().message));
    if (!*joined) co_return failure(joined->error());
    spec.cwd = **joined;
  }
  for (const auto& [name, value] : context.environment.env_vars) {
    if (bad_env_entry(name, value) || is_dropped_env_name(name)) continue;
    spec.env[name] = value;
  }
  if (in.env) {
    for (const auto& [name, value] : *in.env) {
      if (bad_env_entry(name, value))
        co_return invalid("environment keys must be non-empty and contain no '='; values must contain no NUL");
      if (is_dropped_env_name(name)) continue;
      spec.env[name] = value;
    }
  }
  if (in.copy_url && !is_http_url(*in.copy_url)) co_return invalid("`copy_url` must be an HTTP or HTTPS URL");
  if (in.health_check) {
    if (blank(in.health_check->command)) co_return invalid("`health_check.command` must not be empty");
    const std::uint64_t interval = in.health_check->interval.value_or(kDefaultInterval);
    if (in.health_check->interval_negative || interval == 0 || interval > kMaxInterval)
      co_return invalid("`health_check.interval_seconds` must be > 0 and <= 300");
    spec.health_check = service_manager::HealthCheck{in.health_check->command,
                                                     std::chrono::seconds(static_cast<std::int64_t>(interval))};
  }
  if (!in.match_supplied) {
    spec.notification_match = std::string(kDefaultNotificationMatch);
  } else if (in.match && !in.match->empty()) {
    if (scalar_count(*in.match) > kMaxMatchChars) co_return invalid("`notification_match` must be at most 256 characters");
    if (in.match->find_first_of("\r\n") != std::string::npos)
      co_return invalid("`notification_match` must not contain line breaks; matching is per output line");
    spec.notification_match = *in.match;
  }
  const std::string name = *in.name;
  auto started = co_await manager_->start(name, std::move(spec), in.copy_url);
  if (!started) co_return failure(started.error().display());
  co_return core::ToolOutput::success(fmt::format("service started\nname: {}\njob_id: {}\npid: {}", name,
                                                  started->job_id,
                                                  started->pid ? std::to_string(*started->pid) : std::string("none")));
}

}  // namespace ow::daemon::shell_service
