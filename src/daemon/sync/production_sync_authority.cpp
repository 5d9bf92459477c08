#include "daemon/sync/production_sync_authority.hpp"

#include <algorithm>

#include "base/log/log.hpp"
#include "daemon/sync/cursors.hpp"
#include "daemon/sync/operations.hpp"
#include "daemon/sync/record_log.hpp"
#include "rt/clock.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/thread.hpp"
#include "rt/time.hpp"

namespace ow::daemon::sync {
namespace {

constexpr std::string_view kTarget = "ostrawind_daemon::sync::authority";

using K = core::SyncRecordKindV1;
using Error = SyncAuthorityError;
using Live = rt::broadcast::Sender<SharedSyncRecord>;

base::Timestamp now_utc() { return base::Timestamp::from_system(rt::current_clock().utc_now()); }

Error text_error(std::string text) { return Error{std::move(text)}; }

// Runs one command to its reply. Nothing here waits.
class Actor {
 public:
  Actor(AuthorityState& state, Live& live) : state_(state), live_(live) {}

  void handle(SyncCommand command) {
    std::visit([this](auto& c) { serve(c); }, command.v);
  }

 private:
  // Live subscribers get the journal's own record.
  std::expected<SharedSyncRecord, Error> commit(core::SyncRecordPayload record, base::Timestamp now) {
    auto committed = append_record(state_, std::move(record), now);
    if (!committed) return std::unexpected(text_error(std::move(committed.error())));
    (void)live_.send(*committed);
    return std::move(*committed);
  }
  std::expected<SharedSyncRecord, Error> commit(K record, base::Timestamp now) {
    return commit(core::SyncRecordPayload{std::move(record)}, now);
  }

  std::expected<core::SessionSyncSnapshotV1, Error> complete_snapshot(base::Timestamp now) {
    core::SessionSyncSnapshotV1 copy = state_.projection;
    copy.surfaces = state_.surfaces;
    copy.daemon_epoch = state_.epoch;
    auto cursor = public_cursor(state_, state_.revision, now);
    if (!cursor) return std::unexpected(text_error(std::move(cursor.error())));
    copy.cursor = std::move(*cursor);
    copy.operation_window = public_window(ensure_operation_window(state_, now));
    return copy;
  }

  static std::optional<core::PublicOperationWindowV1> public_window(const std::optional<OperationWindow>& window) {
    if (!window) return std::nullopt;
    return core::PublicOperationWindowV1{window->window_id, window->token, window->expires_at};
  }

  core::RevisionString committed_cursor() const { return core::RevisionString::from_counter(state_.revision); }

  void serve(SyncCommand::Snapshot& c) { (void)c.reply.send(complete_snapshot(now_utc())); }

  void serve(SyncCommand::SnapshotWithSummary& c) {
    auto snapshot = complete_snapshot(now_utc());
    if (!snapshot) {
      (void)c.reply.send(std::unexpected(snapshot.error()));
      return;
    }
    (void)c.reply.send(SnapshotWithSummary{std::move(*snapshot), state_.activity_marker});
  }

  void serve(SyncCommand::ActivityMarkerQuery& c) { (void)c.reply.send(state_.activity_marker); }

  void serve(SyncCommand::CatalogBaseline& c) { (void)c.reply.send(state_.catalog_baseline); }

  void serve(SyncCommand::PublishCatalogChange& c) {
    std::ranges::sort(c.domains);
    c.domains.erase(std::unique(c.domains.begin(), c.domains.end()), c.domains.end());
    core::DaemonCatalogV1& catalog = *c.catalog;
    catalog.daemon_epoch = state_.epoch;
    // The revision is the authority's to give, so it takes no part in the comparison.
    catalog.catalog_revision = state_.catalog_baseline.catalog_revision;
    if (catalog == state_.catalog_baseline) {
      (void)c.reply.send(std::optional<core::DaemonCatalogV1>());
      return;
    }
    catalog.catalog_revision = core::next_catalog_revision(state_.projection.catalog_revision);
    auto committed = commit(K{K::CatalogPublished{catalog.catalog_revision, std::move(c.domains)}}, now_utc());
    if (!committed) {
      (void)c.reply.send(std::unexpected(committed.error()));
      return;
    }
    state_.catalog_baseline = catalog;
    (void)c.reply.send(std::optional<core::DaemonCatalogV1>(std::move(catalog)));
  }

  void serve(SyncCommand::Append& c) { (void)c.reply.send(commit(std::move(c.record), now_utc())); }

  void serve(SyncCommand::CloseSurfaces& c) {
    state_.surfaces_open = false;
    (void)c.reply.send(std::monostate{});
  }

  void serve(SyncCommand::PublishTurnStarted& c) {
    const std::uint64_t generation = saturating_add(state_.turn_generation, 1);
    auto committed = commit(K{K::TurnStarted{generation, c.prompt_id}}, now_utc());
    if (!committed) {
      (void)c.reply.send(std::unexpected(committed.error()));
      return;
    }
    state_.turn_generation = generation;
    (void)c.reply.send(generation);
  }

