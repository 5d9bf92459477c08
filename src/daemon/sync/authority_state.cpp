#include "daemon/sync/authority_state.hpp"

namespace ow::daemon::sync {

core::SessionSyncSnapshotV1 initial_projection(core::SyncEpochId epoch, base::Timestamp now) {
  core::SessionSyncSnapshotV1 p;
  p.daemon_epoch = epoch;
  p.cursor = core::RevisionString::from_counter(0);
  p.catalog_revision = core::RevisionString::from_counter(0);
  p.features = core::client_protocol_features();
  p.selections.facet = "execute";
  p.selections.model = "unknown";
  p.history.checkpoint_id = core::SyncCheckpointId::random();
  p.history.expires_at = plus_seconds(now, kTokenLifetimeSeconds);
  p.queue.revision = core::RevisionString::from_counter(0);
  p.actions.can_submit_prompt = true;
  p.actions.can_compact = true;
  p.actions.can_queue_input = true;
  p.actions.can_switch_selection = true;
  return p;
}

AuthorityState::AuthorityState(core::SessionId session_id, core::SyncEpochId epoch, base::Timestamp now)
    : session_id(std::move(session_id)),
      projection(initial_projection(epoch, now)),
      catalog_baseline(core::DaemonCatalogV1::empty(epoch, core::RevisionString::from_counter(0))),
      epoch(epoch),
      lineage(core::SyncLineageId::random()),
      token_key(core::ClientTokenCodec::generate_key()) {}

}  // namespace ow::daemon::sync
