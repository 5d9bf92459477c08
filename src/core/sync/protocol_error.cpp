#include "core/sync/protocol_error.hpp"

#include <cassert>

namespace ow::core {
namespace {

struct Entry {
  std::string_view code;
  std::string_view message;
  std::uint16_t status;
};

// Indexed by ClientProtocolError::Kind.
constexpr Entry kTable[] = {
    {"invalid_cursor", "invalid token or cursor", 400},
    {"cursor_wrong_session", "cursor belongs to a different session", 400},
    {"cursor_too_old", "cursor older than retained records", 410},
    {"epoch_mismatch", "daemon epoch mismatch", 409},
    {"checkpoint_expired", "checkpoint expired", 410},
    {"snapshot_capacity_exceeded", "snapshot capacity exceeded", 503},
    {"operation_expired", "operation window expired", 410},
    {"operation_payload_conflict", "operation payload conflict", 409},
    {"operation_capacity_exceeded", "operation capacity exceeded", 429},
    {"history_unavailable", "history unavailable", 404},
    {"history_corrupt", "history corrupt", 422},
    {"history_requires_stopped", "history requires a stopped session", 409},
    {"history_not_finalized", "history not finalized", 409},
    {"history_source_changed", "history source changed", 409},
    {"attachment_not_found", "attachment not found", 404},
    {"attachment_too_large", "attachment too large", 413},
    {"reset_required", "reset required", 410},
    {"fleet_capacity_exceeded", "fleet capacity exceeded", 503},
    {"internal", "", 500},
};
static_assert(std::size(kTable) == static_cast<std::size_t>(ClientProtocolError::Kind::Internal) + 1);

const Entry& entry(ClientProtocolError::Kind kind) { return kTable[static_cast<std::size_t>(kind)]; }

}  // namespace

ClientProtocolError::ClientProtocolError(Kind kind) : kind_(kind) {}

ClientProtocolError ClientProtocolError::internal(std::string message) {
  ClientProtocolError e(Kind::Internal);
  e.internal_message_ = std::move(message);
  return e;
}

std::string_view ClientProtocolError::code() const { return entry(kind_).code; }

std::string ClientProtocolError::display() const {
  if (kind_ == Kind::Internal) return internal_message_;
  return std::string(entry(kind_).message);
}

std::uint16_t ClientProtocolError::http_status() const { return entry(kind_).status; }

ClientProtocolErrorBody ClientProtocolError::to_body() const {
  return ClientProtocolErrorBody{std::string(code()), display(), std::nullopt};
}

}  // namespace ow::core
