// The reservation guard: a correlated operation reserved through it always ends. A route that
// reserves, works and completes holds the guard meanwhile; when the guard goes before
// `complete` answered (the route returned early or failed, or its task was dropped while
// suspended), its destructor aborts the operation without awaiting anything, so duplicates
// parked in `wait_operation` are released at once and a retry reserves afresh.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "daemon/sync/sync_authority.hpp"

namespace ow::daemon::sync {

inline constexpr std::string_view kGuardAbortFailed = "failed to abort abandoned correlated operation";

class OperationGuard {
 public:
  // Disarmed: it aborts nothing.
  OperationGuard() = default;
  // Armed for the reserved operation.
  OperationGuard(std::shared_ptr<SyncAuthority> authority, core::ClientOperationContextV1 context,
                 std::string fingerprint);
  OperationGuard(OperationGuard&& other) noexcept;
  OperationGuard& operator=(OperationGuard&& other) noexcept;
  OperationGuard(const OperationGuard&) = delete;
  OperationGuard& operator=(const OperationGuard&) = delete;
  // Armed, it queues the abort when the command channel has room and otherwise hands it to a
  // detached task that waits for room; a failure is logged once. Never waits, never throws.
  ~OperationGuard();

  bool armed() const { return authority_ != nullptr; }

  // Stores the operation's result; the guard is disarmed once the authority answered. The guard
  // must stay in place until the call returns.
  rt::Task<std::expected<core::ClientOperationResultV1, SyncAuthorityError>> complete(
      core::ClientOperationResultV1 result);
  // Aborts now and awaits the answer (the work ended without a result to store).
  rt::Task<std::expected<void, SyncAuthorityError>> abort();

 private:
  void abort_unawaited() noexcept;

  std::shared_ptr<SyncAuthority> authority_;
  core::ClientOperationContextV1 context_;
  std::string fingerprint_;
};

// A reservation with its guard, which is armed only when this request reserved the operation
// (an existing one belongs to the request that reserved it first).
struct GuardedReservation {
  OperationReservation reservation;
  OperationGuard guard;
};

// `reserve_operation` through a guard.
rt::Task<std::expected<GuardedReservation, SyncAuthorityError>> reserve_guarded_operation(
    std::shared_ptr<SyncAuthority> authority, core::ClientOperationContextV1 context, std::string fingerprint);

}  // namespace ow::daemon::sync
