// The envelope of the daemon event stream: Envelope<DaemonEvent>, registered in the API
// description as the component "SseEnvelope".
#pragma once

#include "core/event/daemon_event.hpp"
#include "core/event/envelope.hpp"

namespace ow::core {

using EventEnvelope = Envelope<DaemonEvent>;
OW_RL_DECLARE(EventEnvelope);

template <>
EventEnvelope EventEnvelope::discontinuity(SessionId session_id, std::uint64_t missed);

}  // namespace ow::core
