// The small decisions a running turn consults: the identical-call ladder, the nudges after
// failed batches and failed compactions, the classifier recheck, the routing snapshots and
// cooldowns of admission, and the publication of a provider back-off wait. No state of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "config/effective_config.hpp"
#include "core/error/failure_reason.hpp"
#include "core/error/provider_error.hpp"
#include "core/message/message.hpp"
#include "daemon/provider_health/backoff_projection.hpp"
#include "daemon/provider_health/provider_cooldowns.hpp"
#include "daemon/services/model_routing_catalog.hpp"
#include "daemon/turn_runner/turn_runner.hpp"

namespace ow::daemon::turn_runner {

inline constexpr std::uint32_t kIdenticalCallNudgeAt = 5;
inline constexpr std::uint32_t kIdenticalCallStopAt = 8;
inline constexpr std::string_view kNoProgressCode = "no_progress";

struct IdenticalCallLadderAction {
  struct None {};
  struct Nudge {
    core::Message reminder;
  };
  struct Stop {
    core::ProviderError error;
  };
  std::variant<None, Nudge, Stop> value;
};

// Nothing below 5 and at 6 and 7; a reminder at exactly 5; the no-progress stop from 8 on.
IdenticalCallLadderAction identical_call_ladder_action(std::uint32_t count, std::string_view tool_name);

core::Message consecutive_tool_failure_nudge(std::string_view tool_name, std::uint32_t count);

core::Message compaction_failure_escalation_message(std::uint32_t count,
                                                    const std::optional<core::FailureReason>& last_reason);
// "None", "Some(EmptySummary)", "Some(ProviderError { detail: \"...\" })".
std::string failure_reason_debug(const std::optional<core::FailureReason>& reason);

// Only "tool_flow", and only for its first two rechecks.
bool classifier_unsure_should_recheck(std::string_view tool_name, std::uint8_t rechecks);

// The no-progress stops of the tool-call execution: kind other, code "no_progress".
core::ProviderError no_progress_error(std::string message);
core::ProviderError identical_failure_stop(std::string_view tool_name, std::uint32_t count);
core::ProviderError validation_failure_stop(std::string_view tool_name, std::uint32_t count);
core::ProviderError batch_exclusion_stop(std::string_view tool_name, std::uint32_t count);

// The configuration view and routing catalog taken together; a later reload does not change a
// pair already held.
struct AdmissionRoutingContext {
  std::shared_ptr<const config::EffectiveConfig> config;
  std::shared_ptr<const services::ModelRoutingCatalog> routing_catalog;
};
// The main session's snapshots; absent for a runner without an application state.
std::optional<AdmissionRoutingContext> admission_routing_context(const TurnRunner& runner);

std::shared_ptr<provider_health::ProviderCooldowns> provider_cooldowns_handle(const TurnRunner& runner);

// A rate limit with a retry-after hint cools the runner's provider down; anything else records nothing.
void record_provider_cooldown_from_error(const TurnRunner& runner, const core::ProviderError& error);

// Into the runner's job snapshot sink, then into its back-off projection.
void publish_backoff_projection(const TurnRunner& runner, std::uint32_t attempt, std::uint32_t max_retries,
                                std::uint64_t delay_ms, std::string error_type, std::optional<std::string> error_summary);

// Clears the published wait when dropped, at most once.
class BackoffProjectionClearer {
 public:
  BackoffProjectionClearer(std::optional<std::string> subagent_handle,
                           std::shared_ptr<rt::Locked<provider_health::ActiveBackoffProjection>> projection,
                           std::shared_ptr<rt::Locked<JobSnapshotSink>> retry_wait_sink)
      : subagent_handle_(std::move(subagent_handle)),
        projection_(std::move(projection)),
        retry_wait_sink_(std::move(retry_wait_sink)) {}
  BackoffProjectionClearer(BackoffProjectionClearer&&) noexcept = default;
  BackoffProjectionClearer& operator=(BackoffProjectionClearer&&) = delete;
  BackoffProjectionClearer(const BackoffProjectionClearer&) = delete;
  BackoffProjectionClearer& operator=(const BackoffProjectionClearer&) = delete;
  ~BackoffProjectionClearer();

 private:
  std::optional<std::string> subagent_handle_;
  std::shared_ptr<rt::Locked<provider_health::ActiveBackoffProjection>> projection_;
  std::shared_ptr<rt::Locked<JobSnapshotSink>> retry_wait_sink_;
};

BackoffProjectionClearer backoff_projection_clearer(const TurnRunner& runner);

}  // namespace ow::daemon::turn_runner
