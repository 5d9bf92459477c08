// Field tables of the envelope and the stream client's probe records.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/event/event_envelope.hpp"

namespace ow::core {

OW_RL_DEFINE(EventEnvelope,
  record<EventEnvelope>("SseEnvelope", error_name("Envelope"),
    field<&EventEnvelope::seq>("seq", null_when_absent,
      doc("Monotonic per-daemon sequence. Absent only for subscriber-\n"
          "synthesized protocol events (`StreamDiscontinuity`).")),
    field<&EventEnvelope::emitted_at>("emitted_at", doc("Wall-clock publish time. Not authoritative for ordering.")),
    field<&EventEnvelope::session_id>("session_id",
      doc("Session this envelope belongs to. Moved from per-variant payloads.")),
    field<&EventEnvelope::event>("event", doc("The wrapped event."))))

OW_RL_DEFINE(RawEnvelope,
  record<RawEnvelope>("RawEnvelope",
    field<&RawEnvelope::seq>("seq", null_when_absent),
    field<&RawEnvelope::emitted_at>("emitted_at"),
    field<&RawEnvelope::session_id>("session_id"),
    field<&RawEnvelope::event>("event")))

OW_RL_DEFINE(PluginEventProbeEvent,
  record<PluginEventProbeEvent>("PluginEventProbeEvent",
    field<&PluginEventProbeEvent::type>("type"),
    field<&PluginEventProbeEvent::plugin_event>("plugin_event", skip_if_json_null)))

OW_RL_DEFINE(PluginEventProbe,
  record<PluginEventProbe>("PluginEventProbe",
    field<&PluginEventProbe::event>("event")))

}  // namespace ow::core
