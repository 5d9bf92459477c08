// Runs the session-start and post-clear hook events over the session's dispatcher: one
// hook_fired event per handler (sent one after another), and the handlers' non-blank additional
// contexts joined into one system reminder.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "core/message/message.hpp"
#include "daemon/dispatch/scoped_event_sender.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/hooks/hook_dispatcher.hpp"
#include "daemon/interrogatives/pending_interrogatives.hpp"
#include "rt/task.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::session_hooks {

struct AdditionalContext {
  std::string handler;
  std::string text;
  friend bool operator==(const AdditionalContext&, const AdditionalContext&) = default;
};

// In handler order: each handler that did not fail and answered a non-blank additional context.
std::vector<AdditionalContext> session_start_additional_contexts(const std::vector<hooks::TypedHookRun>& results);
std::vector<AdditionalContext> post_clear_additional_contexts(const std::vector<hooks::TypedHookRun>& results);

// Nothing for an empty list.
std::optional<core::Message> build_session_start_reminder(const std::vector<AdditionalContext>& entries);
std::optional<core::Message> build_post_clear_reminder(const std::vector<AdditionalContext>& entries);

rt::Task<std::optional<core::Message>> run_session_start_hooks(boost::json::value input, hooks::DispatchEnv env,
                                                               std::shared_ptr<hooks::HookDispatcher> dispatcher,
                                                               dispatch::ScopedEventSender events);
rt::Task<std::optional<core::Message>> run_post_clear_hooks(boost::json::value input, hooks::DispatchEnv env,
                                                            std::shared_ptr<hooks::HookDispatcher> dispatcher,
                                                            dispatch::ScopedEventSender events);

// Appends the reminder to the durable history; a failure is logged and the session goes on.
rt::Task<void> persist_hook_reminder_locked(core::Message reminder, history::HistoryTx tx);

// What the interrogative hooks need of the state: the locks are taken one at a time.
interrogatives::InterrogativeHookContext app_state_interrogative_hook_context(const state::AppState& state);

}  // namespace ow::daemon::session_hooks