  void serve(SyncCommand::PublishTurnOutcome& c) {
    const auto& turn = state_.projection.turn;
    if (!turn || !turn->prompt_id || *turn->prompt_id != c.prompt_id ||
        turn->phase == core::KnownPublicTurnPhaseV1::finalizing) {
      (void)c.reply.send(std::optional<core::SyncRecordV1>());
      return;
    }
    K record = c.failed ? K{K::TurnFailed{turn->generation, c.prompt_id, c.reason.value_or("turn failed")}}
                        : K{K::TurnCompleted{turn->generation, c.prompt_id}};
    auto committed = commit(std::move(record), now_utc());
    if (!committed) {
      (void)c.reply.send(std::unexpected(committed.error()));
      return;
    }
    (void)c.reply.send(std::optional<core::SyncRecordV1>(**committed));
  }

  void serve(SyncCommand::PublishSlotReleased& c) {
    const auto& turn = state_.projection.turn;
    if (!turn || turn->phase != core::KnownPublicTurnPhaseV1::finalizing) {
      (void)c.reply.send(std::optional<core::SyncRecordV1>());
      return;
    }
    auto committed = commit(K{K::SlotReleased{turn->generation}}, now_utc());
    if (!committed) {
      (void)c.reply.send(std::unexpected(committed.error()));
      return;
    }
    (void)c.reply.send(std::optional<core::SyncRecordV1>(**committed));
  }

  void serve(SyncCommand::RequestTurnCancel& c) {
    const auto& turn = state_.projection.turn;
    const bool stale = !turn || (c.generation && *c.generation != turn->generation) ||
                       (c.prompt_id && (!turn->prompt_id || *turn->prompt_id != *c.prompt_id)) || !turn->prompt_id;
    if (stale) {
      (void)c.reply.send(TurnCancelOutcome(TurnCancelStale{c.generation, c.prompt_id, committed_cursor()}));
      return;
    }
    if (turn->cancel_requested || turn->phase == core::KnownPublicTurnPhaseV1::finalizing) {
      (void)c.reply.send(
          TurnCancelOutcome(TurnCancelAlreadyTerminal{committed_cursor(), turn->generation, turn->prompt_id}));
      return;
    }
    auto committed = commit(K{K::TurnCancelRequested{turn->generation, turn->prompt_id}}, now_utc());
    if (!committed) {
      (void)c.reply.send(std::unexpected(committed.error()));
      return;
    }
    (void)c.reply.send(TurnCancelOutcome(TurnCancelRequested{**committed}));
  }

  void serve(SyncCommand::InstallSnapshot& c) {
    const base::Timestamp now = now_utc();
    core::SessionSyncSnapshotV1& snapshot = *c.snapshot;
    snapshot.surfaces = state_.surfaces;
    snapshot.daemon_epoch = state_.epoch;
    auto cursor = public_cursor(state_, state_.revision, now);
    if (!cursor) {
      (void)c.reply.send(std::unexpected(text_error(std::move(cursor.error()))));
      return;
    }
    snapshot.cursor = *cursor;
    if (c.reset_window) {
      state_.operation_window.reset();
      snapshot.operation_window.reset();
    } else {
      snapshot.operation_window = public_window(ensure_operation_window(state_, now));
    }
    state_.projection = std::move(snapshot);
    (void)c.reply.send(std::move(*cursor));
  }

  void serve(SyncCommand::Replay& c) {
    auto records = replay_records(state_, c.cursor, now_utc());
    if (!records) {
      (void)c.reply.send(std::unexpected(Error::from(records.error())));
      return;
    }
    (void)c.reply.send(std::move(*records));
  }

  void serve(SyncCommand::ReserveOperation& c) {
    // A requester that stopped waiting could never complete or abort what it reserved.
    if (c.reply.is_closed()) return;
    const base::Timestamp now = now_utc();
    auto reserved = reserve_operation(state_, c.context, c.fingerprint, now);
    if (!reserved) {
      (void)c.reply.send(std::unexpected(Error::from(reserved.error())));
      return;
    }
    const bool ours = reserved->kind == OperationReservation::Kind::reserved;
    if (!c.reply.send(std::move(*reserved)) && ours) (void)abort_operation(state_, c.context, c.fingerprint, now);
  }

  void serve(SyncCommand::CompleteOperation& c) {
    auto stored = complete_operation(state_, c.context, c.fingerprint, std::move(*c.result));
    if (!stored) {
      (void)c.reply.send(std::unexpected(Error::from(stored.error())));
      return;
    }
    (void)c.reply.send(std::move(*stored));
  }

  void serve(SyncCommand::WaitOperation& c) {
    wait_operation(state_, c.context, c.fingerprint, std::move(c.reply), now_utc());
  }

  void serve(SyncCommand::AbortOperation& c) {
    auto aborted = abort_operation(state_, c.context, c.fingerprint, now_utc());
    if (!aborted) {
      (void)c.reply.send(std::unexpected(Error::from(aborted.error())));
      return;
    }
    (void)c.reply.send(std::monostate{});
  }

