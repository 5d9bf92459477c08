// Field table of the sync stream's envelope.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/event/sync_envelope.hpp"

namespace ow::core {

OW_RL_DEFINE(SyncEnvelope,
  record<SyncEnvelope>("SyncRecordEnvelope", error_name("Envelope"),
    field<&SyncEnvelope::seq>("seq", null_when_absent),
    field<&SyncEnvelope::emitted_at>("emitted_at"),
    field<&SyncEnvelope::session_id>("session_id"),
    field<&SyncEnvelope::event>("event")))

SyncEnvelope sync_envelope(SessionId session_id, SyncRecordV1 record) {
  rl::Timestamp at = record.emitted_at;
  return SyncEnvelope{std::nullopt, at, std::move(session_id), std::move(record)};
}

}  // namespace ow::core
