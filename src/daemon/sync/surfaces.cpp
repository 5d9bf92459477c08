#include "daemon/sync/surfaces.hpp"

#include "base/record/api.hpp"
#include "daemon/sync/record_log.hpp"
#include "rt/clock.hpp"
#include "rt/select.hpp"

namespace ow::daemon::sync {
namespace {

using Accepted = core::SendSurfaceAcceptedV1;
using Reply = std::expected<Accepted, SurfaceAuthorityError>;

}  // namespace

std::vector<core::SurfaceSnapshotV1> surface_list(const SurfaceTable& table) {
  std::vector<core::SurfaceSnapshotV1> out;
  out.reserve(table.size());
  for (const auto& [key, snapshot] : table) out.push_back(snapshot);
  return out;
}

std::string SurfaceCommitError::display() const {
  switch (kind_) {
    case Kind::protocol:
      return "invalid surface request: " + std::string(core::display(protocol_.value_or(core::SurfaceProtocolError::SerializationFailed)));
    case Kind::limit_reached: return "surface limit reached";
    case Kind::metadata_limit_reached: return "surface metadata limit reached";
    case Kind::serialization: return "surface serialization failed";
  }
  return "surface serialization failed";
}

std::string SurfaceAuthorityError::display() const {
  switch (kind_) {
    case Kind::commit: return commit_ ? commit_->display() : std::string("surface serialization failed");
    case Kind::publication: return "surface sync publication failed: " + append_error_;
    case Kind::dispatch_not_configured: return "surface dispatch is not configured";
    case Kind::dispatch_closed: return "surface dispatch is closed";
    case Kind::authority_stopped: return "surface authority has stopped";
  }
  return "surface authority has stopped";
}

std::expected<SurfaceCandidate, SurfaceCommitError> candidate_publish(const SurfaceTable& table,
                                                                     const core::PluginNameV1& plugin,
                                                                     const core::PublishSurfaceRequestV1& request) {
  if (auto valid = request.validate(); !valid) return std::unexpected(SurfaceCommitError::protocol(valid.error()));
  SurfaceKey key{plugin.as_str(), request.surface_id.as_str()};
  if (!table.contains(key) && table.size() >= kSurfaceLimit) return std::unexpected(SurfaceCommitError::limit_reached());

  const core::SurfaceGenerationId generation = core::SurfaceGenerationId::new_v7();
  const core::SurfaceRevision revision{1};
  core::SurfaceEventV1 surface_event{plugin, request.surface_id, generation, revision, request.source};
  core::PluginEvent event{core::PluginEvent::Known{core::PluginEventV1{surface_event}}};
  if (auto valid = event.validate_for_publication(); !valid) {
    return std::unexpected(SurfaceCommitError::protocol(valid.error()));
  }

  SurfaceTable next = table;
  next.insert_or_assign(std::move(key),
                        core::SurfaceSnapshotV1{plugin, request.surface_id, generation, revision, request.source});
  std::uint64_t total = 0;
  for (const auto& [k, snapshot] : next) {
    auto encoded = rl::try_to_json(snapshot);
    if (!encoded) return std::unexpected(SurfaceCommitError::serialization());
    const std::uint64_t size = encoded->size();
    if (size > kSurfaceMetadataLimit - total) return std::unexpected(SurfaceCommitError::metadata_limit_reached());
    total += size;
  }
  return SurfaceCandidate{Accepted{plugin, request.surface_id, generation, revision}, std::move(event), std::move(next)};
}

std::expected<Accepted, SurfaceAuthorityError> commit_surface_publication(AuthorityState& state,
                                                                          SurfaceCandidate candidate,
                                                                          rt::mpsc::Permit<core::DaemonEvent> room,
                                                                          rt::broadcast::Sender<SharedSyncRecord>& live,
                                                                          base::Timestamp now) {
  core::SyncRecordPayload payload{core::SyncRecordKindV1{core::SyncRecordKindV1::PluginEventCommitted{candidate.event}}};
  auto committed = append_record(state, std::move(payload), now);
  // `room` is released unused on this path.
  if (!committed) return std::unexpected(SurfaceAuthorityError::publication(std::move(committed.error())));
  state.surfaces = std::move(candidate.table);
  state.projection.surfaces = surface_list(state.surfaces);
  std::move(room).send(core::DaemonEvent(core::DaemonEvent::PluginEvent{std::move(candidate.event)}));
  (void)live.send(*committed);
  return std::move(candidate.accepted);
}

rt::Task<void> serve_publish_surface(AuthorityState& state, rt::broadcast::Sender<SharedSyncRecord>& live,
                                     SyncCommand::PublishSurface command) {
  // A requester that already stopped waiting gets nothing done on its behalf.
  if (command.reply.is_closed()) co_return;
  auto candidate = candidate_publish(state.surfaces, command.plugin, *command.request);
  if (!candidate) {
    (void)command.reply.send(Reply(std::unexpect, SurfaceAuthorityError::commit(candidate.error())));
    co_return;
  }
  if (!state.surfaces_open) {
    (void)command.reply.send(Reply(std::unexpect, SurfaceAuthorityError::dispatch_closed()));
    co_return;
  }
  if (!state.surface_notifier) {
    (void)command.reply.send(Reply(std::unexpect, SurfaceAuthorityError::dispatch_not_configured()));
    co_return;
  }

  std::optional<rt::mpsc::Permit<core::DaemonEvent>> room;
  if (auto quick = state.surface_notifier->try_reserve()) {
    room.emplace(std::move(*quick));
  } else if (quick.error() == rt::mpsc::TryReserveError::closed) {
    (void)command.reply.send(Reply(std::unexpect, SurfaceAuthorityError::dispatch_closed()));
    co_return;
  } else {
    // The channel is full: wait for room or for the requester to give up, whichever is first.
    auto reserving = rt::spawn(state.surface_notifier->reserve(), "surface-notifier-room");
    rt::AbortOnDrop abort_reserving(reserving.abort_handle());
    auto first = co_await rt::select_biased(command.reply.on_closed(), reserving.on_join());
    if (first.index() == 0) co_return;
    auto joined = std::move(std::get<1>(first));
    if (!joined || !*joined) {
      (void)command.reply.send(Reply(std::unexpect, SurfaceAuthorityError::dispatch_closed()));
      co_return;
    }
    room.emplace(std::move(**joined));
  }
  // Checked again once the room is held: a requester gone meanwhile leaves no record.
  if (command.reply.is_closed()) co_return;

  auto accepted = commit_surface_publication(state, std::move(*candidate), std::move(*room), live,
                                             base::Timestamp::from_system(rt::current_clock().utc_now()));
  (void)command.reply.send(std::move(accepted));
}

void close_surface_publication(AuthorityState& state) {
  state.surfaces_open = false;
  state.surface_notifier.reset();
}

}  // namespace ow::daemon::sync
