#include "daemon/agent_loop/assistant_response/output_containment.hpp"

#include <limits>

#include "daemon/agent_loop/assistant_response/response_support.hpp"
#include "daemon/agent_loop/request/request_reminders.hpp"
#include "daemon/agent_loop/turn_lifecycle/turn_outcome.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/agent_loop/turn_runner_impl/text_policy.hpp"
#include "daemon/agent_loop/turn_runner_impl/turn_usage.hpp"

namespace ow::daemon::agent_loop::assistant_response {

using namespace response_support;
using turn_runner::TurnRunner;

core::Message output_loop_reminder(std::uint8_t level) {
  if (level <= 1) {
    return system_reminder("output_loop_mild", "Change Your Approach",
                           "Your recent responses are repeating. Try a clearly different approach and make useful "
                           "progress.",
                           core::KnownSystemReminderReason::OutputLoopMild{});
  }
  return system_reminder("output_loop_strong", "Abandon the Repeated Approach",
                         "Your responses are still repeating. Abandon this approach and tell the user what is blocking "
                         "progress.",
                         core::KnownSystemReminderReason::OutputLoopStrong{});
}

rt::Task<PhaseResult> give_up_with_model_error(std::shared_ptr<TurnRunner> runner, std::string text, std::string label,
                                               core::ProviderError error, bool model_error_before_notification) {
  auto notification = co_await turn_runner_impl::append_notification_message(runner, std::move(text), std::move(label));
  if (!notification) {
    const core::ProviderError* failure = notification.error().provider_error();
    core::ProviderError persisted = failure ? *failure : transport_other("failed to persist notification");
    co_return co_await end_with_model_error(runner, std::move(persisted));
  }
  if (model_error_before_notification) {
    core::ProviderError copy = error;
    co_await emit_model_error(runner, std::move(copy));
  }
  auto emitted = co_await turn_runner_impl::emit_notification_message(runner, std::move(*notification));
  if (!emitted) co_return fail(std::move(emitted.error()));
  if (!model_error_before_notification) {
    core::ProviderError copy = error;
    co_await emit_model_error(runner, std::move(copy));
  }
  auto usage = co_await turn_runner_impl::record_completed_turn_usage(runner);
  if (!usage) co_return fail(std::move(usage.error()));
  TurnResult failed(std::unexpect, TurnError::provider(std::move(error)));
  co_return finish(model_error_result(*runner, std::move(failed)));
}

rt::Task<std::optional<PhaseResult>> apply_output_loop_containment(std::shared_ptr<TurnRunner> runner,
                                                                   StreamRetryState* retry, bool containment_note) {
  if (!containment_note) co_return std::nullopt;
  if (retry->containment_rounds < std::numeric_limits<std::uint8_t>::max()) ++retry->containment_rounds;
  const std::uint8_t level = retry->containment_rounds;
  if (level <= 2) {
    core::Message reminder = output_loop_reminder(level);
    core::Message copy = reminder;
    auto appended = co_await turn_runner_impl::append_message(runner, std::move(reminder));
    if (!appended) co_return fail(turn_runner_impl::reminder_persist_error("output repetition reminder", appended.error()));
    co_await request::emit_system_reminder_event(runner, std::move(copy));
    // The restart counts as an iteration.
    co_return restart();
  }
  co_return co_await give_up_with_model_error(
      runner, turn_runner_impl::text_policy::output_loop_give_up_text(), "output-loop give-up notification",
      other_error("output_loop", "assistant output repeated without making progress"), true);
}

}  // namespace ow::daemon::agent_loop::assistant_response
