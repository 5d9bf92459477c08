// The frame of the ordered sync stream: the whole sync record as the envelope's event,
// seq always null, emitted_at the record's own time.
#pragma once

#include "core/event/envelope.hpp"
#include "core/sync/sync_record.hpp"

namespace ow::core {

using SyncEnvelope = Envelope<SyncRecordV1>;
OW_RL_DECLARE(SyncEnvelope);

SyncEnvelope sync_envelope(SessionId session_id, SyncRecordV1 record);

}  // namespace ow::core
