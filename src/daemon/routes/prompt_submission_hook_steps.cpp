#include "daemon/routes/prompt_submission_steps.hpp"

#include <boost/json.hpp>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "core/options/text_quote.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/system_reminders/builders.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::routes::prompt_detail {
namespace {

namespace fs = std::filesystem;
namespace safe_points = agent_loop::safe_points;
using agent_loop::hook_verdicts::debug_form;

constexpr std::string_view kPreUserPrompt = "pre_user_prompt";

std::uint64_t char_count(std::string_view text) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) core::next_code_point(text, i);
  return n;
}

// Records a denial in the reserved operation: failed, with the denial as its detail.
rt::Task<std::optional<PromptError>> record_denial(SubmissionPtr s, core::PreUserPromptDenied denied) {
  if (!s->operation) co_return std::nullopt;
  core::ClientOperationResultV1 result;
  result.status = core::KnownClientOperationStatus::failed;
  result.error = core::ClientProtocolErrorBody{"pre_user_prompt_denied", denied.reason, rl::to_value(denied)};
  auto stored = co_await s->operation->guard.complete(std::move(result));
  if (!stored) co_return protocol(stored.error());
  co_return std::nullopt;
}

}  // namespace

// Step A: the queued notifications as candidates, the prompt's id, the received log.
void prelude(Submission& s) {
  s.candidates = s.app->resume.notification_queue->snapshot();
  s.prompt_id = core::PromptId::new_v7();
  OW_LOG_DEBUG(kTarget, "prompt received", {"event", "prompt.received"}, {"session_id", s.app->session_id().as_str()},
               {"prompt_id", s.prompt_id.to_string()}, {"prompt_len_bytes", s.request.content.size()},
               {"prompt_len_chars", char_count(s.request.content)},
               {"notification_candidate_count", s.candidates.size()});
}

// Step B. A denial comes back as its error; nothing else stops the prompt.
rt::Task<std::optional<PromptError>> run_pre_user_prompt_hooks(SubmissionPtr s) {
  std::shared_ptr<hooks::HookDispatcher> dispatcher = s->app->services.hook_dispatcher.get();
  if (!dispatcher) dispatcher = hooks::HookDispatcher::empty();
  hooks::DispatchEnv env = session_hook_dispatch_env(*s->app);
  boost::json::object input;
  input["prompt_id"] = s->prompt_id.to_string();
  input["prompt"] = s->request.content;
  boost::json::value value(std::move(input));
  std::string event(kPreUserPrompt);
  std::vector<hooks::TypedHookRun> results = co_await dispatcher->dispatch(std::move(event), std::move(value), std::move(env));

  s->runs = hook_runs(results);
  emit_hook_fired_events(s->app->events.event_sender, kPreUserPrompt, s->runs);
  for (const HookRun& run : s->runs) {
    if (run.output.outcome == core::HookOutcome::error)
      OW_LOG_WARN(kTarget, "pre_user_prompt hook returned Error; treating as Allowed (fail-open)", {"hook", run.name},
                  {"message", run.output.error_message.value_or("")});
  }
  s->additional = aggregate_additional_context(s->runs);

  agent_loop::hook_verdicts::BlockingVerdict verdict = pre_user_prompt_verdict(results);
  switch (verdict.outcome) {
    case core::HookOutcome::allowed: co_return std::nullopt;
    case core::HookOutcome::suppressed:
      OW_LOG_WARN(kTarget, "pre_user_prompt hook returned Suppress; treating as Allowed",
                  {"output", debug_form(verdict.output)});
      co_return std::nullopt;
    case core::HookOutcome::error:
      OW_LOG_WARN(kTarget, "pre_user_prompt hook aggregation returned Error; treating as Allowed (fail-open)",
                  {"output", debug_form(verdict.output)});
      co_return std::nullopt;
    case core::HookOutcome::blocked: break;
  }
  std::string blocked_by = "unknown";
  for (const HookRun& run : s->runs) {
    if (run.output.outcome == core::HookOutcome::blocked) {
      blocked_by = run.name;
      break;
    }
  }
  OW_LOG_INFO(kTarget, "prompt rejected", {"event", "prompt.rejected"}, {"session_id", s->app->session_id().as_str()},
              {"prompt_id", s->prompt_id.to_string()}, {"rejection_code", "pre_user_prompt_denied"},
              {"blocked_by_hook", blocked_by});
  core::PreUserPromptDenied denied{s->prompt_id, rejection_reason(verdict.output), blocked_by};
  auto failed = co_await record_denial(s, denied);
  if (failed) co_return std::move(*failed);
  co_return PromptError{PromptError::PreUserPromptDenied{std::move(denied)}};
}

