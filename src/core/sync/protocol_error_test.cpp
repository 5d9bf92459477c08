#include "core/sync/protocol_error.hpp"

#include <gtest/gtest.h>

namespace ow::core {
namespace {

using K = ClientProtocolError::Kind;

TEST(ClientProtocolError, FixedTable) {
  struct Row {
    K kind;
    const char* code;
    const char* message;
    std::uint16_t status;
  };
  const Row rows[] = {
      {K::InvalidCursor, "invalid_cursor", "invalid token or cursor", 400},
      {K::CursorWrongSession, "cursor_wrong_session", "cursor belongs to a different session", 400},
      {K::CursorTooOld, "cursor_too_old", "cursor older than retained records", 410},
      {K::EpochMismatch, "epoch_mismatch", "daemon epoch mismatch", 409},
      {K::CheckpointExpired, "checkpoint_expired", "checkpoint expired", 410},
      {K::SnapshotCapacityExceeded, "snapshot_capacity_exceeded", "snapshot capacity exceeded", 503},
      {K::OperationExpired, "operation_expired", "operation window expired", 410},
      {K::OperationPayloadConflict, "operation_payload_conflict", "operation payload conflict", 409},
      {K::OperationCapacityExceeded, "operation_capacity_exceeded", "operation capacity exceeded", 429},
      {K::HistoryUnavailable, "history_unavailable", "history unavailable", 404},
      {K::HistoryCorrupt, "history_corrupt", "history corrupt", 422},
      {K::HistoryRequiresStopped, "history_requires_stopped", "history requires a stopped session", 409},
      {K::HistoryNotFinalized, "history_not_finalized", "history not finalized", 409},
      {K::HistorySourceChanged, "history_source_changed", "history source changed", 409},
      {K::AttachmentNotFound, "attachment_not_found", "attachment not found", 404},
      {K::AttachmentTooLarge, "attachment_too_large", "attachment too large", 413},
      {K::ResetRequired, "reset_required", "reset required", 410},
      {K::FleetCapacityExceeded, "fleet_capacity_exceeded", "fleet capacity exceeded", 503},
  };
  for (const auto& row : rows) {
    const ClientProtocolError e(row.kind);
    EXPECT_EQ(e.code(), row.code);
    EXPECT_EQ(e.display(), row.message);
    EXPECT_EQ(e.http_status(), row.status);
    const auto body = e.to_body();
    EXPECT_EQ(body.code, row.code);
    EXPECT_EQ(body.message, row.message);
    EXPECT_FALSE(body.detail.has_value());
  }
}

TEST(ClientProtocolError, InternalCarriesItsText) {
  const auto e = ClientProtocolError::internal("claims encode failed");
  EXPECT_EQ(e.code(), "internal");
  EXPECT_EQ(e.display(), "claims encode failed");
  EXPECT_EQ(e.http_status(), 500);
  EXPECT_EQ(e.to_body(), (ClientProtocolErrorBody{"internal", "claims encode failed", std::nullopt}));
  EXPECT_EQ(ClientProtocolError::internal("").to_body().message, "");
  EXPECT_NE(ClientProtocolError::internal("a"), ClientProtocolError::internal("b"));
}

}  // namespace
}  // namespace ow::core
