// The provider attempt's part of a turn runner: the request attempt preparation shaped for the
// next attempt, the cache fingerprint of the current attempt, the last usage a provider
// reported, the incremental history estimate, the root conversation identity and the link to
// the cache-warming supervisor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/cache_tracking/cache_tracking.hpp"
#include "daemon/cache_warming/warm_capture.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/state/request_overhead.hpp"
#include "daemon/usage/usage.hpp"
#include "providers/provider.hpp"
#include "rt/locked.hpp"
#include "rt/notify.hpp"

namespace ow::daemon::turn_runner {

// The token estimate of a prepared request, read by the attempt's guards.
struct RequestCapacityEstimate {
  std::optional<std::uint32_t> context_window;   // absent or 0: unknown
  std::optional<std::uint32_t> max_output_tokens_per_turn;
  std::uint64_t history_tokens = 0;
  std::uint64_t system_prompt_tokens = 0;
  // System prompt plus tool schemas.
  std::uint64_t fixed_overhead_tokens = 0;
  std::uint64_t estimated_input_tokens = 0;
  std::uint64_t tool_schema_tokens = 0;
  std::string model_configuration_name;
  friend bool operator==(const RequestCapacityEstimate&, const RequestCapacityEstimate&) = default;
};

// What attempt preparation installs for the provider attempt; each preparation replaces the
// previous one whole.
struct InstalledAttemptRequest {
  providers::TurnRequest request;
  RequestCapacityEstimate capacity;
};

// The constructor (runner_attempt.cpp) makes the shared records: as default member
// initialisers, their make_shared would be instantiated in every file that includes this.
struct ProviderAttemptState {
  ProviderAttemptState();

  // Touched only by the turn's own task, between preparation and the attempt.
  std::optional<InstalledAttemptRequest> installed_request;
  std::optional<cache_tracking::PendingCacheFingerprint> pending_fingerprint;
  std::optional<std::uint32_t> cache_miss_alert;   // the occupancy that raised it
  std::shared_ptr<rt::Locked<std::optional<usage::UsageSnapshot>>> last_usage;
  // Taken after the conversation's lock, never before it. The main session shares the
  // session's cache, which history replacements reset.
  std::shared_ptr<history::EstimateSlot> history_estimate;
  // The main session's root conversation identity; a sub-agent holds its root's, or none.
  std::shared_ptr<state::RootConversationSlot> root_conversation;
  // Notified (notify_one): the stream being read ends as a forced stall. Null: never.
  std::shared_ptr<rt::Notify> forced_stall;
  // The runner's link to the cache-warming supervisor; absent: it never reports attempts.
  std::optional<cache_warming::WarmCaptureContext> warm_capture;
  // The attempt under way as the supervisor knows it, from its send to the end of its stream.
  std::optional<cache_warming::WarmAttempt> warm_attempt;
};

}  // namespace ow::daemon::turn_runner
