#include "base/try.hpp"
#include "daemon/sync/operations.hpp"

#include <boost/json.hpp>

#include "base/record/api.hpp"

namespace ow::daemon::sync {
namespace {

using K = core::ClientProtocolError::Kind;
using Status = core::KnownClientOperationStatus;
using Result = core::ClientOperationResultV1;

std::string operation_key(const core::OperationWindowId& window, const core::ClientOperationId& operation) {
  std::string key = window.as_str();
  key += ':';
  key += operation.to_string();
  return key;
}

std::uint64_t entry_size(const OperationEntry& entry) {
  auto json = rl::try_to_json(entry.result);
  if (!json) return UINT64_MAX;
  std::uint64_t size = saturating_add(json->size(), entry.fingerprint.size());
  for (std::size_t i = 0; i < entry.waiters.size(); ++i) size = saturating_add(size, kParkedWaiterBytes);
  return size;
}

void answer_all(OperationEntry& entry, const AuthorityReply<Result>& answer) {
  for (auto& waiter : entry.waiters) (void)waiter.send(answer);
  entry.waiters.clear();
}

void fail_expired(OperationEntry& entry) {
  entry.result.status = Status::failed;
  entry.result.error = core::ClientProtocolError(K::OperationExpired).to_body();
  entry.result.outcome.reset();
  answer_all(entry, AuthorityReply<Result>(entry.result));
}

std::optional<core::OperationWindowId> window_id_of(const core::ClientTokenClaimsV1& claims) {
  const auto* payload = claims.payload ? claims.payload->if_object() : nullptr;
  const auto* id = payload ? payload->if_contains("window_id") : nullptr;
  if (!id || !id->is_string()) return std::nullopt;
  auto parsed = core::OperationWindowId::parse(std::string_view(id->as_string()));
  if (!parsed) return std::nullopt;
  return *parsed;
}

// Against the current window: reservations and aborts.
std::expected<core::OperationWindowId, core::ClientProtocolError> validate_current(
    const AuthorityState& state, const core::ClientOperationContextV1& context, base::Timestamp now) {
  if (context.daemon_epoch != state.epoch) return std::unexpected(K::EpochMismatch);
  auto claims = state.token_key.validate(context.window, core::KnownClientTokenScope::operation_window, std::nullopt,
                                         state.epoch, now);
  if (!claims) {
    if (claims.error().kind() == K::CheckpointExpired) return std::unexpected(K::OperationExpired);
    return std::unexpected(claims.error());
  }
  const auto id = window_id_of(*claims);
  if (!id) return std::unexpected(K::InvalidCursor);
  if (!state.operation_window || state.operation_window->window_id != *id) return std::unexpected(K::OperationExpired);
  return *id;
}

// Against the tracked operation, so that an operation can finish after its window expired.
std::expected<std::string, core::ClientProtocolError> validate_tracked(const AuthorityState& state,
                                                                       const core::ClientOperationContextV1& context) {
  if (context.daemon_epoch != state.epoch) return std::unexpected(K::EpochMismatch);
  auto claims = OW_TRY(state.token_key.decode(context.window));
  const bool scope_ok = claims.scope == core::KnownClientTokenScope::operation_window;
  const bool epoch_ok = claims.epoch_id && *claims.epoch_id == context.daemon_epoch;
  const auto id = window_id_of(claims);
  if (!scope_ok || !epoch_ok || claims.session_id || !id) return std::unexpected(K::InvalidCursor);
  std::string key = operation_key(*id, context.operation);
  if (!state.operations.contains(key)) return std::unexpected(K::OperationExpired);
  return key;
}

}  // namespace

void sweep_operations(AuthorityState& state, base::Timestamp now) {
  for (auto it = state.operations.begin(); it != state.operations.end();) {
    OperationEntry& entry = it->second;
    if (entry.expires_at > now) {
      ++it;
      continue;
    }
    state.operation_bytes = saturating_sub(state.operation_bytes, entry_size(entry));
    if (!operation_pending(entry.result)) {
      it = state.operations.erase(it);
      continue;
    }
    fail_expired(entry);
    state.operation_bytes = saturating_add(state.operation_bytes, entry_size(entry));
    ++it;
  }
  // Every wait parked until now has been answered.
  state.parked_wait_expiries.erase(state.parked_wait_expiries.begin(), state.parked_wait_expiries.upper_bound(now));
}

std::optional<base::Timestamp> next_parked_wait_expiry(const AuthorityState& state) {
  if (state.parked_wait_expiries.empty()) return std::nullopt;
  return *state.parked_wait_expiries.begin();
}

std::optional<OperationWindow> ensure_operation_window(AuthorityState& state, base::Timestamp now) {
  sweep_operations(state, now);
  if (state.operation_window && state.operation_window->expires_at > now) return state.operation_window;
  const auto id = core::OperationWindowId::random();
  const base::Timestamp expires_at{now.seconds + kTokenLifetimeSeconds, now.nanos};
  core::ClientTokenClaimsV1 claims;
  claims.version = 1;
  claims.scope = core::KnownClientTokenScope::operation_window;
  claims.epoch_id = state.epoch;
  claims.expires_at_unix = expires_at.seconds;
  boost::json::object payload;
  payload["window_id"] = id.as_str();
  claims.payload = rl::Json(std::move(payload));
  auto token = state.token_key.mint(claims);
  if (!token) return std::nullopt;
  state.operation_window = OperationWindow{*std::move(token), id, expires_at};
  return state.operation_window;
}

std::expected<OperationReservation, core::ClientProtocolError> reserve_operation(
    AuthorityState& state, const core::ClientOperationContextV1& context, const std::string& fingerprint,
    base::Timestamp now) {
  sweep_operations(state, now);
  auto window = OW_TRY(validate_current(state, context, now));
  const std::string key = operation_key(window, context.operation);
  if (auto it = state.operations.find(key); it != state.operations.end()) {
    if (it->second.fingerprint != fingerprint) return std::unexpected(K::OperationPayloadConflict);
    return OperationReservation{OperationReservation::Kind::existing, it->second.result};
  }
  OperationEntry entry;
  entry.fingerprint = fingerprint;
  entry.result.daemon_epoch = state.epoch;
  entry.result.window_id = window;
  entry.result.operation = context.operation;
  entry.result.status = Status::in_progress;
  entry.result.committed_cursor = core::RevisionString::from_counter(state.revision);
  entry.expires_at = state.operation_window ? state.operation_window->expires_at : now;
  const std::uint64_t size = entry_size(entry);
  if (state.operations.size() >= kMaxTrackedOperations ||
      saturating_add(state.operation_bytes, size) > kOperationMaxBytes) {
    return std::unexpected(K::OperationCapacityExceeded);
  }
  state.operation_bytes = saturating_add(state.operation_bytes, size);
  OperationReservation reserved{OperationReservation::Kind::reserved, entry.result};
  state.operations.emplace(key, std::move(entry));
  return reserved;
}

std::expected<Result, core::ClientProtocolError> complete_operation(AuthorityState& state,
                                                                   const core::ClientOperationContextV1& context,
                                                                   const std::string& fingerprint, Result result) {
  auto key = OW_TRY(validate_tracked(state, context));
  OperationEntry& entry = state.operations.at(key);
  if (entry.fingerprint != fingerprint) return std::unexpected(K::OperationPayloadConflict);
  if (!operation_pending(entry.result)) return entry.result;
  state.operation_bytes = saturating_sub(state.operation_bytes, entry_size(entry));
  const core::OperationWindowId window = entry.result.window_id;
  result.daemon_epoch = state.epoch;
  result.window_id = window;
  result.operation = context.operation;
  entry.result = std::move(result);
  answer_all(entry, AuthorityReply<Result>(entry.result));
  state.operation_bytes = saturating_add(state.operation_bytes, entry_size(entry));
  return entry.result;
}

void wait_operation(AuthorityState& state, const core::ClientOperationContextV1& context,
                    const std::string& fingerprint, ReplySender<Result> reply, base::Timestamp now) {
  using Answer = AuthorityReply<Result>;
  auto key = validate_tracked(state, context);
  if (!key) {
    (void)reply.send(Answer(std::unexpect, SyncAuthorityError::from(key.error())));
    return;
  }
  OperationEntry& entry = state.operations.at(*key);
  if (entry.fingerprint != fingerprint) {
    (void)reply.send(Answer(std::unexpect, SyncAuthorityError::from(K::OperationPayloadConflict)));
    return;
  }
  if (!operation_pending(entry.result)) {
    (void)reply.send(Answer(entry.result));
    return;
  }
  if (entry.expires_at <= now) {
    state.operation_bytes = saturating_sub(state.operation_bytes, entry_size(entry));
    fail_expired(entry);
    (void)reply.send(Answer(entry.result));
    state.operation_bytes = saturating_add(state.operation_bytes, entry_size(entry));
    return;
  }
  if (saturating_add(state.operation_bytes, kParkedWaiterBytes) > kOperationMaxBytes) {
    (void)reply.send(Answer(std::unexpect, SyncAuthorityError::from(K::OperationCapacityExceeded)));
    return;
  }
  state.operation_bytes = saturating_add(state.operation_bytes, kParkedWaiterBytes);
  entry.waiters.push_back(std::move(reply));
  state.parked_wait_expiries.insert(entry.expires_at);
}

std::expected<void, core::ClientProtocolError> abort_operation(AuthorityState& state,
                                                               const core::ClientOperationContextV1& context,
                                                               const std::string& fingerprint, base::Timestamp now) {
  auto window = OW_TRY(validate_current(state, context, now));
  const auto it = state.operations.find(operation_key(window, context.operation));
  if (it == state.operations.end()) return std::unexpected(K::OperationExpired);
  if (it->second.fingerprint != fingerprint) return std::unexpected(K::OperationPayloadConflict);
  if (!operation_pending(it->second.result)) return {};
  state.operation_bytes = saturating_sub(state.operation_bytes, entry_size(it->second));
  const SyncAuthorityError abandoned{std::string(kOperationAbandoned)};
  answer_all(it->second, AuthorityReply<Result>(std::unexpect, abandoned));
  state.operations.erase(it);
  return {};
}

}  // namespace ow::daemon::sync
