// How the prompt route and the notification drain read the pre-user-prompt and notification
// hooks: the environment they run with, one run per hook with its typed output, the hook_fired
// events, the context the accepting hooks add, the reason of a denial, and the verdicts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids/uuid_ids.hpp"
#include "daemon/agent_loop/assistant_response/hook_verdicts.hpp"
#include "daemon/dispatch/scoped_event_sender.hpp"
#include "daemon/hooks/hook_dispatcher.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::routes {

// The environment the main session's hooks run with: the session, the project, the working
// directory on top of the stack, the facet, the model, whether a goal is active and bash.
hooks::DispatchEnv session_hook_dispatch_env(const state::AppState& app);

// The `notification` hook event for the main session over its dispatcher: the batch's
// identifiers in queue order and the prompt they would join.
rt::Task<std::vector<hooks::TypedHookRun>> dispatch_notification_hooks(std::shared_ptr<state::AppState> app,
                                                                     core::PromptId prompt_id,
                                                                     std::vector<core::NotificationId> ids);

struct HookRun {
  std::string name;
  agent_loop::hook_verdicts::HookOutput output;
};

std::vector<HookRun> hook_runs(const std::vector<hooks::TypedHookRun>& results);

// The context an accepted hook adds or a blocking hook's reason, when not blank (untrimmed).
std::optional<std::string> run_context(const HookRun& run);

// Sends without waiting; the failure's text ("no available capacity", "channel closed").
std::optional<std::string> try_send_event(const dispatch::EventSender& sender, core::DaemonEvent event);

// One hook_fired event per run, in order, each sent without waiting; a lost one logs
// "dropped HookFired event (mpsc full or closed)".
void emit_hook_fired_events(const dispatch::EventSender& sender, std::string_view event, const std::vector<HookRun>& runs);

// The first accepting hook with a non-blank context, and every such context joined with "\n\n".
struct AdditionalContext {
  std::string first_hook;
  std::string text;
};
std::optional<AdditionalContext> aggregate_additional_context(const std::vector<HookRun>& runs);

// A blocking output's non-blank reason as given, else "pre_user_prompt hook blocked prompt".
std::string rejection_reason(const agent_loop::hook_verdicts::HookOutput& output);

// The pre-user-prompt verdict: a hook that blocks wins over one that failed (a failed hook
// counts as allowing), so a flaky hook cannot let a denied prompt through.
agent_loop::hook_verdicts::BlockingVerdict pre_user_prompt_verdict(const std::vector<hooks::TypedHookRun>& results);
// The notification verdict: likewise, a hook that suppresses wins over one that failed.
agent_loop::hook_verdicts::BlockingVerdict notification_verdict(const std::vector<hooks::TypedHookRun>& results);

}  // namespace ow::daemon::routes
