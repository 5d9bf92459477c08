#include "daemon/provider_health/stream_liveness.hpp"

#include <limits>

namespace ow::daemon::provider_health {

std::pair<LivenessSlot, std::weak_ptr<rt::Locked<ProviderStreamLiveness>>> new_provider_stream_liveness() {
  auto strong = std::make_shared<rt::Locked<ProviderStreamLiveness>>();
  std::weak_ptr<rt::Locked<ProviderStreamLiveness>> weak = strong;
  return {std::move(strong), std::move(weak)};
}

std::optional<std::string_view> wire_phase(StreamPhase phase) {
  switch (phase) {
    case StreamPhase::idle: return std::nullopt;
    case StreamPhase::awaiting_first_response: return "awaiting_first_response";
    case StreamPhase::streaming: return "streaming";
    case StreamPhase::tool_phase: return "tool_phase";
    case StreamPhase::retry_wait: return "retry_wait";
  }
  return std::nullopt;
}

void bump_last_activity(SessionActivity& activity, base::Timestamp now) {
  if (!activity.last_activity_at || *activity.last_activity_at < now) {
    activity.last_activity_at = now;
    return;
  }
  base::Timestamp next = *activity.last_activity_at;
  if (next.nanos + 1 < 1'000'000'000u) {
    ++next.nanos;
  } else if (next.seconds == std::numeric_limits<std::int64_t>::max()) {
    next = now;
  } else {
    ++next.seconds;
    next.nanos = 0;
  }
  activity.last_activity_at = next;
}

}  // namespace ow::daemon::provider_health