  AuthorityState& state_;
  Live& live_;
};

bool is_snapshot(const SyncCommand& command) {
  return std::holds_alternative<SyncCommand::Snapshot>(command.v) ||
         std::holds_alternative<SyncCommand::SnapshotWithSummary>(command.v);
}

// A select branch that takes part only while it is there: a closed channel, or no deadline.
template <class S>
struct MaybeBranch {
  using Output = typename S::Output;
  std::optional<S> inner;
  std::optional<Output> poll() {
    if (!inner) return std::nullopt;
    return inner->poll();
  }
  void arm(const std::shared_ptr<rt::detail::Waker>& w) {
    if (inner) inner->arm(w);
  }
  void disarm(const std::shared_ptr<rt::detail::Waker>& w) {
    if (inner) inner->disarm(w);
  }
};
template <class S>
MaybeBranch<S> only_if(bool present, S branch) {
  if (!present) return MaybeBranch<S>{};
  return MaybeBranch<S>{std::move(branch)};
}

// The clock's instant at which its UTC time reaches `at`.
rt::Instant instant_of(rt::Clock& clock, base::Timestamp at) {
  return clock.now() + std::chrono::duration_cast<rt::Duration>(at.to_system() - clock.utc_now());
}

rt::Task<void> run_actor(std::unique_ptr<AuthorityState> state, rt::mpsc::Receiver<SyncCommand> commands,
                         rt::mpsc::Receiver<SyncCommand> priority, Live live) {
  Actor actor(*state, live);
  rt::Clock& clock = rt::current_clock();
  bool commands_open = true;
  bool priority_open = true;
  while (commands_open || priority_open) {
    // A parked wait ends at its operation's expiry even when no request sweeps before then.
    const auto expiry = next_parked_wait_expiry(*state);
    MaybeBranch<rt::Deadline> deadline;
    if (expiry) deadline.inner.emplace(clock, instant_of(clock, *expiry));
    // A fresh random order on every wake-up, so neither channel starves the other.
    auto next = co_await rt::select_random(only_if(commands_open, commands.on_recv()),
                                           only_if(priority_open, priority.on_recv()), std::move(deadline));
    std::optional<SyncCommand> command;
    if (next.index() == 0) {
      auto& item = std::get<0>(next);
      if (!item) commands_open = false;
      else command.emplace(std::move(*item));
    } else if (next.index() == 1) {
      auto& item = std::get<1>(next);
      if (!item) priority_open = false;
      else command.emplace(std::move(*item));
    } else {
      sweep_operations(*state, now_utc());
    }
    if (!command) continue;
    if (is_snapshot(*command)) {
      // A snapshot reflects every publication already queued through a reserved place.
      for (;;) {
        auto queued = priority.try_recv();
        if (!queued) break;
        actor.handle(std::move(*queued));
      }
    }
    actor.handle(std::move(*command));
  }
}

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

std::shared_ptr<ProductionSyncAuthority> ProductionSyncAuthority::start(core::SessionId session_id) {
  const auto epoch = core::SyncEpochId::random();
  auto state = std::make_unique<AuthorityState>(std::move(session_id), epoch, now_utc());
  auto [commands, commands_rx] = rt::mpsc::channel<SyncCommand>(kCommandCapacity);
  auto [priority, priority_rx] = rt::mpsc::channel<SyncCommand>(kPriorityCapacity);
  // Subscribers come through the sender; the first receiver is not kept.
  auto live = rt::broadcast::channel<SharedSyncRecord>(kLiveRecordCapacity).first;
  Channels channels{epoch, commands, priority, live, commands_rx.close_handle(), priority_rx.close_handle()};
  auto handle = std::make_shared<ProductionSyncAuthority>(std::move(channels));

  rt::Task<void> actor = run_actor(std::move(state), std::move(commands_rx), std::move(priority_rx), live);
  if (rt::Runtime::current() != nullptr) {
    (void)rt::spawn(std::move(actor), std::string(kAuthorityThreadName));
    return handle;
  }
  try {
    rt::Thread thread(std::string(kAuthorityThreadName), [actor = std::move(actor)]() mutable {
      std::unique_ptr<rt::Runtime> runtime;
      try {
        runtime = std::make_unique<rt::Runtime>(rt::RuntimeOptions{.flavor = rt::RuntimeFlavor::current_thread});
      } catch (const std::exception& e) {
        OW_LOG_ERROR(kTarget, "sync authority fallback runtime failed to build", {"error", e.what()});
        return;
      }
      runtime->block_on(std::move(actor));
    });
    thread.detach();
  } catch (const std::exception& e) {
    OW_LOG_ERROR(kTarget, "sync authority fallback actor failed to spawn", {"error", e.what()});
  }
  return handle;
}

std::shared_ptr<SyncAuthority> ProductionSyncAuthority::start_for(const core::SessionId& session_id,
                                                                  rt::mpsc::Sender<core::DaemonEvent>) {
  return start(session_id);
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
  auto committed = co_await request(commands_, std::move(command), std::move(rx));
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  // The copy is made here, in the producer's task, not in the actor.
  co_return core::SyncRecordV1(**committed);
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
