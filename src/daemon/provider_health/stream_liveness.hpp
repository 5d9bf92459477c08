// Liveness of a provider stream (one per main session, one per sub-agent): the phase of the
// current turn's provider wait, the attempt, progress marks and the retry wait being waited
// out. The state route reports it for the main session while the phase is not idle. Also the
// session's last-activity stamp, which strictly increases with every bump.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/timestamp.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/state/provider_waits.hpp"
#include "rt/locked.hpp"

namespace ow::daemon::provider_health {

enum class StreamPhase : std::uint8_t { idle = 0, awaiting_first_response = 1, streaming = 2, tool_phase = 3, retry_wait = 4 };

struct ProviderStreamLiveness {
  StreamPhase phase = StreamPhase::idle;
  std::uint64_t attempt = 0;
  std::uint64_t progress_count = 0;   // saturating
  std::optional<base::Timestamp> first_attempt_started_at;
  bool awaiting_first_chunk = false;
  std::optional<core::PromptId> identity;
  std::optional<core::SnapshotRetryWait> retry_wait;
};
using LivenessSlot = std::shared_ptr<rt::Locked<ProviderStreamLiveness>>;

// A fresh record: the strong pointer for the owner, the weak one for an observer that must not
// prolong its life.
std::pair<LivenessSlot, std::weak_ptr<rt::Locked<ProviderStreamLiveness>>> new_provider_stream_liveness();

// The state route's phase names; nothing while idle.
std::optional<std::string_view> wire_phase(StreamPhase phase);

struct SessionActivity {
  std::optional<base::Timestamp> last_activity_at;
};
using SessionActivitySlot = std::shared_ptr<rt::Locked<SessionActivity>>;

// Sets now when empty or earlier, else the stored value plus one nanosecond (now on overflow).
void bump_last_activity(SessionActivity& activity, base::Timestamp now);

}  // namespace ow::daemon::provider_health
