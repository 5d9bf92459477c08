// Records that make client commands idempotent: the operation window the daemon issues, the
// context a client attaches to a command, and the result (and replay body) of the operation.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>

#include "base/record/decl.hpp"
#include "base/timestamp.hpp"
#include "core/sync/client_token.hpp"
#include "core/sync/protocol_error.hpp"
#include "core/sync/sync_ids.hpp"

namespace ow::core {

enum class KnownClientOperationStatus : std::uint8_t { admitted, in_progress, completed, failed };
OW_RL_DECLARE(KnownClientOperationStatus);

// Open: statuses from newer daemons are kept verbatim.
using ClientOperationStatus = rl::Open<KnownClientOperationStatus>;
OW_RL_DECLARE(ClientOperationStatus);

struct ClientOperationContextV1 {
  SyncEpochId daemon_epoch;
  OpaqueClientToken window;
  ClientOperationId operation;
  friend bool operator==(const ClientOperationContextV1&, const ClientOperationContextV1&) = default;
};
OW_RL_DECLARE(ClientOperationContextV1);

struct PublicOperationWindowV1 {
  OperationWindowId window_id;
  OpaqueClientToken token;
  base::Timestamp expires_at;
  friend bool operator==(const PublicOperationWindowV1&, const PublicOperationWindowV1&) = default;
};
OW_RL_DECLARE(PublicOperationWindowV1);

struct ClientOperationResultV1 {
  SyncEpochId daemon_epoch;
  OperationWindowId window_id;
  ClientOperationId operation;
  ClientOperationStatus status;
  std::optional<RevisionString> committed_cursor;
  std::optional<rl::Json> outcome;  // never written as null; kept for replay
  std::optional<ClientProtocolErrorBody> error;
  friend bool operator==(const ClientOperationResultV1&, const ClientOperationResultV1&) = default;
};
OW_RL_DECLARE(ClientOperationResultV1);

}  // namespace ow::core
