#include "config/daemon.hpp"
#include "config/reminder_catalog.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/catalog/redirect_url.hpp"
#include "core/options/text_quote.hpp"
#include "core/tool/char_glob.hpp"

namespace ow::config {

namespace {

using core::debug_quote;

constexpr std::uint64_t kMaxStreamSecs = 86400;
constexpr std::uint32_t kMaxFailoverThreshold = 100;
constexpr std::size_t kMaxLspServerIdBytes = 238;

constexpr std::array<SystemReminderDefinition, 23> kReminders{{
    {"repository-status", "Repository status",
     "Captures source-control status at session start and after provider-context resets."},
    {"recently-touched-files-changed", "Recently touched files changed",
     "Reminds the model when files it recently read or edited changed outside the session."},
    {"repository-metadata-changed", "Repository metadata changed",
     "Reminds the model when Git metadata changed outside the session between turns."},
    {"session-resumed", "Session resumed",
     "Informs the model that the session was resumed and shell environment was recaptured."},
    {"resumed-from-different-directory", "Resumed from a different directory",
     "Notifies the model when a session resumes outside its project directory and explains which directory file "
     "tools resolve paths against."},
    {"context-pressure", "Context pressure",
     "Warns the model when context usage approaches the compaction threshold."},
    {"task-tracking-nudge", "Task tracking nudge",
     "Reminds the model to use todo tools for progress tracking on long tasks. Inactive while the plan facet is "
     "active."},
    {"conversation-update-nudge", "Conversation update nudge",
     "Reminds the model to post a conversation update when the user-visible picture changed over several "
     "iterations. Inactive while a subagent runs or the conversation_update tool is not exposed."},
    {"goal-reminder", "Goal reminder",
     "Reminds the model to check whether the active goal is complete, blocked, or still worth continuing."},
    {"plan-mode-reinforcement", "Plan mode reinforcement",
     "Reinforces plan-mode constraints during long planning sessions."},
    {"plan-review-required", "Plan review required",
     "Reminds the model to review a newly written plan and close out any todos it opened during planning before "
     "handing the plan off."},
    {"plan-verification", "Plan verification",
     "Reminds the model to verify implementation against the plan after git diff/status."},
    {"skill-reinjection", "Skill reload index",
     "After compaction, Ostrawind lists previously activated skill names so the model can reload a skill with the "
     "`skill` tool when needed."},
    {"compaction-continuation", "Compaction continuation",
     "Instructs the model to resume seamlessly after threshold-triggered compaction."},
    {"todo-status-nudge", "Todo status nudge",
     "Surfaces in-progress and next-pending todos periodically during long tasks."},
    {"working-directory-deleted", "Working directory deleted",
     "Warns the model when the current working directory no longer exists on the filesystem and suggests returning "
     "to a previous directory or telling the user."},
    {"goal-paused-on-resume", "Goal paused on resume",
     "Informs the model that an active goal was automatically paused when the session was resumed and that the user "
     "should call /goal resume to continue."},
    {"goal-fuel-exhausted", "Goal continuation limit reached",
     "Informs you when automatic goal continuations reached their configured limit and asks you to resume or update "
     "the goal."},
    {"goal-empty-response-paused", "Goal paused after empty responses",
     "Informs you when repeated empty responses pause automatic goal continuation."},
    {"plan-reentry-todo-cleanup", "Plan re-entry todo cleanup",
     "Reminds the model to clean up stale todos when returning to plan mode after implementation work."},
    {"post-compaction-cwd", "Post-compaction CWD reorientation",
     "Tells the model its current working directory after compaction when the CWD stack has active pushes, "
     "preventing path-resolution errors."},
    {"post-compaction-running-jobs", "Post-compaction running jobs",
     "Lists currently running background jobs after compaction so the model knows what is in flight without calling "
     "list_jobs redundantly."},
    {"lsp-server-missing", "Language server missing",
     "Warns once per session, at the first read of a file whose language server binary is not installed, that "
     "symbol navigation for that file type is unavailable."},
}};

void error_at(std::vector<ConfigDiagnostic>& out, std::string path, std::string message) {
  out.push_back(ConfigDiagnostic::make(std::move(path), std::move(message)));
}

void validate_lsp_servers(const LspConfig& lsp, std::vector<ConfigDiagnostic>& out) {
  // Per command, the first server seen with it (an identical later server takes its place).
  std::map<std::string, const std::pair<const std::string, LspServerOverride>*> by_command;
  for (const auto& entry : lsp.servers) {
    const auto& [name, server] = entry;
    const std::string path = "daemon.lsp.servers." + name;
    if (name.size() > kMaxLspServerIdBytes)
      error_at(out, path,
               "server ids should stay short; a very long id can make the once-per-session missing-server warning "
               "unreliable");
    if (!server.command) continue;
    if (base::trim_unicode_whitespace(*server.command).empty()) {
      error_at(out, path + ".command", "command must not be empty when set");
      continue;
    }
    auto [it, fresh] = by_command.try_emplace(*server.command, &entry);
    if (fresh) continue;
    LspServerOverride earlier = it->second->second;
    earlier.project_defined = server.project_defined;
    if (earlier == server) {
      it->second = &entry;
      continue;
    }
    error_at(out, path,
             fmt::format("server {} shares command {} with {} but has a different launch or routing configuration; "
                         "differentiate the command, cwd, or settings (cwd is not configurable yet)",
                         debug_quote(name), debug_quote(*server.command), debug_quote(it->second->first)));
  }
}

}  // namespace

std::string_view daemon_log_level_text(DaemonLogLevel level) {
  switch (level) {
    case DaemonLogLevel::error: return "error";
    case DaemonLogLevel::warn: return "warn";
    case DaemonLogLevel::info: return "info";
    case DaemonLogLevel::debug: return "debug";
    case DaemonLogLevel::trace: return "trace";
  }
  return "info";
}

bool LspProtocolTraceConfig::is_default() const { return *this == LspProtocolTraceConfig{}; }
bool LspConfig::is_default() const { return *this == LspConfig{}; }
bool ToolFlowConfig::is_default() const { return *this == ToolFlowConfig{}; }

bool SystemRemindersConfig::is_enabled(std::string_view slug) const {
  return std::ranges::find(disabled, slug) == disabled.end();
}

bool is_valid_system_reminder_slug(std::string_view slug) {
  if (slug.empty() || slug.front() == '-' || slug.back() == '-' || slug.find("--") != std::string_view::npos)
    return false;
  return std::ranges::all_of(slug, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

const SystemReminderDefinition* system_reminder_definition(std::string_view slug) {
  for (const auto& d : kReminders)
    if (d.slug == slug) return &d;
  return nullptr;
}

std::span<const SystemReminderDefinition> system_reminder_definitions() { return kReminders; }

DaemonConfig DaemonConfig::normalized(DaemonConfig block) {
  if (block.compaction_max_retries) block.compaction_max_retries = std::min<std::uint32_t>(*block.compaction_max_retries, 5);
  block.tool_flow.max_timeout_seconds = std::clamp<std::uint64_t>(block.tool_flow.max_timeout_seconds, 1, kMaxStreamSecs);
  std::ranges::sort(block.disabled_tools);
  block.disabled_tools.erase(std::unique(block.disabled_tools.begin(), block.disabled_tools.end()),
                             block.disabled_tools.end());
  return block;
}

void validate_proxy_url(std::string_view path, const std::optional<std::string>& value,
                        std::vector<ConfigDiagnostic>& out) {
  if (!value) return;
  auto url = core::parse_url(*value);
  if (url && (url->scheme == "http" || url->scheme == "https") && !url->host.empty()) return;
  error_at(out, std::string(path), "proxy URL must be a valid http:// or https:// URL");
}

void validate_daemon_config(const DaemonConfig& d, std::vector<ConfigDiagnostic>& out) {
  if (d.web) {
    validate_proxy_url("daemon.web.http_proxy", d.web->http_proxy, out);
    validate_proxy_url("daemon.web.https_proxy", d.web->https_proxy, out);
  }
  if (d.retry.base_delay_ms == 0) error_at(out, "daemon.retry.base_delay_ms", "base_delay_ms must be greater than 0");
  if (d.retry.max_computed_delay_ms < d.retry.base_delay_ms)
    error_at(out, "daemon.retry.max_computed_delay_ms", "max_computed_delay_ms must be >= base_delay_ms");
  if (d.retry.max_retries > 100) error_at(out, "daemon.retry.max_retries", "max_retries must be <= 100");
  if (d.empty_stream_failover_threshold && *d.empty_stream_failover_threshold > kMaxFailoverThreshold)
    error_at(out, "daemon.empty_stream_failover_threshold",
             fmt::format("empty_stream_failover_threshold must be <= {}", kMaxFailoverThreshold));
  for (const auto& [key, value] : {std::pair{"provider_stream_idle_timeout_secs", d.provider_stream_idle_timeout_secs},
                                   std::pair{"provider_stream_entry_timeout_secs", d.provider_stream_entry_timeout_secs},
                                   std::pair{"provider_stream_max_lifetime_secs", d.provider_stream_max_lifetime_secs}})
    if (value && *value > kMaxStreamSecs)
      error_at(out, std::string("daemon.") + key, fmt::format("provider_stream timeout must be <= {} seconds", kMaxStreamSecs));
  if (d.max_http_connections && *d.max_http_connections == 0)
    error_at(out, "daemon.max_http_connections", "max_http_connections must be at least 1");
  if (d.cache_warming_max_refreshes == 0)
    error_at(out, "daemon.cache_warming_max_refreshes", "cache-warming refresh limit must be at least 1");
  if (d.cache_warming_max_refreshes_subagent == 0)
    error_at(out, "daemon.cache_warming_max_refreshes_subagent", "subagent cache-warming refresh limit must be at least 1");
  if (d.lsp.idle_timeout_secs && *d.lsp.idle_timeout_secs == 0)
    error_at(out, "daemon.lsp.idle_timeout_secs", "idle timeout must be greater than zero when set");
  validate_lsp_servers(d.lsp, out);
  if (d.tool_flow.max_calls == 0) error_at(out, "daemon.tool_flow.max_calls", "max_calls must be at least 1");
  for (std::size_t i = 0; i < d.tool_flow.mcp_tools_deny.size(); ++i)
    if (auto glob = core::CharGlobMatcher::make(d.tool_flow.mcp_tools_deny[i], false); !glob)
      error_at(out, fmt::format("daemon.tool_flow.mcp_tools_deny[{}]", i), "invalid tool name glob: " + glob.error().display());
  for (std::size_t i = 0; i < d.system_reminders.disabled.size(); ++i) {
    const std::string& slug = d.system_reminders.disabled[i];
    const std::string path = fmt::format("daemon.system_reminders.disabled[{}]", i);
    if (!is_valid_system_reminder_slug(slug))
      error_at(out, path,
               fmt::format("system reminder slug {} is invalid; use lowercase ASCII letters, digits, and dashes",
                           debug_quote(slug)));
    else if (!system_reminder_definition(slug))
      error_at(out, path, "unknown system reminder slug " + debug_quote(slug));
  }
}

}  // namespace ow::config
