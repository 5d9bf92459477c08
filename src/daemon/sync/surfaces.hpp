// Surface publication inside the authority actor: a publication is checked as a candidate,
// waits for room in the daemon event channel (the one wait any command makes), is appended to
// the record log and only then committed to the table, the projection, the event channel and
// the live subscribers. Nothing commits before the append; nothing can fail after it.
#pragma once

#include <expected>

#include "daemon/sync/authority_state.hpp"
#include "rt/broadcast.hpp"
#include "rt/mpsc.hpp"
#include "rt/task.hpp"

namespace ow::daemon::sync {

// Appends the candidate's plugin_event record, then commits it: the table, the projection's
// surface list, the event into `room`, and the record to live subscribers. When the append
// fails, `room` goes back unused and the state is as it was.
std::expected<core::SendSurfaceAcceptedV1, SurfaceAuthorityError> commit_surface_publication(
    AuthorityState& state, SurfaceCandidate candidate, rt::mpsc::Permit<core::DaemonEvent> room,
    rt::broadcast::Sender<SharedSyncRecord>& live, base::Timestamp now);

// The whole publish_surface command. While the event channel is full it waits, and the actor
// with it, until there is room or the requester stops waiting; a requester that has stopped
// waiting leaves nothing behind.
rt::Task<void> serve_publish_surface(AuthorityState& state, rt::broadcast::Sender<SharedSyncRecord>& live,
                                     SyncCommand::PublishSurface command);

// close_surfaces: no publication is accepted from now on; what was published stays listed.
void close_surface_publication(AuthorityState& state);

}  // namespace ow::daemon::sync
