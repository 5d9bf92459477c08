#include "daemon/history_callers/history_callers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "rt/clock.hpp"

namespace ow::daemon::history_callers {

namespace {

constexpr std::string_view kHistoryCallersTarget = "ostrawind_daemon::history_callers";
constexpr std::string_view kMcpLifecycleTarget = "ostrawind_daemon::system_reminders::mcp_lifecycle";

rl::Timestamp utc_now() { return rl::Timestamp::from_system(rt::current_clock().utc_now()); }

core::Message reminder_message(std::string slug, std::string display_name, std::string body,
                               core::SystemReminderReason reason) {
  return core::Message{core::Message::SystemReminder{
      core::SystemReminder{std::move(slug), std::move(display_name), std::move(body), std::move(reason), utc_now()}}};
}

core::Message state_update(core::StateDelta delta) {
  return core::Message{core::Message::StateUpdate{std::move(delta), utc_now()}};
}

const core::KnownSystemReminderReason::McpServerReconnected* reconnect_of(const core::Message& message) {
  const auto* reminder = std::get_if<core::Message::SystemReminder>(&message.value);
  if (!reminder) return nullptr;
  const auto* known = reminder->reminder.reason.known();
  if (!known) return nullptr;
  return std::get_if<core::KnownSystemReminderReason::McpServerReconnected>(&known->value);
}

// The server a reconnect, enable, disable or catalog-shrink reason names; empty for any other.
std::string mcp_server_of(const core::SystemReminderReason& reason) {
  const auto* known = reason.known();
  if (!known) return {};
  return std::visit(
      [](const auto& r) -> std::string {
        if constexpr (requires { r.server_name; }) {
          return r.server_name;
        } else {
          return {};
        }
      },
      known->value);
}

}  // namespace

void McpSwitchLedger::record(const std::string& server_name, std::uint64_t action_seq) {
  switches_.with([&](std::map<std::string, std::uint64_t>& switches) {
    auto& stored = switches[server_name];
    stored = std::max(stored, action_seq);
  });
}

rt::Task<void> InMemoryNotificationQueue::remove_drained(std::vector<core::NotificationId> ids) {
  std::lock_guard lock(mutex_);
  std::erase_if(queued_, [&](const core::Notification& n) { return std::ranges::find(ids, n.id) != ids.end(); });
  co_return;
}

rt::Task<std::expected<std::uint64_t, HttpFailure>> persist_mcp_server_switch(history::HistoryTx tx,
                                                                              std::shared_ptr<McpSwitchLedger> ledger,
                                                                              std::string server_name, bool enabled) {
  const std::uint64_t action_seq = ledger->next_sequence();
  std::vector<core::Message> messages{
      core::Message{core::Message::McpServerSwitchV1{server_name, enabled, utc_now(), action_seq}}};
  auto appended = co_await tx.append(std::move(messages));
  if (!appended) {
    co_return std::unexpected(HttpFailure{
        500, "history_persistence_failed",
        fmt::format("MCP server '{}' choice could not be persisted: {}", server_name, appended.error().display())});
  }
  ledger->record(server_name, action_seq);
  co_return action_seq;
}

rt::Task<std::expected<void, std::string>> persist_shared_local_shell_command(history::HistoryTx tx, LocalShellRun run) {
  std::vector<core::Message> command{core::Message{core::Message::LocalCommand{
      run.command, run.stdout, run.stderr, run.exit_code, true, run.prompt_id, run.emitted_at}}};
  // No reason of its own exists for shared commands; context_pressure is the one used.
  std::vector<core::Message> reminder{core::Message{core::Message::SystemReminder{core::SystemReminder{
      "local_shell_shared", "Shared command mode",
      "A shell command was executed via `!!` (shared command mode). Do not react to this output or take any action "
      "unless the human user explicitly asks you to.",
      core::KnownSystemReminderReason::ContextPressure{}, run.emitted_at}}}};
  if (auto first = co_await tx.append(std::move(command)); !first) co_return std::unexpected(first.error().display());
  if (auto second = co_await tx.append(std::move(reminder)); !second)
    co_return std::unexpected(second.error().display());
  co_return std::expected<void, std::string>{};
}

rt::Task<std::expected<void, std::string>> persist_prompt_messages(history::HistoryTx tx,
                                                                   std::shared_ptr<PersistedNotificationQueue> queue,
                                                                   PromptPersistence prompt) {
  std::vector<core::Message> batch;
  std::vector<core::NotificationId> drained_ids;
  for (const auto& n : prompt.drained) drained_ids.push_back(n.id);
  if (!prompt.drained.empty())
    batch.push_back(core::Message{core::Message::Notification{std::move(prompt.drained), utc_now()}});
  std::vector<core::Message> turn = std::move(prompt.pre_user_context);
  turn.push_back(std::move(prompt.user));

  if (!batch.empty()) {
    auto guard = co_await tx.write_lock.lock();
    auto persisted = co_await tx.append_durable_locked(std::move(batch), std::nullopt, std::move(guard));
    if (persisted) {
      co_await queue->remove_drained(std::move(drained_ids));
    } else {
      OW_LOG_WARN(kHistoryCallersTarget, "failed to persist notification batch message; leaving notification queue intact",
                  {"error", persisted.error().display()});
    }
  }

  auto guard = co_await tx.write_lock.lock();
  auto persisted = co_await tx.append_durable_locked(std::move(turn), std::nullopt, std::move(guard));
  if (!persisted) {
    OW_LOG_ERROR(kHistoryCallersTarget, "failed to persist pre-user context and user message; aborting turn",
                 {"error", persisted.error().display()});
    co_return std::unexpected(fmt::format("failed to persist user message: {}", persisted.error().display()));
  }
  co_return std::expected<void, std::string>{};
}

bool has_unconsumed_reconnect_notice(const std::vector<core::Message>& first, const std::vector<core::Message>& second,
                                     std::string_view server_name) {
  for (const auto* list : {&first, &second}) {
    for (const auto& message : *list) {
      if (const auto* reconnect = reconnect_of(message); reconnect && reconnect->server_name == server_name) return true;
    }
  }
  return false;
}

std::vector<core::Message> history_suffix_after_last_user_prompt(const std::vector<core::Message>& history) {
  auto last_user = std::ranges::find_if(history.rbegin(), history.rend(), [](const core::Message& m) {
    return std::holds_alternative<core::Message::User>(m.value);
  });
  auto start = last_user.base();
  // The provider no longer sees what lies before its newest visibility boundary (a clear, a
  // compaction), so a notice from before it was never consumed either.
  auto boundary = std::ranges::find_if(history.rbegin(), history.rend(),
                                       [](const core::Message& m) { return core::kind_visibility(m).boundary; });
  if (boundary != history.rend() && boundary.base() - 1 >= start) start = boundary.base();
  return {start, history.end()};
}

rt::Task<McpLifecycleReminderOutcome> append_mcp_lifecycle_reminder(std::shared_ptr<TurnRunner> runner,
                                                                    core::SystemReminder reminder,
                                                                    std::vector<core::Message> history,
                                                                    std::vector<core::Message> queued_reminders) {
  const std::string server = mcp_server_of(reminder.reason);
  if (!runner) {
    OW_LOG_WARN(kMcpLifecycleTarget, "failed to build runner for MCP lifecycle reminder", {"server", server});
    co_return McpLifecycleReminderOutcome::dropped;
  }
  const history::HistoryTx tx = runner->history_tx();
  if (!tx.ensure_gate()) {
    OW_LOG_WARN(kMcpLifecycleTarget, "dropping MCP lifecycle reminder because durable state is inconsistent",
                {"server", server});
    co_return McpLifecycleReminderOutcome::dropped;
  }
  reminder.slug = "mcp-lifecycle";
  reminder.display_name = "MCP Lifecycle";
  const core::Message message{core::Message::SystemReminder{reminder}};
  if (const auto* reconnect = reconnect_of(message);
      reconnect && has_unconsumed_reconnect_notice(history_suffix_after_last_user_prompt(history), queued_reminders,
                                                   reconnect->server_name)) {
    OW_LOG_DEBUG(kMcpLifecycleTarget, "suppressing duplicate MCP reconnect reminder; prior notice is still unconsumed",
                 {"server", reconnect->server_name});
    co_return McpLifecycleReminderOutcome::suppressed_duplicate;
  }
  std::vector<core::Message> messages{message};
  auto usage = runner->prepare_append_usage(messages);
  auto appended = co_await tx.append(std::move(messages), std::move(usage));
  runner->finalize_append_result(appended);
  if (!appended) {
    OW_LOG_WARN(kMcpLifecycleTarget, "failed to append MCP lifecycle reminder", {"err", appended.error().display()},
                {"server", server});
    co_return McpLifecycleReminderOutcome::dropped;
  }
  co_return McpLifecycleReminderOutcome::appended;
}

rt::Task<bool> persist_agents_md_hit_ledger(history::HistoryTx tx, std::shared_ptr<SessionStateApplier> state,
                                            core::StateDelta delta) {
  std::string key;
  if (const auto* write = std::get_if<core::StateDelta::ScratchWrite>(&delta.v)) key = write->key;
  std::vector<core::Message> messages{state_update(delta)};
  auto appended = co_await tx.append(std::move(messages));
  if (!appended) {
    OW_LOG_WARN(kHistoryCallersTarget, "failed to persist agents-md hit ledger delta; live state unchanged", {"key", key},
                {"err", appended.error().display()});
    co_return false;
  }
  state->apply_delta_to_state(delta, utc_now());
  co_return true;
}

rt::Task<std::expected<void, std::string>> persist_staged_portable_transition(
    history::HistoryTx staged_tx, std::shared_ptr<RootConversationStore> roots, core::Message transition,
    std::string root_conversation_id) {
  std::vector<core::Message> messages{std::move(transition)};
  auto appended = co_await staged_tx.append(std::move(messages));
  if (!appended) co_return std::unexpected(fmt::format("portable conversion: {}", appended.error().display()));
  roots->store_root_conversation_id(std::move(root_conversation_id));
  OW_LOG_INFO(kHistoryCallersTarget, "reload: durable portable transition committed before publication");
  co_return std::expected<void, std::string>{};
}

rt::Task<void> persist_model_group_degradation(history::HistoryTx tx, std::shared_ptr<SessionStateApplier> state,
                                               std::optional<ModelGroupDegradationTransition> plan,
                                               std::string failure) {
  if (!plan) co_return;
  std::vector<core::Message> messages;
  if (plan->reminder_text)
    messages.push_back(reminder_message("model-group-degraded", "Model group degraded", *plan->reminder_text,
                                        core::KnownSystemReminderReason::ModelGroupDegraded{}));
  messages.push_back(state_update(plan->delta));
  auto appended = co_await tx.append(std::move(messages));
  if (!appended) {
    OW_LOG_WARN(kHistoryCallersTarget, failure, {"error", appended.error().display()});
    co_return;
  }
  state->apply_delta_to_state(plan->delta, utc_now());
}

rt::Task<std::expected<void, std::string>> persist_subagent_spawn(history::HistoryTx launch_tx, core::Message spawn) {
  std::vector<core::Message> messages{std::move(spawn)};
  auto appended = co_await launch_tx.append(std::move(messages));
  if (!appended) co_return std::unexpected(fmt::format("failed to persist subagent spawn: {}", appended.error().display()));
  co_return std::expected<void, std::string>{};
}

rt::Task<std::expected<void, std::string>> persist_subagent_admission(history::HistoryTx launch_tx,
                                                                      std::vector<core::Message> records) {
  auto appended = co_await launch_tx.append(std::move(records));
  if (!appended)
    co_return std::unexpected(fmt::format("failed to persist subagent admission: {}", appended.error().display()));
  co_return std::expected<void, std::string>{};
}

}  // namespace ow::daemon::history_callers
