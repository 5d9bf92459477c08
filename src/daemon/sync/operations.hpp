// Correlated client operations: the operation window (a signed token that scopes operation
// identifiers for ten minutes) and the tracked operations, so that a retried request gets the
// first attempt's result instead of running twice. Bounded in count and in accounted bytes.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "daemon/sync/authority_state.hpp"

namespace ow::daemon::sync {

// Removes expired operations; a pending one is failed first (its waiters get the failure) and
// removed at a later sweep.
void sweep_operations(AuthorityState& state, base::Timestamp now);

// When the actor must sweep next so that no parked wait outlives its operation's expiry;
// nothing while no wait is parked.
std::optional<base::Timestamp> next_parked_wait_expiry(const AuthorityState& state);

// The current window, minted anew when none is current; nothing when the token cannot be minted.
std::optional<OperationWindow> ensure_operation_window(AuthorityState& state, base::Timestamp now);

std::expected<OperationReservation, core::ClientProtocolError> reserve_operation(
    AuthorityState& state, const core::ClientOperationContextV1& context, const std::string& fingerprint,
    base::Timestamp now);
std::expected<core::ClientOperationResultV1, core::ClientProtocolError> complete_operation(
    AuthorityState& state, const core::ClientOperationContextV1& context, const std::string& fingerprint,
    core::ClientOperationResultV1 result);
// Answers `reply` at once or parks it until the operation ends.
void wait_operation(AuthorityState& state, const core::ClientOperationContextV1& context,
                    const std::string& fingerprint, ReplySender<core::ClientOperationResultV1> reply,
                    base::Timestamp now);
std::expected<void, core::ClientProtocolError> abort_operation(AuthorityState& state,
                                                               const core::ClientOperationContextV1& context,
                                                               const std::string& fingerprint, base::Timestamp now);

inline constexpr std::string_view kOperationAbandoned = "correlated operation was abandoned before completion";

}  // namespace ow::daemon::sync
