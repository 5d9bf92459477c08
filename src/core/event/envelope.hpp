// Envelope: one record of the daemon's event stream, the event with the daemon's sequence
// number, its publish time and its session. The event stream carries DaemonEvent
// (event_envelope.hpp); the ordered sync stream carries whole SyncRecordV1 objects in the
// same frame, always without seq (sync_envelope.hpp). Also the probe records the stream
// client reads before it reads a frame in full.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/record/decl.hpp"
#include "base/timestamp.hpp"
#include "core/ids/session_id.hpp"

namespace ow::core {

struct DaemonEvent;

template <class E>
struct Envelope {
  std::optional<std::uint64_t> seq;   // always written; null only on records made for one subscriber
  rl::Timestamp emitted_at;            // not authoritative for ordering: clients order by seq
  SessionId session_id;
  E event;

  // What the dispatch actor publishes: seq present, emitted_at the current time.
  static Envelope make(std::uint64_t seq, SessionId session_id, E event) {
    return Envelope{seq, base::now_utc(), std::move(session_id), std::move(event)};
  }
  // The stand-in for `missed` events a lagging subscriber lost: no seq, no sub-agent handle.
  // Defined for DaemonEvent only (event_envelope.hpp).
  static Envelope discontinuity(SessionId session_id, std::uint64_t missed);

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// An envelope whose event is kept as the raw JSON text it came in; read only, from text.
struct RawEnvelope {
  std::optional<std::uint64_t> seq;
  rl::Timestamp emitted_at;
  SessionId session_id;
  rl::RawJson event;
  friend bool operator==(const RawEnvelope&, const RawEnvelope&) = default;
};
OW_RL_DECLARE(RawEnvelope);

struct PluginEventProbeEvent {
  std::string type;
  std::optional<rl::RawJson> plugin_event;   // not parsed; handed on as text
  friend bool operator==(const PluginEventProbeEvent&, const PluginEventProbeEvent&) = default;
};
OW_RL_DECLARE(PluginEventProbeEvent);

struct PluginEventProbe {
  PluginEventProbeEvent event;
  friend bool operator==(const PluginEventProbe&, const PluginEventProbe&) = default;
};
OW_RL_DECLARE(PluginEventProbe);

}  // namespace ow::core
