#include "daemon/agent_loop/tool_batch/terminal_actions.hpp"

#include <atomic>
#include <utility>
#include <vector>

#include "base/log/log.hpp"
#include "base/timestamp.hpp"
#include "core/state/durable_state.hpp"
#include "daemon/agent_loop/history/thread_identity.hpp"
#include "daemon/agent_loop/safe_points/runner_state.hpp"
#include "daemon/agent_loop/turn_lifecycle/turn_outcome.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/agent_loop/turn_runner_impl/turn_usage.hpp"
#include "daemon/shell_env/shell_env.hpp"
#include "daemon/jobs/job_registry.hpp"
#include "daemon/services/facet_registry.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/system_reminders/events.hpp"
#include "daemon/turn_runner/turn_runner.hpp"

namespace ow::daemon::agent_loop::tool_batch {
namespace {

constexpr std::string_view kTerminalActionsTarget = "ostrawind_daemon::agent_loop::turn_runner_impl::completion_events";

rt::Task<TurnError> clear_failed(std::shared_ptr<turn_runner::TurnRunner> runner, std::string message) {
  core::ProviderError error{core::ProviderError::Other{std::string(kContextClearFailedCode), message}};
  TurnError failure = TurnError::provider(error);
  core::DaemonEvent event(
      core::DaemonEvent::ModelError{runner->identity.prompt_id, std::move(error), runner->identity.subagent_handle});
  auto sent = co_await turn_runner_impl::send_event(runner, std::move(event));
  if (!sent) co_return std::move(sent.error());
  co_return failure;
}

bool facet_registered(const turn_runner::TurnRunner& runner, std::string_view facet) {
  if (!runner.session.app) return false;
  const std::shared_ptr<const services::FacetRegistry> facets = runner.session.app->services.facet_registry.load();
  return facets && services::facet_registered(*facets, facet);
}

}  // namespace

rt::Task<std::optional<jobs::SubagentQuiescenceGuard>> wait_for_jobs_until(std::shared_ptr<jobs::JobRegistry> registry,
                                                                           std::chrono::seconds wait) {
  if (!registry) co_return jobs::SubagentQuiescenceGuard(std::make_shared<std::atomic<bool>>(false));
  co_return co_await registry->wait_for_jobs_until(wait);
}

rt::Task<std::expected<void, TurnError>> apply_tool_terminal_action(
    std::shared_ptr<turn_runner::TurnRunner> runner, core::ToolTerminalAction::ContextClearingHandoff handoff,
    std::vector<core::ToolResult> answered) {
  const bool main = runner->is_main_session() && runner->session.app != nullptr;
  // The continuation and its skills were resolved when the hand-off was approved; only the
  // facet is looked up again, as the registry may have been reloaded since.
  if (!facet_registered(*runner, handoff.facet)) {
    std::string message = "failed to resolve plan handoff skill references: target facet '" + handoff.facet +
                          "' is not registered";
    co_return std::unexpected(co_await clear_failed(runner, std::move(message)));
  }
  // Held until this hand-off returns: no sub-agent batch starts while the context is cleared.
  std::optional<jobs::SubagentQuiescenceGuard> quiesced;
  if (main) {
    std::shared_ptr<jobs::JobRegistry> registry = runner->session.app->services.job_registry;
    std::optional<jobs::SubagentQuiescenceGuard> got =
        co_await wait_for_jobs_until(std::move(registry), kSubagentFinalizeWait);
    if (got) quiesced.emplace(std::move(*got));
    if (!quiesced) {
      std::string message = "timed out waiting for subagent finalization";
      co_return std::unexpected(co_await clear_failed(runner, std::move(message)));
    }
  }

  const base::Timestamp now = base::now_utc();
  const core::PromptId left = runner->identity.prompt_id;
  const core::PromptId next = handoff.prompt_id.value_or(core::PromptId::new_v7());
  // The context-cleared marker, the skills the plan names (instructions, then their scratch
  // records), then the continuation itself: one append, so a failure leaves none of them.
  std::vector<core::Message> skill_messages;
  std::vector<core::StateDelta> skill_deltas;
  for (const core::ToolTerminalAction::HandoffSkill& skill : handoff.skills) {
    skill_messages.push_back(core::Message{core::Message::SystemReminder{skill.reminder}});
    if (skill.scratch_write) skill_deltas.push_back(*skill.scratch_write);
  }
  std::vector<core::Message> history;
  if (!answered.empty())
    history.push_back(core::Message{core::Message::ToolResult{std::move(answered), left, now}});
  history.push_back(core::Message{core::Message::ContextCleared{handoff.facet, handoff.plan_path, now}});
  for (const core::Message& m : skill_messages) history.push_back(m);
  for (const core::StateDelta& delta : skill_deltas) history.push_back(core::Message{core::Message::StateUpdate{delta, now}});
  history.push_back(core::Message{core::Message::User{handoff.continuation, next, core::MessageUserKind::human, now}});
  auto persisted = co_await turn_runner_impl::append_messages(runner, std::move(history));
  if (!persisted) {
    const std::string error = persisted.error().display();
    if (main || !runner->emitter.subagent_log_path) {
      OW_LOG_WARN(kTerminalActionsTarget, "failed to persist context-cleared history; rolled back", {"err", error});
      std::string message = "failed to persist context-cleared history: " + error;
      co_return std::unexpected(co_await clear_failed(runner, std::move(message)));
    }
    OW_LOG_WARN(kTerminalActionsTarget, "failed to persist subagent context-clear history", {"err", error});
  }
  if (persisted && !skill_deltas.empty()) {
    if (std::shared_ptr<rt::Locked<core::DurableSessionState>> state = safe_points::session_state_of(*runner)) {
      state->with([&](core::DurableSessionState& s) {
        const base::Timestamp applied_at = base::now_utc();
        for (const core::StateDelta& delta : skill_deltas) core::apply_delta(s, delta, applied_at);
      });
    }
  }
  if (main) {
    const std::vector<core::Message> messages = runner->emitter.conversation->get().messages();
    runner->session.app->session.root_conversation_id->set(
        provider_history::root_conversation_id_for_history(runner->identity.session_id, messages));
  }

  if (auto recorded = co_await record_terminal_outcome(runner, left); !recorded) co_return recorded;

  if (main) {
    const std::map<std::string, std::string> floor = *runner->session.app->session.initial_shell_env_vars.load();
    runner->session.app->session.shell_env.with(
        [&](core::SessionShellEnv& env) { shell_env::apply_env_floor(env.env_vars, floor); });
  }
  if (auto recorded = co_await turn_runner_impl::record_completed_turn_usage(runner); !recorded) co_return recorded;
  if (main) {
    runner->session.app->invalidate_cache_hit_state();
  } else if (runner->attempt.warm_capture) {
    runner->attempt.warm_capture->forget();
  }

  std::optional<std::string> plan_path;
  if (!handoff.plan_path.empty()) plan_path = handoff.plan_path.string();
  core::DaemonEvent cleared(core::DaemonEvent::ContextCleared{handoff.facet, std::move(plan_path),
                                                              runner->identity.subagent_handle});
  if (auto sent = co_await turn_runner_impl::send_event(runner, std::move(cleared)); !sent) co_return sent;

  runner->identity.prompt_id = next;
  begin_prompt_scope(*runner);
  core::DaemonEvent started(core::DaemonEvent::MessageStart{next, runner->identity.subagent_handle});
  if (auto sent = co_await turn_runner_impl::send_event(runner, std::move(started)); !sent) co_return sent;
  for (const core::Message& m : skill_messages) {
    std::optional<core::DaemonEvent> event = system_reminders::message_to_event(m);
    if (!event) continue;
    if (auto sent = co_await turn_runner_impl::send_event(runner, std::move(*event)); !sent) co_return sent;
  }
  co_return std::expected<void, TurnError>{};
}

}  // namespace ow::daemon::agent_loop::tool_batch
