// ClientProtocolError: every failure of the client sync protocol, each with a fixed code,
// message and HTTP status, and the JSON body routes answer it with.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/record/decl.hpp"

namespace ow::core {

// Wire body of a protocol error. Readers accept any `code`, so newer daemons can add codes.
struct ClientProtocolErrorBody {
  std::string code;
  std::string message;
  std::optional<rl::Json> detail;  // never written as null
  friend bool operator==(const ClientProtocolErrorBody&, const ClientProtocolErrorBody&) = default;
};
OW_RL_DECLARE(ClientProtocolErrorBody);

class ClientProtocolError {
 public:
  enum class Kind : std::uint8_t {
    InvalidCursor,
    CursorWrongSession,
    CursorTooOld,
    EpochMismatch,
    CheckpointExpired,
    SnapshotCapacityExceeded,
    OperationExpired,
    OperationPayloadConflict,
    OperationCapacityExceeded,
    HistoryUnavailable,
    HistoryCorrupt,
    HistoryRequiresStopped,
    HistoryNotFinalized,
    HistorySourceChanged,
    AttachmentNotFound,
    AttachmentTooLarge,
    ResetRequired,
    FleetCapacityExceeded,
    Internal,
  };

  // Any kind but Internal, which needs its text.
  ClientProtocolError(Kind kind);  // NOLINT: implicit so `return Kind::InvalidCursor;` reads naturally
  static ClientProtocolError internal(std::string message);

  Kind kind() const { return kind_; }
  std::string_view code() const;
  // The fixed message; for Internal the carried text unchanged.
  std::string display() const;
  std::uint16_t http_status() const;
  ClientProtocolErrorBody to_body() const;

  friend bool operator==(const ClientProtocolError&, const ClientProtocolError&) = default;

 private:
  Kind kind_;
  std::string internal_message_;
};

}  // namespace ow::core
