#include "daemon/turn_runner/turn_runner.hpp"

#include <limits>

#include "base/log/log.hpp"

namespace ow::daemon::turn_runner {
namespace {

constexpr std::string_view kTurnRunnerTarget = "ostrawind_daemon::turn";

template <class F>
void with_liveness(const provider_health::LivenessSlot& slot, F f) {
  if (slot) slot->with(f);
}

void saturating_increment(std::uint64_t& n) {
  if (n != std::numeric_limits<std::uint64_t>::max()) ++n;
}

}  // namespace

base::Timestamp TurnRunner::utc_now() const {
  rt::Clock& clock = entry.clock ? *entry.clock : rt::current_clock();
  return base::Timestamp::from_system(clock.utc_now());
}

std::optional<std::uint32_t> TurnRunner::effective_context_window() const {
  return provider_health::served_model::resolve(health.served_model, model.model.name, model.reasoning_effort,
                                                model.model.context_window, model.model.max_output_tokens_per_turn)
      .context_window;
}

std::optional<std::uint32_t> TurnRunner::effective_max_output_tokens() const {
  return provider_health::served_model::resolve(health.served_model, model.model.name, model.reasoning_effort,
                                                model.model.context_window, model.model.max_output_tokens_per_turn)
      .output_reserve;
}

config::ModelConfig TurnRunner::model_with_served_limits() const {
  const auto limits = provider_health::served_model::resolve(health.served_model, model.model.name,
                                                             model.reasoning_effort, model.model.context_window,
                                                             model.model.max_output_tokens_per_turn);
  config::ModelConfig out = model.model;
  out.context_window = limits.context_window;
  out.max_output_tokens_per_turn = limits.output_reserve;
  return out;
}

void TurnRunner::record_served_model(core::ServedModelSnapshot snapshot) const {
  OW_LOG_DEBUG(kTurnRunnerTarget, "provider reported the model that served the request", {"event", "provider.served_model"},
               {"session_id", identity.session_id.as_str()}, {"prompt_id", identity.prompt_id.to_string()},
               {"subagent_handle", identity.subagent_handle.value_or("")}, {"model", snapshot.model},
               {"display_name", snapshot.display_name.value_or("")}, {"route", snapshot.route},
               {"max_prompt_tokens", static_cast<std::uint64_t>(snapshot.max_prompt_tokens.value_or(0))},
               {"max_output_tokens", static_cast<std::uint64_t>(snapshot.max_output_tokens.value_or(0))});
  provider_health::served_model::record(health.served_model, model.model.name, model.reasoning_effort,
                                        std::move(snapshot));
}

void TurnRunner::bump_last_activity() const {
  if (!health.session_activity) return;
  const base::Timestamp now = utc_now();
  health.session_activity->with(
      [&](provider_health::SessionActivity& activity) { provider_health::bump_last_activity(activity, now); });
}

void TurnRunner::note_provider_attempt_start(std::uint64_t attempt_number) const {
  if (!health.provider_stream_liveness) return;
  const base::Timestamp now = utc_now();
  with_liveness(health.provider_stream_liveness, [&](provider_health::ProviderStreamLiveness& l) {
    l.attempt = attempt_number;
    l.awaiting_first_chunk = true;
    if (!l.first_attempt_started_at) l.first_attempt_started_at = now;
    l.identity = identity.prompt_id;
    l.phase = provider_health::StreamPhase::awaiting_first_response;
  });
}

void TurnRunner::note_provider_chunk(bool first) const {
  with_liveness(health.provider_stream_liveness, [&](provider_health::ProviderStreamLiveness& l) {
    if (first) {
      l.awaiting_first_chunk = false;
      l.phase = provider_health::StreamPhase::streaming;
    }
    saturating_increment(l.progress_count);
  });
}

void TurnRunner::note_substantive_progress() const {
  with_liveness(health.provider_stream_liveness,
                [](provider_health::ProviderStreamLiveness& l) { saturating_increment(l.progress_count); });
}

void TurnRunner::note_tool_phase() const {
  with_liveness(health.provider_stream_liveness,
                [](provider_health::ProviderStreamLiveness& l) { l.phase = provider_health::StreamPhase::tool_phase; });
}

void TurnRunner::publish_retry_wait_snapshot(core::SnapshotRetryWait wait) const {
  if (tools.job_snapshot_sink) {
    tools.job_snapshot_sink->with([&](JobSnapshotSink& sink) {
      sink.retry_wait = wait;
      sink.wait_phase = provider_health::StreamPhase::retry_wait;
    });
  }
  with_liveness(health.provider_stream_liveness, [&](provider_health::ProviderStreamLiveness& l) {
    l.retry_wait = std::move(wait);
    l.phase = provider_health::StreamPhase::retry_wait;
  });
}

void TurnRunner::clear_retry_wait() const {
  with_liveness(health.provider_stream_liveness, [](provider_health::ProviderStreamLiveness& l) {
    l.retry_wait.reset();
    l.phase = provider_health::StreamPhase::idle;
  });
}

ProviderStreamLivenessTurnGuard::~ProviderStreamLivenessTurnGuard() {
  provider_health::LivenessSlot slot = std::move(slot_);
  if (!slot) return;
  slot->with([](provider_health::ProviderStreamLiveness& l) {
    l.first_attempt_started_at.reset();
    l.identity.reset();
    l.retry_wait.reset();
    l.phase = provider_health::StreamPhase::idle;
  });
}

}  // namespace ow::daemon::turn_runner

namespace ow::daemon::turn_runner {

void TurnSpanRecord::record(std::string_view field, Value value) {
  for (auto& [name, slot] : fields) {
    if (name == field) {
      slot = std::move(value);
      return;
    }
  }
}

const std::optional<TurnSpanRecord::Value>* TurnSpanRecord::find(std::string_view field) const {
  for (const auto& [name, slot] : fields)
    if (name == field) return &slot;
  return nullptr;
}

}  // namespace ow::daemon::turn_runner
