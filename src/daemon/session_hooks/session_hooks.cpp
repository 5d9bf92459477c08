#include "daemon/session_hooks/session_hooks.hpp"

#include <boost/json/object.hpp>

#include "base/log/log.hpp"
#include "base/timestamp.hpp"
#include "daemon/hooks/hook_output.hpp"
#include "daemon/shell_process/screening.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::session_hooks {

namespace {

constexpr std::string_view kSessionHooksTarget = "ostrawind_daemon::session_hooks";

std::optional<std::string> additional_context_of(const hooks::TypedHookRun& result) {
  if (result.failed || !result.output) return std::nullopt;
  const auto* object = result.output->if_object();
  if (!object) return std::nullopt;
  return hooks::additional_context(result.event, *object);
}

std::vector<AdditionalContext> contributions(const std::vector<hooks::TypedHookRun>& results) {
  std::vector<AdditionalContext> out;
  for (const auto& r : results) {
    auto text = additional_context_of(r);
    if (!text) continue;
    out.push_back({r.handler, std::move(*text)});
  }
  return out;
}

std::optional<core::Message> reminder(const std::vector<AdditionalContext>& entries, std::string_view slug_prefix,
                                      std::string_view display_name) {
  if (entries.empty()) return std::nullopt;
  core::SystemReminder r;
  r.slug = std::string(slug_prefix) + entries.front().handler;
  r.display_name = std::string(display_name);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) r.body += "\n\n";
    r.body += entries[i].text;
  }
  r.reason = core::KnownSystemReminderReason::HookAdditionalContext{entries.front().handler};
  r.emitted_at = base::now_utc();
  return core::Message{core::Message::SystemReminder{std::move(r)}};
}

rt::Task<std::vector<hooks::TypedHookRun>> run_event(std::string event, boost::json::value input, hooks::DispatchEnv env,
                                                   std::shared_ptr<hooks::HookDispatcher> dispatcher,
                                                   dispatch::ScopedEventSender events) {
  auto results = co_await dispatcher->dispatch(event, std::move(input), std::move(env));
  for (const auto& r : results) {
    core::DaemonEvent::HookFired fired;
    fired.event_type = event;
    fired.hook_name = r.handler;
    fired.outcome = r.failed ? core::HookOutcome::error : core::HookOutcome::allowed;
    fired.additional_context = additional_context_of(r);
    core::DaemonEvent e(rl::Box<core::DaemonEvent::HookFired>(std::move(fired)));
    (void)co_await events.send(std::move(e));
  }
  co_return results;
}

}  // namespace

std::vector<AdditionalContext> session_start_additional_contexts(const std::vector<hooks::TypedHookRun>& results) {
  return contributions(results);
}
std::vector<AdditionalContext> post_clear_additional_contexts(const std::vector<hooks::TypedHookRun>& results) {
  return contributions(results);
}

std::optional<core::Message> build_session_start_reminder(const std::vector<AdditionalContext>& entries) {
  return reminder(entries, "session-start:", "Session-start hook context");
}
std::optional<core::Message> build_post_clear_reminder(const std::vector<AdditionalContext>& entries) {
  return reminder(entries, "post-clear:", "Post-clear hook context");
}

rt::Task<std::optional<core::Message>> run_session_start_hooks(boost::json::value input, hooks::DispatchEnv env,
                                                               std::shared_ptr<hooks::HookDispatcher> dispatcher,
                                                               dispatch::ScopedEventSender events) {
  auto results = co_await run_event("session_start", std::move(input), std::move(env), std::move(dispatcher),
                                    std::move(events));
  co_return build_session_start_reminder(session_start_additional_contexts(results));
}

rt::Task<std::optional<core::Message>> run_post_clear_hooks(boost::json::value input, hooks::DispatchEnv env,
                                                            std::shared_ptr<hooks::HookDispatcher> dispatcher,
                                                            dispatch::ScopedEventSender events) {
  auto results = co_await run_event("post_clear", std::move(input), std::move(env), std::move(dispatcher),
                                    std::move(events));
  co_return build_post_clear_reminder(post_clear_additional_contexts(results));
}

rt::Task<void> persist_hook_reminder_locked(core::Message reminder, history::HistoryTx tx) {
  std::vector<core::Message> messages;
  messages.push_back(std::move(reminder));
  auto appended = co_await tx.append(std::move(messages));
  if (!appended)
    OW_LOG_WARN(kSessionHooksTarget, "failed to persist hook system reminder at startup", {"error", appended.error().display()});
}

interrogatives::InterrogativeHookContext app_state_interrogative_hook_context(const state::AppState& state) {
  hooks::DispatchEnv env;
  env.session_id = state.session_id().as_str();
  env.project_dir = state.identity.session_context.project_dir.string();
  env.project_path = env.project_dir;
  env.facet_name = state.session.active_facet.get();
  env.model_name = state.models.active_model.with([](const auto& m) { return m.model; });
  state.session.session_state.with([&](const core::DurableSessionState& s) {
    env.agent_cwd = s.cwd.current().string();
    env.goal_active = s.goal && !s.goal->terminal_reason;
  });
  env.env = state.session.shell_env.with([](const core::SessionShellEnv& e) { return e.env_vars; });
  env.bash_path = shell_process::resolve_bash_path_from_process_env().string();
  env.non_interactive = false;
  return interrogatives::InterrogativeHookContext{env.session_id, std::move(env),
                                                  state.services.hook_dispatcher.get()};
}

}  // namespace ow::daemon::session_hooks
