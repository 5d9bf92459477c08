#include "daemon/agent_loop/stream_attempt/pre_send_guards.hpp"

#include <algorithm>
#include <limits>

#include "base/digest.hpp"
#include "base/hex.hpp"
#include "base/log/log.hpp"
#include "compaction_core/policy.hpp"
#include "daemon/compaction/policy/policy.hpp"
#include "base/record/api.hpp"
#include "core/message/system_reminder.hpp"
#include "daemon/agent_loop/history/history_estimates.hpp"
#include "daemon/agent_loop/stream_attempt/chat_span.hpp"
#include "daemon/agent_loop/turn_lifecycle/turn_outcome.hpp"
#include "daemon/agent_loop/turn_loop/iteration_phases.hpp"
#include "daemon/agent_loop/turn_loop/turn_invocation.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/agent_loop/request/native_context.hpp"
#include "daemon/compaction/native/records.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::agent_loop {
namespace {

constexpr std::string_view kPreSendGuardsTarget = "ostrawind_daemon::agent_loop::stream_attempt";
constexpr std::uint32_t kCapacityRecoveryBudget = 3;
constexpr std::string_view kProgressTool = "progress_update";

using turn_runner::TurnRunner;

std::uint64_t sub_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t char_count(std::string_view text) {
  return static_cast<std::uint64_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A gate that stops the request: its error goes out as model_error (best effort) and the turn
// ends with the model error result.
rt::Task<ProviderStreamStart> refuse(std::shared_ptr<TurnRunner> runner, core::ProviderError error) {
  core::DaemonEvent event(core::DaemonEvent::ModelError{runner->identity.prompt_id, error, runner->identity.subagent_handle});
  (void)co_await turn_runner_impl::send_event(runner, std::move(event));
  TurnResult ended = model_error_result(*runner, TurnResult(std::unexpect, TurnError::provider(std::move(error))));
  co_return ProviderStreamStart{ProviderStreamStart::Return{std::move(ended)}};
}


struct CapacityRecoveryOutcome {
  std::uint32_t attempts_used = 0;
};

core::ProviderError context_too_large(const TurnRunner& runner, const turn_runner::RequestCapacityEstimate& capacity,
                                      std::optional<std::uint64_t> limit,
                                      std::optional<CapacityRecoveryOutcome> recovery) {
  // Only a provider's count is a measurement; the slot holds the history's estimate until a
  // request has completed, and the refusal must not cite a request that never ran.
  std::optional<std::uint64_t> last_measured;
  if (auto usage = runner.attempt.last_usage->get(); usage && usage->source == core::UsageSource::provider)
    last_measured = usage->input_tokens;
  core::ProviderError error =
      core::local_pre_send_context_too_large_with_capacity(last_measured, capacity.estimated_input_tokens, limit.value_or(0));
  const std::uint64_t window = capacity.context_window.value_or(0);
  core::CapacityComponents components;
  components.model_configuration_name = capacity.model_configuration_name;
  components.fixed_overhead_tokens = capacity.fixed_overhead_tokens;
  components.system_prompt_tokens = capacity.system_prompt_tokens;
  components.tool_schema_tokens = capacity.tool_schema_tokens;
  components.context_window_tokens = window;
  components.output_reserve_tokens = capacity.max_output_tokens_per_turn.value_or(0);
  components.input_safety_margin_tokens = capacity.context_window ? input_safety_margin(window) : 0;
  error = core::with_capacity_components(std::move(error), components);
  if (recovery) error = core::with_capacity_recovery_outcome(std::move(error), recovery->attempts_used, kCapacityRecoveryBudget);
  return error;
}

// Steps 8 and 9: once per arming, re-armed while the budget lasts when both checkpoint
// counters grew since the last recovery; a completed recovery gives the iteration back.
rt::Task<bool> try_capacity_recovery(std::shared_ptr<TurnRunner> runner, GuardContext context) {
  StreamRetryState& retry = *context.retry;
  std::shared_ptr<IterationPhases> phases = runner->session.phases;
  if (context.frame == nullptr || !phases) co_return false;
  if (retry.capacity_recovery_attempted) {
    if (retry.pre_send_rearm_budget == 0 || !retry.capacity_recovery_checkpoint) co_return false;
    const std::uint64_t progress = runner->session.app ? runner->session.app->session.session_history.mutation_counter->load() : 0;
    const std::uint64_t length = runner->emitter.conversation->with(
        [](const auto& messages) { return static_cast<std::uint64_t>(messages.size()); });
    const auto [seen_progress, seen_length] = *retry.capacity_recovery_checkpoint;
    if (progress <= seen_progress || length <= seen_length) co_return false;
    retry.capacity_recovery_attempted = false;
    --retry.pre_send_rearm_budget;
  }
  const bool recovered = co_await phases->attempt_capacity_recovery(runner, context.frame);
  if (!recovered) co_return false;
  if (retry.iteration > 0) --retry.iteration;
  co_return true;
}

}  // namespace

std::optional<NativeOccupancy> native_occupancy(std::span<const core::Message> messages) {
  const std::optional<compaction::native::NativeOccupancy> occupancy = compaction::native::native_occupancy(messages);
  if (!occupancy) return std::nullopt;
  using Kind = compaction::native::NativeOccupancy::Kind;
  NativeOccupancy out{NativeOccupancy::Kind::unmeasured, occupancy->boundary_id};
  if (occupancy->kind == Kind::measured) out.kind = NativeOccupancy::Kind::measured;
  if (occupancy->kind == Kind::needs_portable_conversion) out.kind = NativeOccupancy::Kind::needs_portable_conversion;
  return out;
}

std::expected<std::string, std::string> turn_request_fingerprint(const providers::TurnRequest& request,
                                                                  const core::CompactionId& boundary_id) {
  return compaction::native::turn_request_fingerprint(request, boundary_id);
}

core::ProviderError capacity_recovery_refusal(const TurnRunner& runner, const turn_runner::RequestCapacityEstimate& capacity,
                                              std::uint32_t attempts_used) {
  const std::optional<std::uint64_t> limit = effective_input_limit(capacity.context_window, capacity.max_output_tokens_per_turn);
  return context_too_large(runner, capacity, limit, CapacityRecoveryOutcome{attempts_used});
}

StreamCapacityRecovery stream_capacity_recovery(std::shared_ptr<TurnRunner> runner, TurnLoopFrame* frame,
                                                turn_runner::RequestCapacityEstimate capacity) {
  StreamCapacityRecovery recovery;
  std::shared_ptr<IterationPhases> phases = runner->session.phases;
  if (!phases || frame == nullptr) return recovery;
  recovery.compact = [runner, frame, phases]() { return phases->attempt_capacity_recovery(runner, frame); };
  recovery.estimate_under_threshold = [runner, frame] {
    return provider_history::estimate_under_threshold(*runner, frame->retry.overhead_calibration);
  };
  recovery.give_up_error = [runner, frame, capacity = std::move(capacity)] {
    return capacity_recovery_refusal(*runner, capacity, frame->retry.capacity_recovery_attempts_used);
  };
  return recovery;
}

std::uint64_t input_safety_margin(std::uint64_t context_window) { return compaction_core::input_safety_margin(context_window); }

std::optional<std::uint64_t> effective_input_limit(std::optional<std::uint32_t> context_window,
                                                   std::optional<std::uint32_t> max_output_tokens) {
  std::optional<std::uint32_t> limit = compaction::policy::effective_input_limit(context_window, max_output_tokens);
  if (!limit) return std::nullopt;
  return *limit;
}

bool request_has_progress_reminder(const providers::TurnRequest& request) {
  for (const auto& message : request.messages) {
    const auto* system = std::get_if<core::Message::SystemReminder>(&message.value);
    if (system == nullptr) continue;
    const core::KnownSystemReminderReason* known = system->reminder.reason.known();
    if (known == nullptr) continue;
    const auto* forced = std::get_if<core::KnownSystemReminderReason::ForcedToolCall>(&known->value);
    if (forced != nullptr && forced->tool_name == kProgressTool) return true;
  }
  return false;
}

rt::Task<std::optional<ProviderStreamStart>> run_native_occupancy_gate(std::shared_ptr<TurnRunner> runner,
                                                                       const providers::TurnRequest* request,
                                                                       GuardContext context) {
  const std::optional<NativeOccupancy> occupancy = runner->emitter.conversation->with(
      [](const auto& messages) { return native_occupancy(messages.messages()); });
  if (!occupancy || occupancy->kind == NativeOccupancy::Kind::measured) co_return std::nullopt;
  std::string reason;
  if (occupancy->kind == NativeOccupancy::Kind::unmeasured) {
    auto fingerprint = turn_request_fingerprint(*request, occupancy->boundary_id);
    if (!fingerprint) {
      reason = fingerprint.error();
    } else {
      core::Message marker{core::Message::NativeMeasurementMarkerV1{
          core::NativeMeasurementMarkerV1{occupancy->boundary_id, std::move(*fingerprint)}}};
      std::vector<core::Message> one;
      one.push_back(std::move(marker));
      auto appended = co_await turn_runner_impl::append_messages(runner, std::move(one));
      if (appended) co_return std::nullopt;
      reason = "native measurement marker persistence failed: " + appended.error().display();
    }
  } else {
    reason = "native context window " + occupancy->boundary_id.to_string() +
             " has an unobserved measurement marker; portable conversion is required before another request";
  }
  const request::PortableContextOutcome outcome = co_await request::ensure_portable_context_if_needed(runner, false);
  if (const auto* failed = std::get_if<request::PortableContextOutcome::Failed>(&outcome.value)) {
    OW_LOG_WARN(kPreSendGuardsTarget, "native occupancy gate could not convert native context portably", {"detail", reason});
    core::ProviderError error{core::ProviderError::Other{failed->code, failed->message}};
    record_span_error(*context.span, error);
    co_return co_await refuse(runner, std::move(error));
  }
  // Converted or not needed: the request is rebuilt from the history as it now stands.
  ++context.retry->iteration;
  co_return ProviderStreamStart{ProviderStreamStart::Restart{}};
}

rt::Task<std::optional<ProviderStreamStart>> run_pre_send_doom_guard(
    std::shared_ptr<TurnRunner> runner, const providers::TurnRequest* request,
    const turn_runner::RequestCapacityEstimate* capacity, GuardContext context) {
  const bool main = runner->is_main_session();
  if (main && context.api_type == config::ApiType::CodexResponses && request->instructions) {
    const std::uint64_t chars = char_count(*request->instructions);
    if (chars > kInstructionsCharLimit) {
      core::ProviderError error{core::ProviderError::InstructionsTooLarge{chars, kInstructionsCharLimit}};
      record_span_error(*context.span, error);
      co_return co_await refuse(runner, std::move(error));
    }
  }
  // Sub-agents are sent whatever their estimate says.
  if (!main) co_return std::nullopt;

  const std::optional<std::uint64_t> limit =
      effective_input_limit(capacity->context_window, capacity->max_output_tokens_per_turn);
  std::optional<std::uint64_t> physical;
  if (capacity->context_window && *capacity->context_window != 0) {
    physical = capacity->max_output_tokens_per_turn
                   ? sub_or_zero(*capacity->context_window, *capacity->max_output_tokens_per_turn)
                   : std::uint64_t{*capacity->context_window};
  }
  const std::uint64_t fixed_request = sub_or_zero(capacity->estimated_input_tokens, capacity->history_tokens);

  if (physical && capacity->fixed_overhead_tokens != 0 && capacity->fixed_overhead_tokens >= *physical) {
    // No compaction can help a request whose fixed part alone fills the window.
    core::ProviderError error = context_too_large(*runner, *capacity, limit, std::nullopt);
    co_return co_await refuse(runner, std::move(error));
  }
  const bool physical_exceeded = limit && physical && capacity->estimated_input_tokens > *physical;
  const bool fires =
      physical_exceeded || (limit && capacity->estimated_input_tokens > *limit && fixed_request < *limit);
  if (!fires) co_return std::nullopt;

  StreamRetryState& retry = *context.retry;
  OW_LOG_WARN(kPreSendGuardsTarget, "shaped request exceeds the effective input limit before send",
              {"event", "agent_loop.pre_send_doom_guard"}, {"session_id", runner->identity.session_id.as_str()},
              {"prompt_id", runner->identity.prompt_id.to_string()},
              {"estimated_input_tokens", capacity->estimated_input_tokens},
              {"context_window", static_cast<std::uint64_t>(capacity->context_window.value_or(0))},
              {"max_output_tokens_per_turn", static_cast<std::uint64_t>(capacity->max_output_tokens_per_turn.value_or(0))},
              {"capacity_recovery_attempted", retry.capacity_recovery_attempted},
              {"capacity_recovery_attempts_used", retry.capacity_recovery_attempts_used},
              {"capacity_recovery_rearm_budget", retry.pre_send_rearm_budget},
              {"history_tokens", capacity->history_tokens}, {"fixed_request_tokens", fixed_request},
              {"physical_input_capacity_exceeded", physical_exceeded});
  if (co_await try_capacity_recovery(runner, context)) co_return ProviderStreamStart{ProviderStreamStart::Restart{}};
  core::ProviderError error =
      context_too_large(*runner, *capacity, limit, CapacityRecoveryOutcome{retry.capacity_recovery_attempts_used});
  record_span_error(*context.span, error);
  co_return co_await refuse(runner, std::move(error));
}

}  // namespace ow::daemon::agent_loop
