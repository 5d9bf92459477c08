// The handle's side: each request sends one command to the actor (production_sync_authority_actor.cpp)
// and awaits its reply.
#include "base/try.hpp"
#include "daemon/sync/production_sync_authority.hpp"

namespace ow::daemon::sync {
namespace {

using Error = SyncAuthorityError;

template <class T>
rt::Task<AuthorityReply<T>> request(rt::mpsc::Sender<SyncCommand> commands, SyncCommand command,
                                    ReplyReceiver<T> reply) {
  bool sent = false;
  {
    // A parked request must not keep the channel open: the actor ends when the senders are gone.
    rt::mpsc::Sender<SyncCommand> sender = std::move(commands);
    auto delivered = co_await sender.send(std::move(command));
    sent = delivered.has_value();
  }
  if (!sent) co_return AuthorityReply<T>(std::unexpect, Error::stopped());
  auto answer = co_await reply.recv();
  if (!answer) co_return AuthorityReply<T>(std::unexpect, Error::dropped_reply());
  co_return std::move(*answer);
}

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> reply_channel() {
  return rt::oneshot::channel<AuthorityReply<T>>();
}

std::expected<void, Error> as_void(const AuthorityReply<std::monostate>& reply) {
  if (!reply) return std::unexpected(reply.error());
  return {};
}

}  // namespace

ProductionSyncAuthority::ProductionSyncAuthority(Channels channels)
    : epoch_(channels.epoch),
      commands_(std::move(channels.commands)),
      priority_(std::move(channels.priority)),
      live_(std::move(channels.live)),
      close_commands_(std::move(channels.close_commands)),
      close_priority_(std::move(channels.close_priority)) {}

std::shared_ptr<SyncAuthority> ProductionSyncAuthority::start_for(const core::SessionId& session_id,
                                                                  rt::mpsc::Sender<core::DaemonEvent> events) {
  return start(session_id, std::move(events));
}

void ProductionSyncAuthority::stop() {
  permits_.close();
  close_commands_.close();
  close_priority_.close();
}

std::optional<rt::broadcast::Receiver<SharedSyncRecord>> ProductionSyncAuthority::subscribe() {
  return live_.subscribe();
}

std::size_t ProductionSyncAuthority::free_command_slots() const { return commands_.capacity(); }

rt::Task<std::expected<core::SyncRecordV1, Error>> ProductionSyncAuthority::append(core::SyncRecordKindV1 record) {
  auto [tx, rx] = reply_channel<SharedSyncRecord>();
  SyncCommand command{SyncCommand::Append{core::SyncRecordPayload{std::move(record)}, std::move(tx)}};
  OW_CO_TRY(auto committed, co_await request(commands_, std::move(command), std::move(rx)));
  // The copy is made here, in the producer's task, not in the actor.
  co_return core::SyncRecordV1(*committed);
}

rt::Task<std::expected<core::SessionSyncSnapshotV1, Error>> ProductionSyncAuthority::snapshot() {
  auto [tx, rx] = reply_channel<core::SessionSyncSnapshotV1>();
  SyncCommand command{SyncCommand::Snapshot{std::move(tx)}};
  co_return co_await request(commands_, std::move(command), std::move(rx));
}

rt::Task<std::expected<SnapshotWithSummary, Error>> ProductionSyncAuthority::snapshot_with_summary() {
  auto [tx, rx] = reply_channel<SnapshotWithSummary>();
  SyncCommand command{SyncCommand::SnapshotWithSummary{std::move(tx)}};
  co_return co_await request(commands_, std::move(command), std::move(rx));
}

rt::Task<std::expected<std::optional<ActivityMarker>, Error>> ProductionSyncAuthority::activity_marker() {
  auto [tx, rx] = reply_channel<std::optional<ActivityMarker>>();
  SyncCommand command{SyncCommand::ActivityMarkerQuery{std::move(tx)}};
  co_return co_await request(commands_, std::move(command), std::move(rx));
}

rt::Task<std::expected<core::DaemonCatalogV1, Error>> ProductionSyncAuthority::catalog_baseline() {
  auto [tx, rx] = reply_channel<core::DaemonCatalogV1>();
  SyncCommand command{SyncCommand::CatalogBaseline{std::move(tx)}};
  co_return co_await request(commands_, std::move(command), std::move(rx));
}

rt::Task<std::expected<std::optional<core::DaemonCatalogV1>, Error>> ProductionSyncAuthority::publish_catalog_change(
    core::DaemonCatalogV1 catalog, std::vector<std::string> domains) {
  auto [tx, rx] = reply_channel<std::optional<core::DaemonCatalogV1>>();
  auto boxed = std::make_unique<core::DaemonCatalogV1>(std::move(catalog));
  SyncCommand command{SyncCommand::PublishCatalogChange{std::move(boxed), std::move(domains), std::move(tx)}};
  co_return co_await request(commands_, std::move(command), std::move(rx));
}

rt::Task<std::expected<core::SendSurfaceAcceptedV1, SurfaceAuthorityError>> ProductionSyncAuthority::publish_surface(
    core::PluginNameV1 plugin, core::PublishSurfaceRequestV1 request) {
  using Reply = std::expected<core::SendSurfaceAcceptedV1, SurfaceAuthorityError>;
  auto [tx, rx] = rt::oneshot::channel<Reply>();
  auto boxed = std::make_unique<core::PublishSurfaceRequestV1>(std::move(request));
  SyncCommand command{SyncCommand::PublishSurface{std::move(plugin), std::move(boxed), std::move(tx)}};
  bool sent = false;
  {
    // As in `request`: a parked sender must not keep the channel open.
    rt::mpsc::Sender<SyncCommand> sender = commands_;
    auto delivered = co_await sender.send(std::move(command));
    sent = delivered.has_value();
  }
  if (!sent) co_return std::unexpected(SurfaceAuthorityError::authority_stopped());
  auto answer = co_await rx.recv();
  if (!answer) co_return std::unexpected(SurfaceAuthorityError::authority_stopped());
  co_return std::move(*answer);
}

rt::Task<std::expected<void, Error>> ProductionSyncAuthority::close_surfaces() {
  auto [tx, rx] = reply_channel<std::monostate>();
  SyncCommand command{SyncCommand::CloseSurfaces{std::move(tx)}};
  auto reply = co_await request(commands_, std::move(command), std::move(rx));
  co_return as_void(reply);
}

rt::Task<std::expected<std::uint64_t, Error>> ProductionSyncAuthority::publish_turn_started(core::PromptId prompt_id) {
  auto [tx, rx] = reply_channel<std::uint64_t>();
  SyncCommand command{SyncCommand::PublishTurnStarted{std::move(prompt_id), std::move(tx)}};
  co_return co_await request(commands_, std::move(command), std::move(rx));
}

rt::Task<std::expected<std::optional<core::SyncRecordV1>, Error>> ProductionSyncAuthority::publish_turn_outcome(
    core::PromptId prompt_id, bool failed, std::optional<std::string> reason) {
  auto [tx, rx] = reply_channel<std::optional<core::SyncRecordV1>>();
  SyncCommand command{SyncCommand::PublishTurnOutcome{std::move(prompt_id), failed, std::move(reason), std::move(tx)}};
  co_return co_await request(commands_, std::move(command), std::move(rx));
}

rt::Task<std::expected<std::optional<core::SyncRecordV1>, Error>> ProductionSyncAuthority::publish_slot_released() {
  auto [tx, rx] = reply_channel<std::optional<core::SyncRecordV1>>();
  SyncCommand command{SyncCommand::PublishSlotReleased{std::move(tx)}};
  co_return co_await request(commands_, std::move(command), std::move(rx));
}

rt::Task<std::expected<TurnCancelOutcome, Error>> ProductionSyncAuthority::request_turn_cancel(
    std::optional<core::PromptId> prompt_id, std::optional<std::uint64_t> generation) {
  auto [tx, rx] = reply_channel<TurnCancelOutcome>();
  SyncCommand command{SyncCommand::RequestTurnCancel{generation, std::move(prompt_id), std::move(tx)}};
  co_return co_await request(commands_, std::move(command), std::move(rx));
}

rt::Task<std::expected<core::RevisionString, Error>> ProductionSyncAuthority::install_snapshot(
    core::SessionSyncSnapshotV1 snapshot) {
  auto [tx, rx] = reply_channel<core::RevisionString>();
  auto boxed = std::make_unique<core::SessionSyncSnapshotV1>(std::move(snapshot));
  SyncCommand command{SyncCommand::InstallSnapshot{std::move(boxed), false, std::move(tx)}};
  co_return co_await request(commands_, std::move(command), std::move(rx));
}

rt::Task<std::expected<core::RevisionString, Error>> ProductionSyncAuthority::install_snapshot_reset_window(
    core::SessionSyncSnapshotV1 snapshot) {
  auto [tx, rx] = reply_channel<core::RevisionString>();
  auto boxed = std::make_unique<core::SessionSyncSnapshotV1>(std::move(snapshot));
  SyncCommand command{SyncCommand::InstallSnapshot{std::move(boxed), true, std::move(tx)}};
  co_return co_await request(commands_, std::move(command), std::move(rx));
}

rt::Task<std::expected<std::vector<SharedSyncRecord>, Error>> ProductionSyncAuthority::replay(
    std::optional<std::string> cursor) {
  auto [tx, rx] = reply_channel<std::vector<SharedSyncRecord>>();
  SyncCommand command{SyncCommand::Replay{std::move(cursor), std::move(tx)}};
  co_return co_await request(commands_, std::move(command), std::move(rx));
}

rt::Task<std::expected<OperationReservation, Error>> ProductionSyncAuthority::reserve_operation(
    core::ClientOperationContextV1 context, std::string fingerprint) {
  auto [tx, rx] = reply_channel<OperationReservation>();
  SyncCommand command{SyncCommand::ReserveOperation{std::move(context), std::move(fingerprint), std::move(tx)}};
  co_return co_await request(commands_, std::move(command), std::move(rx));
}

rt::Task<std::expected<core::ClientOperationResultV1, Error>> ProductionSyncAuthority::complete_operation(
    core::ClientOperationContextV1 context, std::string fingerprint, core::ClientOperationResultV1 result) {
  auto [tx, rx] = reply_channel<core::ClientOperationResultV1>();
  auto boxed = std::make_unique<core::ClientOperationResultV1>(std::move(result));
  SyncCommand command{
      SyncCommand::CompleteOperation{std::move(context), std::move(fingerprint), std::move(boxed), std::move(tx)}};
  co_return co_await request(commands_, std::move(command), std::move(rx));
}

rt::Task<std::expected<core::ClientOperationResultV1, Error>> ProductionSyncAuthority::wait_operation(
    core::ClientOperationContextV1 context, std::string fingerprint) {
  auto [tx, rx] = reply_channel<core::ClientOperationResultV1>();
  SyncCommand command{SyncCommand::WaitOperation{std::move(context), std::move(fingerprint), std::move(tx)}};
  co_return co_await request(commands_, std::move(command), std::move(rx));
}

rt::Task<std::expected<void, Error>> ProductionSyncAuthority::abort_operation(core::ClientOperationContextV1 context,
                                                                              std::string fingerprint) {
  auto [tx, rx] = reply_channel<std::monostate>();
  SyncCommand command{SyncCommand::AbortOperation{std::move(context), std::move(fingerprint), std::move(tx)}};
  auto reply = co_await request(commands_, std::move(command), std::move(rx));
  co_return as_void(reply);
}

SyncAuthority::AbortHandOff ProductionSyncAuthority::try_send_abort_operation(
    const core::ClientOperationContextV1& context, const std::string& fingerprint) {
  // Nobody awaits the answer: the receiver goes at once.
  auto [tx, rx] = reply_channel<std::monostate>();
  SyncCommand command{SyncCommand::AbortOperation{context, fingerprint, std::move(tx)}};
  auto sent = commands_.try_send(std::move(command));
  if (sent) return AbortHandOff::sent;
  return sent.error().is_full() ? AbortHandOff::full : AbortHandOff::stopped;
}

rt::Task<std::expected<PermissionWithdrawalPermit, Error>> ProductionSyncAuthority::reserve_permission_withdrawal(
    core::SyncRecordKindV1::InterrogativeWithdrawn withdrawal) {
  rt::mpsc::Sender<SyncCommand> priority = priority_;
  auto permit = co_await permits_.acquire();
  if (!permit) co_return std::unexpected(Error::stopped());
  auto registration = co_await priority.reserve();
  if (!registration) co_return std::unexpected(Error::stopped());
  auto withdrawal_slot = co_await priority.reserve();
  if (!withdrawal_slot) co_return std::unexpected(Error::stopped());
  // Each place keeps the priority channel open until it is used or dropped.
  auto place = [priority](rt::mpsc::Permit<SyncCommand> slot) {
    return PrioritySlot([priority, slot = std::move(slot)](SyncCommand command) mutable {
      std::move(slot).send(std::move(command));
    });
  };
  co_return PermissionWithdrawalPermit(place(std::move(*registration)), place(std::move(*withdrawal_slot)),
                                       std::move(withdrawal), std::move(*permit));
}

}  // namespace ow::daemon::sync
