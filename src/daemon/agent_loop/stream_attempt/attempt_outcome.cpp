#include "daemon/agent_loop/stream_attempt/attempt_outcome.hpp"

#include "base/log/log.hpp"

namespace ow::daemon::agent_loop {
namespace {

constexpr std::string_view kAttemptOutcomeTarget = "ostrawind_daemon::agent_loop::completion";

core::InferenceCompletionStatus status_of(core::InferenceCompletionStatusKnown known) {
  return core::InferenceCompletionStatus{known};
}

void log_diagnostic(const turn_runner::TurnRunner& runner, const core::InferenceOutcomeV1& outcome,
                    const core::ProviderError* error) {
  std::vector<base::log::Field> fields = {{"event", "provider.attempt.outcome.diagnostic"},
                                          {"session_id", runner.identity.session_id.as_str()},
                                          {"prompt_id", runner.identity.prompt_id.to_string()},
                                          {"model", runner.model.model.name},
                                          {"provider", runner.model.model.provider},
                                          {"status", core::as_str(outcome.status)}};
  if (error) fields.emplace_back("error", error->display());
  base::log::emit(base::log::Level::debug, kAttemptOutcomeTarget, "provider attempt inference outcome (non-durable diagnostic)",
                  fields);
}

}  // namespace

std::optional<core::InferenceOutcomeV1> inference_outcome_reason(const core::ResolvedSelectionV1& selection,
                                                                 core::InferenceCompletionStatus status) {
  auto unreported = core::BoundedRequestOptionString::make("unreported");
  if (!unreported) return std::nullopt;
  auto outcome = core::InferenceOutcomeV1::make(selection, std::move(status), {},
                                                core::normalized_interpretation(std::move(*unreported)));
  if (!outcome) return std::nullopt;
  return std::move(*outcome);
}

void record_attempt_inference_outcome(const turn_runner::TurnRunner& runner, StreamAccumulators& accumulators,
                                      bool accepted, const std::optional<core::ResolvedSelectionV1>& selection) {
  const bool cut_short = accumulators.idle_stalled || accumulators.lifetime_truncated;
  std::optional<core::InferenceOutcomeV1> outcome = std::exchange(accumulators.latest_inference_outcome, std::nullopt);
  if (!outcome && selection) {
    outcome = inference_outcome_reason(
        *selection, status_of(cut_short ? core::InferenceCompletionStatusKnown::Incomplete
                                        : core::InferenceCompletionStatusKnown::Completed));
  }
  if (!outcome) return;
  if (!accepted) {
    log_diagnostic(runner, *outcome, nullptr);
    return;
  }
  OW_LOG_DEBUG(kAttemptOutcomeTarget, "recording accepted attempt inference outcome", {"event", "provider.attempt.outcome"},
               {"session_id", runner.identity.session_id.as_str()}, {"prompt_id", runner.identity.prompt_id.to_string()},
               {"model", runner.model.model.name}, {"provider", runner.model.model.provider},
               {"status", core::as_str(outcome->status)});
  // The runner keeps no request-options state of its own yet: the observation ends here.
}

void log_failed_attempt_outcome(const turn_runner::TurnRunner& runner,
                                const std::optional<core::ResolvedSelectionV1>& selection,
                                const core::ProviderError& error) {
  if (!selection) return;
  auto outcome = inference_outcome_reason(*selection, status_of(core::InferenceCompletionStatusKnown::Failed));
  if (!outcome) return;
  log_diagnostic(runner, *outcome, &error);
}

}  // namespace ow::daemon::agent_loop