// Step C: only Suppress keeps the notifications queued.
rt::Task<void> run_notification_hooks(SubmissionPtr s) {
  if (s->candidates.empty()) co_return;
  std::vector<core::NotificationId> ids;
  for (const auto& c : s->candidates) ids.push_back(c.notification.id);
  std::vector<hooks::TypedHookRun> results = co_await dispatch_notification_hooks(s->app, s->prompt_id, std::move(ids));

  for (const HookRun& run : hook_runs(results)) {
    if (run.output.outcome == core::HookOutcome::error)
      OW_LOG_WARN(kTarget, "notification hook returned Error; treating as Allowed (fail-open)", {"hook", run.name},
                  {"message", run.output.error_message.value_or("")});
  }
  const agent_loop::hook_verdicts::BlockingVerdict verdict = notification_verdict(results);
  switch (verdict.outcome) {
    case core::HookOutcome::suppressed: s->drain_suppressed = true; break;
    case core::HookOutcome::blocked:
      OW_LOG_WARN(kTarget, "notification hook returned unexpected Blocked; only Suppress prevents notification drain",
                  {"output", debug_form(verdict.output)});
      break;
    case core::HookOutcome::error:
      OW_LOG_WARN(kTarget, "notification hook aggregation returned Error; treating as Allowed (fail-open)",
                  {"output", debug_form(verdict.output)});
      break;
    case core::HookOutcome::allowed: break;
  }
}

// Step D: the session-start repository status, built on the blocking pool when it is due.
rt::Task<std::optional<PromptError>> build_start_reminders(SubmissionPtr s) {
  const config::Config& config = system_reminders::config_in_force(s->app->models.config.load());
  if (!system_reminders::repository_status_enabled(config)) co_return std::nullopt;
  const bool recorded = s->app->session.session_history.messages->with(
      [](const auto& history) { return system_reminders::has_session_start_repository_status(history.messages()); });
  if (recorded) co_return std::nullopt;
  auto handle = rt::spawn_blocking(
      [app = s->app] {
        return system_reminders::build_cwd_scoped_repository_status_message(
            *app, core::KnownSystemReminderReason::SessionStart{});
      },
      "session-start-reminder");
  auto built = co_await handle.join();
  if (!built) co_return internal(join_error_text(built.error()));
  s->session_start = std::move(*built);
  co_return std::nullopt;
}

// What changed outside the session since the last turn, once this prompt has the turn: a
// prompt that is queued behind a running turn pays for no probe. Nothing is lost when the task
// fails: no delta was applied, so the next turn finds the same changes.
rt::Task<void> build_pre_turn_reminders(SubmissionPtr s) {
  auto handle = rt::spawn_blocking([app = s->app] { return system_reminders::build_pre_turn_change_reminders(*app); },
                                   "pre-turn-reminders");
  auto built = co_await handle.join();
  if (!built) {
    OW_LOG_WARN(kTarget, "pre-turn reminder task failed; the turn starts without them",
                {"err", join_error_text(built.error())});
    co_return;
  }
  s->pre_turn = std::move(*built);
}

}  // namespace ow::daemon::routes::prompt_detail
