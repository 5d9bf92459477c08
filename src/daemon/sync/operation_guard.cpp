#include "daemon/sync/operation_guard.hpp"

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::sync {
namespace {

constexpr std::string_view kOperationGuardTarget = "ostrawind_daemon::sync::operations";
constexpr std::string_view kDisarmed = "correlated operation guard holds no reservation";

void log_abort_failure(std::string_view error) { OW_LOG_WARN(kOperationGuardTarget, kGuardAbortFailed, {"error", error}); }

rt::Task<void> abort_when_there_is_room(std::shared_ptr<SyncAuthority> authority,
                                        core::ClientOperationContextV1 context, std::string fingerprint) {
  auto aborted = co_await authority->abort_operation(std::move(context), std::move(fingerprint));
  if (!aborted) log_abort_failure(aborted.error().display());
}

}  // namespace

OperationGuard::OperationGuard(std::shared_ptr<SyncAuthority> authority, core::ClientOperationContextV1 context,
                               std::string fingerprint)
    : authority_(std::move(authority)), context_(std::move(context)), fingerprint_(std::move(fingerprint)) {}

OperationGuard::OperationGuard(OperationGuard&& other) noexcept
    : authority_(std::move(other.authority_)),
      context_(std::move(other.context_)),
      fingerprint_(std::move(other.fingerprint_)) {}

OperationGuard& OperationGuard::operator=(OperationGuard&& other) noexcept {
  if (this != &other) {
    if (armed()) abort_unawaited();
    authority_ = std::move(other.authority_);
    context_ = std::move(other.context_);
    fingerprint_ = std::move(other.fingerprint_);
  }
  return *this;
}

OperationGuard::~OperationGuard() {
  if (armed()) abort_unawaited();
}

void OperationGuard::abort_unawaited() noexcept {
  std::shared_ptr<SyncAuthority> authority = std::move(authority_);
  authority_.reset();
  try {
    switch (authority->try_send_abort_operation(context_, fingerprint_)) {
      case SyncAuthority::AbortHandOff::sent:
        return;
      case SyncAuthority::AbortHandOff::stopped:
        log_abort_failure(kSyncAuthorityStopped);
        return;
      case SyncAuthority::AbortHandOff::full:
        break;
    }
    // The frame may be going with its runtime; without one there is nowhere to wait for room.
    if (rt::Runtime::current() == nullptr) {
      log_abort_failure("no runtime to wait for room on the sync authority's command channel");
      return;
    }
    (void)rt::spawn(abort_when_there_is_room(std::move(authority), std::move(context_), std::move(fingerprint_)),
                    "operation-guard-abort");
  } catch (const std::exception& e) {
    log_abort_failure(e.what());
  }
}

rt::Task<std::expected<core::ClientOperationResultV1, SyncAuthorityError>> OperationGuard::complete(
    core::ClientOperationResultV1 result) {
  if (!armed()) co_return std::unexpected(SyncAuthorityError{std::string(kDisarmed)});
  std::shared_ptr<SyncAuthority> authority = authority_;
  // Until the answer comes the guard stays armed: an abort queued after a delivered completion
  // finds a finished operation and changes nothing.
  auto stored = co_await authority->complete_operation(context_, fingerprint_, std::move(result));
  authority_.reset();
  co_return stored;
}

rt::Task<std::expected<void, SyncAuthorityError>> OperationGuard::abort() {
  if (!armed()) co_return std::unexpected(SyncAuthorityError{std::string(kDisarmed)});
  std::shared_ptr<SyncAuthority> authority = authority_;
  auto aborted = co_await authority->abort_operation(context_, fingerprint_);
  authority_.reset();
  co_return aborted;
}

rt::Task<std::expected<GuardedReservation, SyncAuthorityError>> reserve_guarded_operation(
    std::shared_ptr<SyncAuthority> authority, core::ClientOperationContextV1 context, std::string fingerprint) {
  OW_CO_TRY(auto reserved, co_await authority->reserve_operation(context, fingerprint));
  GuardedReservation out{std::move(reserved), OperationGuard()};
  if (out.reservation.kind == OperationReservation::Kind::reserved) {
    out.guard = OperationGuard(std::move(authority), std::move(context), std::move(fingerprint));
  }
  co_return out;
}

}  // namespace ow::daemon::sync
