#include "core/event/event_envelope.hpp"

namespace ow::core {

template <>
EventEnvelope EventEnvelope::discontinuity(SessionId session_id, std::uint64_t missed) {
  return EventEnvelope{std::nullopt, base::now_utc(), std::move(session_id),
                       DaemonEvent{DaemonEvent::StreamDiscontinuity{missed, std::nullopt}}};
}

}  // namespace ow::core
