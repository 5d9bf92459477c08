#include "daemon/sync/authority_types.hpp"

namespace ow::daemon::sync {

core::ClientProtocolError SyncAuthorityError::protocol_error() const {
  if (kind == core::ClientProtocolError::Kind::Internal) return core::ClientProtocolError::internal(text);
  return core::ClientProtocolError(kind);
}

std::string_view SyncAuthorityError::code() const { return protocol_error().code(); }

SyncAuthorityError SyncAuthorityError::from(const core::ClientProtocolError& error) {
  return {error.display(), error.kind()};
}

SyncAuthorityError SyncAuthorityError::stopped() { return {std::string(kSyncAuthorityStopped)}; }

SyncAuthorityError SyncAuthorityError::dropped_reply() { return {std::string(kSyncAuthorityDroppedReply)}; }

}  // namespace ow::daemon::sync
