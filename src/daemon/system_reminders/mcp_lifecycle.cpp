#include "daemon/system_reminders/mcp_lifecycle.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/timestamp.hpp"
#include "daemon/agent_loop/history/provider_history.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/agent_loop/turn_runner_impl/turn_usage.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/turn_runner/main_session_runner.hpp"

namespace ow::daemon::system_reminders {
namespace {

constexpr std::string_view kMcpLifecycleTarget = "ostrawind_daemon::system_reminders::mcp_lifecycle";

using agent_loop::turn_runner_impl::PreparedAppendUsage;

// A main-session runner's appends as the landed lifecycle append makes them, with the usage it
// prepared put back when the append fails.
class RunnerAppends final : public history_callers::TurnRunner {
 public:
  explicit RunnerAppends(std::shared_ptr<turn_runner::TurnRunner> runner) : runner_(std::move(runner)) {}
  history::HistoryTx history_tx() const override {
    return *agent_loop::turn_runner_impl::history_tx(*runner_);
  }
  std::optional<usage::UsageSnapshot> prepare_append_usage(const std::vector<core::Message>& messages) override {
    prepared_ = agent_loop::turn_runner_impl::prepare_append_usage(*runner_, messages);
    return prepared_ ? prepared_->usage : std::nullopt;
  }
  void finalize_append_result(const history::Result<void>& result) override {
    agent_loop::turn_runner_impl::finalize_append_result(*runner_, !result.has_value(),
                                                         prepared_ ? prepared_->previous : std::nullopt);
  }

 private:
  std::shared_ptr<turn_runner::TurnRunner> runner_;
  std::optional<PreparedAppendUsage> prepared_;
};

std::string tools_text(std::span<const std::string> tool_names) {
  if (tool_names.empty()) return "its tools";
  std::string out = "tools: ";
  for (std::size_t i = 0; i < tool_names.size(); ++i) {
    if (i > 0) out += ", ";
    out += tool_names[i];
  }
  return out;
}

// Whether a reconnect notice for the server still waits, after the last user prompt or in the
// queue; both are read under the history write lock, so no append lands between the two reads.
rt::Task<bool> reconnect_notice_unconsumed(std::shared_ptr<state::AppState> app, std::string server_name) {
  std::vector<core::Message> suffix;
  std::vector<core::Message> queued;
  {
    history::HistoryWriteGuard guard = co_await app->session.session_history.write_lock.lock();
    suffix = app->session.session_history.messages->with([](const history::HistoryLog& log) {
      return history_callers::history_suffix_after_last_user_prompt(log.messages());
    });
    queued = app->session.pending_daemon_messages.snapshot();
  }
  co_return history_callers::has_unconsumed_reconnect_notice(suffix, queued, server_name);
}

}  // namespace

core::SystemReminder mcp_lifecycle_reminder(std::string_view server, std::span<const std::string> tool_names,
                                            McpLifecycleTransition transition) {
  const std::string tools = tools_text(tool_names);
  core::SystemReminder reminder;
  reminder.slug = "mcp-lifecycle";
  reminder.display_name = "MCP Lifecycle";
  reminder.emitted_at = base::now_utc();
  const std::string name(server);
  switch (transition) {
    case McpLifecycleTransition::enabled:
      reminder.reason = core::KnownSystemReminderReason::McpServerEnabled{name};
      reminder.body = fmt::format("MCP server '{}' has been re-enabled. You may again call {} if needed.", server, tools);
      break;
    case McpLifecycleTransition::disabled:
      reminder.reason = core::KnownSystemReminderReason::McpServerDisabled{name};
      reminder.body = fmt::format(
          "MCP server '{}' has been disabled. Do not call {}. If you already called them, treat the results as "
          "unavailable.",
          server, tools);
      break;
    case McpLifecycleTransition::reconnected:
      reminder.reason = core::KnownSystemReminderReason::McpServerReconnected{name};
      reminder.body = fmt::format(
          "MCP server '{}' has reconnected after a transient outage. You may again call {} if needed.", server, tools);
      break;
    case McpLifecycleTransition::catalog_shrank:
      reminder.reason = core::KnownSystemReminderReason::McpServerCatalogShrank{name};
      reminder.body = fmt::format(
          "MCP server '{}' is still connected but no longer offers {}. Do not call them. If you already called "
          "them, treat the results as unavailable.",
          server, tools);
      break;
  }
  return reminder;
}

rt::Task<McpLifecycleReminderOutcome> append_mcp_lifecycle_reminder(std::shared_ptr<state::AppState> app,
                                                                    std::string server_name,
                                                                    std::vector<std::string> tool_names,
                                                                    McpLifecycleTransition transition) {
  if (!app->ensure_session_state_consistent()) {
    OW_LOG_WARN(kMcpLifecycleTarget, "dropping MCP lifecycle reminder because durable state is inconsistent",
                {"server", server_name});
    co_return McpLifecycleReminderOutcome::dropped;
  }
  if (transition == McpLifecycleTransition::reconnected) {
    const bool duplicate = co_await reconnect_notice_unconsumed(app, server_name);
    if (duplicate) {
      OW_LOG_DEBUG(kMcpLifecycleTarget, "suppressing duplicate MCP reconnect reminder; prior notice is still unconsumed",
                   {"server", server_name});
      co_return McpLifecycleReminderOutcome::suppressed_duplicate;
    }
  }
  core::SystemReminder reminder = mcp_lifecycle_reminder(server_name, tool_names, transition);

  const bool awaiting_results = app->session.session_history.messages->with([](const history::HistoryLog& log) {
    return agent_loop::provider_history::trailing_unanswered_tool_uses(log.messages()).has_value();
  });
  if (awaiting_results) {
    app->session.pending_daemon_messages.push_back(core::Message{core::Message::SystemReminder{std::move(reminder)}});
    co_return McpLifecycleReminderOutcome::queued;
  }

  turn_runner::TurnInvocation invocation{std::nullopt, 0, core::PromptId::new_v7()};
  auto built = turn_runner::build_main_session_turn_runner(app, std::move(invocation));
  if (!built) {
    OW_LOG_WARN(kMcpLifecycleTarget, "failed to build runner for MCP lifecycle reminder",
                {"err", built.error().display()}, {"server", server_name});
    co_return McpLifecycleReminderOutcome::dropped;
  }
  auto appends = std::make_shared<RunnerAppends>(std::move(*built));
  // The duplicate check ran above, before the queue could take the reminder.
  std::vector<core::Message> no_history;
  std::vector<core::Message> no_queue;
  co_return co_await history_callers::append_mcp_lifecycle_reminder(std::move(appends), std::move(reminder),
                                                                    std::move(no_history), std::move(no_queue));
}

}  // namespace ow::daemon::system_reminders
