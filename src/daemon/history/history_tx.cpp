#include "daemon/history/history_tx.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "core/message/tool_batches.hpp"
#include "daemon/history/append.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/history/carried_turn_usage.hpp"
#include "daemon/history/path_registry.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/history/rewrite.hpp"
#include "daemon/history/usage_sibling.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::history {

namespace fs = std::filesystem;

SessionHistorySlots::SessionHistorySlots()
    : messages(std::make_shared<MessageList>()),
      usage(std::make_shared<UsageSlot>()),
      estimate_cache(std::make_shared<EstimateSlot>()),
      mutation_counter(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

namespace {

constexpr std::string_view kHistoryTxTarget = "ostrawind_daemon::history_tx";

// The sessions whose newest turn-usage record is in the ring but not yet in the side file.
// Marked and taken under the session's history write lock; the mutex guards the list itself.
class CarriedTurnUsage {
 public:
  void mark(const std::shared_ptr<HistoryState>& state) {
    std::lock_guard lock(mutex_);
    if (find(state.get()) == pending_.end()) pending_.push_back(state);
  }
  // Whether a record was carried for `state`, which is then no longer.
  bool take(const HistoryState* state) {
    std::lock_guard lock(mutex_);
    auto it = find(state);
    if (it == pending_.end()) return false;
    pending_.erase(it);
    return true;
  }

 private:
  std::vector<std::weak_ptr<HistoryState>>::iterator find(const HistoryState* state) {
    std::erase_if(pending_, [](const std::weak_ptr<HistoryState>& w) { return w.expired(); });
    return std::find_if(pending_.begin(), pending_.end(),
                        [&](const std::weak_ptr<HistoryState>& w) { return w.lock().get() == state; });
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<HistoryState>> pending_;
};

CarriedTurnUsage& carried_turn_usage() {
  static auto* carried = new CarriedTurnUsage;   // outlives every session, even at exit
  return *carried;
}

// The lease on the log a transaction writes, and the session directory it resolved (empty
// for a Path target).
struct LeasedLog {
  HistoryPathLease lease;
  fs::path session_dir;
};

// Resolving the log and registering it touch the file system: done on the blocking pool.
rt::Task<Result<LeasedLog>> lease_log(HistoryTarget target) {
  auto handle = rt::spawn_blocking([target = std::move(target)]() -> Result<LeasedLog> {
    fs::path dir;
    fs::path log;
    if (const auto* session = std::get_if<HistoryTarget::Session>(&target.value)) {
      dir = resolve_session_dir(session->sessions_dir, session->session_id);
      log = log_path(dir);
    } else {
      log = std::get<HistoryTarget::Path>(target.value).path;
    }
    auto lease = OW_TRY(HistoryPathLease::writer(log));
    return LeasedLog{std::move(lease), std::move(dir)};
  });
  OW_CO_TRY_MAP(auto joined, co_await handle.join(), map_join_error);
  co_return std::move(joined);
}

std::optional<SessionCapture> capture_of(const HistoryTx& tx) {
  if (!tx.state) return std::nullopt;
  return tx.state->session_capture();
}

void reset_estimate_cache(const HistoryTx& tx) {
  if (tx.estimate_cache) tx.estimate_cache->set(HistoryEstimateCache{});
}

rt::Task<Result<void>> rewrite_leased(HistoryTx tx, fs::path session_dir, std::vector<core::Message> messages,
                                      std::optional<SessionCapture> capture) {
  if (std::holds_alternative<HistoryTarget::Session>(tx.target.value))
    co_return co_await rewrite_truncated_with_capture_blocking(std::move(session_dir), std::move(messages),
                                                               std::move(capture));
  fs::path log = std::get<HistoryTarget::Path>(tx.target.value).path;
  co_return co_await rewrite_truncated_to_path_with_capture_blocking(std::move(log), std::move(messages),
                                                                     std::move(capture));
}

// What the blocking part of an append leaves to the rest: the lease, still held for a
// rollback, where the messages went in memory, and the write's verdict.
struct PersistedAppend {
  LeasedLog leased;
  std::size_t start = 0;
  std::optional<usage::UsageSnapshot> previous_usage;
  Result<void> written;
};

// The lease, the change in memory and the durable write, in one trip to the blocking pool: a
// trip costs a wake-up of a pool thread and one of a runtime worker, which on a busy machine
// weighs more than the write itself. A refused lease changes nothing.
Result<PersistedAppend> lease_apply_and_write(const HistoryTx& tx, std::vector<core::Message> appended,
                                              const std::optional<usage::UsageSnapshot>& usage_after) {
  fs::path dir;
  fs::path log;
  const bool session_target = std::holds_alternative<HistoryTarget::Session>(tx.target.value);
  if (session_target) {
    const auto& session = std::get<HistoryTarget::Session>(tx.target.value);
    dir = resolve_session_dir(session.sessions_dir, session.session_id);
    log = log_path(dir);
  } else {
    log = std::get<HistoryTarget::Path>(tx.target.value).path;
  }
  auto lease = OW_TRY(HistoryPathLease::writer(log));
  PersistedAppend out{LeasedLog{std::move(lease), std::move(dir)}};
  // Before memory: the screened messages are the ones the model, the log and clients get.
  if (tx.screen) tx.screen->screen(appended);

  std::size_t total = 0;
  tx.messages->with([&](HistoryLog& history) {
    out.start = history.size();
    // Usage nests inside the history lock: the two change together for readers.
    out.previous_usage = tx.usage->get();
    for (const core::Message& m : appended) history.push_back(m);
    tx.note_history_mutated();
    if (usage_after) tx.usage->set(usage_after);
    total = history.size();
  });

  // Memory has changed: whatever happens now must reach the rollback.
  try {
    const std::optional<SessionCapture> capture = capture_of(tx);
    if (session_target) {
      std::vector<usage::TurnUsageRecordV1> turn_history;
      if (tx.state) turn_history = tx.state->snapshot_turn_usage_ring();
      out.written = append_messages_batch_with_turn_history(out.leased.session_dir, appended, usage_after,
                                                            turn_history, total, capture);
      // The side file now holds the ring with any record that waited for this append.
      if (out.written && usage_after && tx.state) carried_turn_usage().take(tx.state.get());
    } else {
      out.written = append_messages_to_path_with_capture(log, appended, capture);
    }
  } catch (const std::exception& e) {
    out.written = std::unexpected(HistoryError::blocking(fmt::format("task panicked: {}", e.what())));
  }
  return out;
}

// Everything of an append after the write lock was taken, run as a task of its own so that an
// abandoned caller cannot stop it between the in-memory change and the persist or rollback.
rt::Task<Result<void>> durable_append(HistoryTx tx, std::vector<core::Message> appended,
                                      std::optional<usage::UsageSnapshot> usage_after,
                                      std::optional<HistoryWriteGuard> guard) {
  (void)guard;   // held until this task ends (none: the caller holds the lock)
  if (appended.empty()) co_return Result<void>{};
  if (auto gate = tx.ensure_gate(); !gate) co_return gate;
  const bool session_target = std::holds_alternative<HistoryTarget::Session>(tx.target.value);
  const std::uint64_t count = appended.size();
  auto handle = rt::spawn_blocking([tx, appended = std::move(appended), usage_after]() mutable {
    return lease_apply_and_write(tx, std::move(appended), usage_after);
  });
  auto joined = co_await handle.join();
  if (!joined) co_return std::unexpected(map_join_error(joined.error()));
  if (!*joined) co_return std::unexpected(std::move(joined->error()));
  PersistedAppend& done = **joined;
  LeasedLog* leased = &done.leased;
  const std::size_t start = done.start;
  std::optional<usage::UsageSnapshot> previous_usage = std::move(done.previous_usage);
  Result<void> persisted = std::move(done.written);

  if (persisted) {
    if (!tx.suppress_append_publication && tx.state && session_target) {
      core::SyncRecordKindV1 record{core::SyncRecordKindV1::HistoryAppended{start, count}};
      (void)co_await tx.state->publish_sync_record_best_effort(std::move(record));
    }
    co_return Result<void>{};
  }

  // Roll back: memory and usage as before the call, and the log rewritten from memory, which
  // also removes a torn partial write.
  std::vector<core::Message> remaining = tx.messages->with([&](HistoryLog& history) {
    history.truncate(start);
    tx.note_history_mutated();
    return std::as_const(history).messages();
  });
  reset_estimate_cache(tx);
  tx.usage->set(previous_usage);
  // A named local: a temporary argument inside co_await is destroyed twice by gcc 12.
  std::optional<SessionCapture> fresh_capture;
  if (session_target) fresh_capture = capture_of(tx);
  auto rewritten = co_await rewrite_leased(tx, leased->session_dir, std::move(remaining), std::move(fresh_capture));
  if (!rewritten) {
    OW_LOG_ERROR(kHistoryTxTarget, "failed to rewrite durable history after append rollback",
                 {"rewrite_err", rewritten.error().display()});
    if (tx.state) tx.state->latch_durable_state_inconsistent(persisted.error().display());
  }
  co_return std::unexpected(std::move(persisted.error()));
}

rt::Task<Result<void>> append_durable_locked_impl(HistoryTx tx, std::vector<core::Message> messages,
                                                  std::optional<usage::UsageSnapshot> usage_after,
                                                  std::optional<HistoryWriteGuard> guard) {
  auto handle = rt::spawn(durable_append(std::move(tx), std::move(messages), std::move(usage_after), std::move(guard)),
                          "history-append");
  OW_CO_TRY_MAP(auto joined, co_await handle.join(), map_join_error);
  co_return std::move(joined);
}

rt::Task<Result<std::optional<std::uint64_t>>> append_gated_impl(HistoryTx tx, std::vector<core::Message> messages,
                                                                 std::optional<usage::UsageSnapshot> usage_after) {
  if (messages.empty()) co_return std::optional<std::uint64_t>{};
  OW_CO_TRY(std::ignore, tx.ensure_gate());
  HistoryWriteGuard guard = co_await tx.write_lock.lock();
  OW_CO_TRY(std::ignore, tx.ensure_gate());
  const std::uint64_t start = tx.messages->with([](const HistoryLog& h) { return h.size(); });
  OW_CO_TRY(std::ignore, co_await append_durable_locked_impl(std::move(tx), std::move(messages),
                                                            std::move(usage_after), std::move(guard)));
  co_return std::optional<std::uint64_t>(start);
}

rt::Task<Result<void>> append_impl(HistoryTx tx, std::vector<core::Message> messages,
                                   std::optional<usage::UsageSnapshot> usage_after) {
  OW_CO_TRY(std::ignore, co_await append_gated_impl(std::move(tx), std::move(messages), std::move(usage_after)));
  co_return Result<void>{};
}

rt::Task<std::expected<void, HistoryTxError>> try_append_impl(HistoryTx tx, core::Message message) {
  auto guard = tx.write_lock.try_lock();
  if (!guard) co_return std::unexpected(HistoryTxError{HistoryTxError::LockBusy{}});
  std::vector<core::Message> messages;
  messages.push_back(std::move(message));
  auto done = co_await append_durable_locked_impl(std::move(tx), std::move(messages), std::nullopt, std::move(*guard));
  if (!done) co_return std::unexpected(HistoryTxError{HistoryTxError::WriteFailed{std::move(done.error())}});
  co_return std::expected<void, HistoryTxError>{};
}

rt::Task<Result<void>> rewrite_impl(HistoryTx tx, std::vector<core::Message> messages) {
  if (auto gate = tx.ensure_gate(); !gate) co_return gate;
  OW_CO_TRY(LeasedLog leased, co_await lease_log(tx.target));
  std::optional<SessionCapture> capture = capture_of(tx);
  co_return co_await rewrite_leased(tx, leased.session_dir, std::move(messages), std::move(capture));
}

// Run as a task of its own for the same reason as durable_append: once the log holds the
// repaired list, memory must follow.
rt::Task<Result<std::uint64_t>> durable_repair(HistoryTx tx, HistoryWriteGuard guard) {
  (void)guard;   // held until this task ends
  OW_CO_TRY(LeasedLog leased, co_await lease_log(tx.target));
  // Most logs need nothing; that answer needs no message decoded.
  if (!tx.messages->with([](const HistoryLog& h) { return h.has_dangling_tool_uses(); })) co_return std::uint64_t{0};
  std::vector<core::Message> repaired = tx.messages->with([](const HistoryLog& h) { return h.messages(); });
  const std::size_t inserted = core::repair_all_dangling_tool_uses(repaired, utc_now());
  if (inserted == 0) co_return std::uint64_t{0};
  OW_CO_TRY(std::ignore, co_await rewrite_impl(tx, repaired));
  tx.messages->with([&](HistoryLog& history) {
    history = std::move(repaired);
    tx.note_history_mutated();
  });
  reset_estimate_cache(tx);
  co_return std::uint64_t{inserted};
}

rt::Task<Result<std::uint64_t>> repair_impl(HistoryTx tx) {
  OW_CO_TRY(std::ignore, tx.ensure_gate());
  HistoryWriteGuard guard = co_await tx.write_lock.lock();
  OW_CO_TRY(std::ignore, tx.ensure_gate());
  auto handle = rt::spawn(durable_repair(std::move(tx), std::move(guard)), "history-repair");
  OW_CO_TRY_MAP(auto joined, co_await handle.join(), map_join_error);
  co_return std::move(joined);
}

// The lease, ensure_session_dir and the side file's write, in one trip to the blocking pool;
// a failure is logged with the path it concerns (the log when the lease is refused).
rt::Task<void> write_turn_usage_side_file(HistoryTx tx) {
  const std::uint64_t count = tx.messages->with([](const HistoryLog& h) { return h.size(); });
  const usage::UsageSnapshot current = tx.usage->get().value_or(usage::UsageSnapshot{});
  std::vector<usage::TurnUsageRecordV1> ring = tx.state->snapshot_turn_usage_ring();
  struct Written {
    fs::path path;
    Result<void> result;
  };
  auto handle = rt::spawn_blocking([target = tx.target, count, current, ring = std::move(ring)]() -> Written {
    const auto& session = std::get<HistoryTarget::Session>(target.value);
    const fs::path dir = resolve_session_dir(session.sessions_dir, session.session_id);
    auto lease = HistoryPathLease::writer(log_path(dir));
    if (!lease) return {log_path(dir), std::unexpected(std::move(lease.error()))};
    if (auto r = ensure_session_dir(dir); !r) return {usage_sibling_path(dir), std::move(r)};
    return {usage_sibling_path(dir), write_usage_sibling(dir, count, current, ring)};
  });
  auto joined = co_await handle.join();
  Written done = joined ? std::move(*joined) : Written{tx.protection_path(), std::unexpected(map_join_error(joined.error()))};
  const Result<void>& written = done.result;
  if (!written) {
    OW_LOG_WARN(kHistoryTxTarget, "failed to persist completed-turn usage sibling; retaining the in-memory ring",
                {"path", done.path.string()},
                {"error", written.error().display()});
  }
}

// `carry`: leave the side file to the next append with usage (or write_carried_turn_usage).
rt::Task<std::expected<void, TurnUsageRecordError>> record_turn_usage_impl(HistoryTx tx,
                                                                          usage::TurnUsageRecordV1 record, bool carry) {
  using Refused = std::unexpected<TurnUsageRecordError>;
  if (auto gate = tx.ensure_gate(); !gate) co_return Refused(TurnUsageRecordError{gate.error().display()});
  HistoryWriteGuard guard = co_await tx.write_lock.lock();
  if (auto gate = tx.ensure_gate(); !gate) co_return Refused(TurnUsageRecordError{gate.error().display()});
  if (!tx.state) co_return Refused(TurnUsageRecordError{"turn usage recording requires a main-session app state"});
  if (!std::holds_alternative<HistoryTarget::Session>(tx.target.value))
    co_return Refused(TurnUsageRecordError{"turn usage recording requires a main-session target"});

  (void)tx.state->push_turn_usage_record(std::move(record));
  if (carry) {
    carried_turn_usage().mark(tx.state);
    co_return std::expected<void, TurnUsageRecordError>{};
  }
  // A record carried earlier reaches the file with this write.
  carried_turn_usage().take(tx.state.get());
  co_await write_turn_usage_side_file(tx);
  co_return std::expected<void, TurnUsageRecordError>{};
}

rt::Task<void> write_carried_impl(HistoryTx tx) {
  if (!tx.state || !std::holds_alternative<HistoryTarget::Session>(tx.target.value)) co_return;
  HistoryWriteGuard guard = co_await tx.write_lock.lock();
  if (!carried_turn_usage().take(tx.state.get())) co_return;
  // A latched session writes nothing more, as record_turn_usage would have refused by now.
  if (!tx.ensure_gate()) co_return;
  co_await write_turn_usage_side_file(tx);
}

}  // namespace

std::string HistoryTxError::display() const {
  if (const auto* failed = std::get_if<WriteFailed>(&value))
    return fmt::format("history write failed: {}", failed->error.display());
  return "history write lock unexpectedly busy";
}

HistoryTx HistoryTx::for_state(std::shared_ptr<HistoryState> state) {
  HistoryTx tx(HistoryTarget{HistoryTarget::Session{state->sessions_dir(), state->session_id()}}, state->history_slots());
  tx.screen = state->append_screen();
  tx.state = std::move(state);
  return tx;
}

HistoryTx::HistoryTx(HistoryTarget t, const SessionHistorySlots& slots)
    : target(std::move(t)),
      write_lock(slots.write_lock),
      messages(slots.messages),
      usage(slots.usage),
      estimate_cache(slots.estimate_cache),
      mutation_counter(slots.mutation_counter) {}

Result<void> HistoryTx::ensure_gate() const {
  if (!state) return {};
  if (auto consistent = state->ensure_session_state_consistent(); !consistent)
    return std::unexpected(HistoryError::blocking(consistent.error().display()));
  return {};
}

fs::path HistoryTx::protection_path() const {
  if (const auto* session = std::get_if<HistoryTarget::Session>(&target.value))
    return log_path(resolve_session_dir(session->sessions_dir, session->session_id));
  return std::get<HistoryTarget::Path>(target.value).path;
}

void HistoryTx::note_history_mutated() const {
  if (mutation_counter) mutation_counter->fetch_add(1, std::memory_order_seq_cst);
}

rt::Task<Result<void>> HistoryTx::append(std::vector<core::Message> list,
                                         std::optional<usage::UsageSnapshot> usage_after) const {
  return append_impl(*this, std::move(list), std::move(usage_after));
}

rt::Task<Result<std::optional<std::uint64_t>>> HistoryTx::append_gated(
    std::vector<core::Message> list, std::optional<usage::UsageSnapshot> usage_after) const {
  return append_gated_impl(*this, std::move(list), std::move(usage_after));
}

rt::Task<Result<void>> HistoryTx::append_durable_locked(std::vector<core::Message> list,
                                                        std::optional<usage::UsageSnapshot> usage_after,
                                                        HistoryWriteGuard guard) const {
  return append_durable_locked_impl(*this, std::move(list), std::move(usage_after), std::move(guard));
}

rt::Task<Result<void>> HistoryTx::append_durable_held(std::vector<core::Message> list) const {
  return append_durable_locked_impl(*this, std::move(list), std::nullopt, std::nullopt);
}

rt::Task<std::expected<void, HistoryTxError>> HistoryTx::try_append_message(core::Message message) const {
  return try_append_impl(*this, std::move(message));
}

rt::Task<Result<void>> HistoryTx::rewrite(std::vector<core::Message> list) const {
  return rewrite_impl(*this, std::move(list));
}

rt::Task<Result<std::uint64_t>> HistoryTx::repair_dangling_tool_uses() const { return repair_impl(*this); }

rt::Task<std::expected<void, TurnUsageRecordError>> HistoryTx::record_turn_usage(usage::TurnUsageRecordV1 record) const {
  return record_turn_usage_impl(*this, std::move(record), false);
}

rt::Task<std::expected<void, TurnUsageRecordError>> record_turn_usage_carried(const HistoryTx& tx,
                                                                             usage::TurnUsageRecordV1 record) {
  return record_turn_usage_impl(tx, std::move(record), true);
}

rt::Task<void> write_carried_turn_usage(const HistoryTx& tx) { return write_carried_impl(tx); }

}  // namespace ow::daemon::history
