// The authority's actor: the one task that owns its state and serves each command, and the
// start that builds it.
#include <algorithm>

#include "base/log/log.hpp"
#include "daemon/sync/cursors.hpp"
#include "daemon/sync/operations.hpp"
#include "daemon/sync/production_sync_authority.hpp"
#include "daemon/sync/record_log.hpp"
#include "daemon/sync/surfaces.hpp"
#include "rt/clock.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/thread.hpp"
#include "rt/time.hpp"

namespace ow::daemon::sync {
namespace {

constexpr std::string_view kProductionSyncAuthorityActorTarget = "ostrawind_daemon::sync::authority";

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
    // The projection's surfaces follow the table at every commit and install.
    core::SessionSyncSnapshotV1 copy = state_.projection;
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

  // Served by the loop itself: it may wait (serve_publish_surface).
  void serve(SyncCommand::PublishSurface&) {}

  void serve(SyncCommand::CloseSurfaces& c) {
    close_surface_publication(state_);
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
    // A turn whose cancel was requested before but that still runs is not terminal: the request
    // is recorded and signalled again (the turn may have sat in a wait that did not watch it).
    if (turn->phase == core::KnownPublicTurnPhaseV1::finalizing) {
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
    snapshot.surfaces = surface_list(state_.surfaces);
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
    if (auto* publish = std::get_if<SyncCommand::PublishSurface>(&command->v)) {
      co_await serve_publish_surface(*state, live, std::move(*publish));
      continue;
    }
    actor.handle(std::move(*command));
  }
}

}  // namespace

std::shared_ptr<ProductionSyncAuthority> ProductionSyncAuthority::start(
    core::SessionId session_id, std::optional<rt::mpsc::Sender<core::DaemonEvent>> surface_notifier) {
  const auto epoch = core::SyncEpochId::random();
  auto state = std::make_unique<AuthorityState>(std::move(session_id), epoch, now_utc());
  state->surface_notifier = std::move(surface_notifier);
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
        OW_LOG_ERROR(kProductionSyncAuthorityActorTarget, "sync authority fallback runtime failed to build", {"error", e.what()});
        return;
      }
      runtime->block_on(std::move(actor));
    });
    thread.detach();
  } catch (const std::exception& e) {
    OW_LOG_ERROR(kProductionSyncAuthorityActorTarget, "sync authority fallback actor failed to spawn", {"error", e.what()});
  }
  return handle;
}

}  // namespace ow::daemon::sync
