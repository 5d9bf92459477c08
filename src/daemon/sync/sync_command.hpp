// The requests the authority actor serves, one per kind, each with the one-shot sender its
// answer goes back on. Large payloads travel in their own heap allocations.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/catalog/catalog.hpp"
#include "daemon/sync/authority_types.hpp"
#include "daemon/sync/surface_types.hpp"
#include "rt/oneshot.hpp"

namespace ow::daemon::sync {

template <class T>
using AuthorityReply = std::expected<T, SyncAuthorityError>;
template <class T>
using ReplySender = rt::oneshot::Sender<AuthorityReply<T>>;
template <class T>
using ReplyReceiver = rt::oneshot::Receiver<AuthorityReply<T>>;

struct SyncCommand {
  struct Snapshot {
    ReplySender<core::SessionSyncSnapshotV1> reply;
  };
  struct SnapshotWithSummary {
    ReplySender<sync::SnapshotWithSummary> reply;
  };
  struct ActivityMarkerQuery {
    ReplySender<std::optional<ActivityMarker>> reply;
  };
  struct CatalogBaseline {
    ReplySender<core::DaemonCatalogV1> reply;
  };
  struct PublishCatalogChange {
    std::unique_ptr<core::DaemonCatalogV1> catalog;
    std::vector<std::string> domains;
    ReplySender<std::optional<core::DaemonCatalogV1>> reply;
  };
  // Answered with the journal's own record; the requester copies it out in its own task.
  struct Append {
    core::SyncRecordPayload record;
    ReplySender<SharedSyncRecord> reply;
  };
  // Answered with the surface error, not the authority's: the publication may wait for room
  // in the daemon event channel, and its requester may give up meanwhile.
  struct PublishSurface {
    core::PluginNameV1 plugin;
    std::unique_ptr<core::PublishSurfaceRequestV1> request;
    rt::oneshot::Sender<std::expected<core::SendSurfaceAcceptedV1, SurfaceAuthorityError>> reply;
  };
  struct CloseSurfaces {
    ReplySender<std::monostate> reply;
  };
  struct PublishTurnStarted {
    core::PromptId prompt_id;
    ReplySender<std::uint64_t> reply;
  };
  struct PublishTurnOutcome {
    core::PromptId prompt_id;
    bool failed;
    std::optional<std::string> reason;
    ReplySender<std::optional<core::SyncRecordV1>> reply;
  };
  struct PublishSlotReleased {
    ReplySender<std::optional<core::SyncRecordV1>> reply;
  };
  struct RequestTurnCancel {
    std::optional<std::uint64_t> generation;
    std::optional<core::PromptId> prompt_id;
    ReplySender<TurnCancelOutcome> reply;
  };
  struct InstallSnapshot {
    std::unique_ptr<core::SessionSyncSnapshotV1> snapshot;
    bool reset_window;
    ReplySender<core::RevisionString> reply;
  };
  struct Replay {
    std::optional<std::string> cursor;
    ReplySender<std::vector<SharedSyncRecord>> reply;
  };
  struct ReserveOperation {
    core::ClientOperationContextV1 context;
    std::string fingerprint;
    ReplySender<OperationReservation> reply;
  };
  struct CompleteOperation {
    core::ClientOperationContextV1 context;
    std::string fingerprint;
    std::unique_ptr<core::ClientOperationResultV1> result;
    ReplySender<core::ClientOperationResultV1> reply;
  };
  struct WaitOperation {
    core::ClientOperationContextV1 context;
    std::string fingerprint;
    ReplySender<core::ClientOperationResultV1> reply;
  };
  struct AbortOperation {
    core::ClientOperationContextV1 context;
    std::string fingerprint;
    ReplySender<std::monostate> reply;
  };

  std::variant<Snapshot, SnapshotWithSummary, ActivityMarkerQuery, CatalogBaseline, PublishCatalogChange, Append,
               PublishSurface, CloseSurfaces, PublishTurnStarted, PublishTurnOutcome, PublishSlotReleased, RequestTurnCancel,
               InstallSnapshot, Replay, ReserveOperation, CompleteOperation, WaitOperation, AbortOperation>
      v;
};

}  // namespace ow::daemon::sync
