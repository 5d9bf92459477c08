// The record log: `append_record` is the only way a record is made. It orders the payload with
// the next revision, checks that the record fits the live stream and the journal, keeps it in
// the bounded journal for replay, folds it into the projection and moves the activity marker.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "daemon/sync/authority_state.hpp"

namespace ow::daemon::sync {

// Every check that can fail runs before the first change, so on error nothing changes but the
// age pruning; the errors are the authority's fixed texts. The projection is updated in place.
std::expected<SharedSyncRecord, std::string> append_record(AuthorityState& state, core::SyncRecordPayload payload,
                                                           base::Timestamp now);

// Drops entries emitted more than the retention age before `now`.
void prune_journal_by_age(AuthorityState& state, base::Timestamp now);

// Folds one payload into a projection, then recomputes the action availability.
void apply_to_projection(core::SessionSyncSnapshotV1& projection, const core::SyncRecordPayload& payload,
                         base::Timestamp now);

// The wire name of the payload's kind ("type" of an unknown payload).
std::string record_kind_name(const core::SyncRecordPayload& payload);

}  // namespace ow::daemon::sync
