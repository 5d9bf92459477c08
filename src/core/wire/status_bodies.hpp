// The error body every route answers with, the 401 body of the authentication layer, and
// the bodies of GET /health, GET /version and POST /terminate.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/record/decl.hpp"
#include "core/ids/session_record.hpp"

namespace ow::core {

struct ErrorBody {
  std::string code;   // snake_case; clients treat unknown codes as opaque
  std::string message;
  std::optional<std::uint64_t> retry_after_seconds;   // only on 409 suppression_window
  friend bool operator==(const ErrorBody&, const ErrorBody&) = default;
};
OW_RL_DECLARE(ErrorBody);

// Whole seconds left of a compaction suppression window, fraction dropped but at least 1;
// nothing once the window has ended.
std::optional<std::uint64_t> suppression_retry_after_seconds(std::chrono::nanoseconds remaining);

struct UnauthorizedResponse {
  std::string code = "unauthorized";
  std::string message;   // never carries the presented token or any part of it
  static UnauthorizedResponse make(std::string_view message) { return {"unauthorized", std::string(message)}; }
  friend bool operator==(const UnauthorizedResponse&, const UnauthorizedResponse&) = default;
};
OW_RL_DECLARE(UnauthorizedResponse);

// Fields are copied one by one from the registry record, so that fields added to the record
// later never reach the public HTTP surface.
struct HealthResponse {
  SessionId session_id;
  std::uint32_t pid = 0;
  std::optional<std::uint64_t> process_start_token;   // written as null when absent
  std::uint16_t port = 0;
  std::filesystem::path project_path;
  SessionRef parent_session_id;
  rl::Timestamp started_at;
  rl::Timestamp last_heartbeat_at;
  std::string session_title;   // "" when missing on read

  static HealthResponse from_session(const SessionRecord& record, rl::Timestamp last_heartbeat_at);
  static HealthResponse from_session_with_title(const SessionRecord& record, rl::Timestamp last_heartbeat_at,
                                                std::string title);
  friend bool operator==(const HealthResponse&, const HealthResponse&) = default;
};
OW_RL_DECLARE(HealthResponse);

struct VersionResponse {
  std::string version;
  friend bool operator==(const VersionResponse&, const VersionResponse&) = default;
};
OW_RL_DECLARE(VersionResponse);

enum class TerminateStatus { terminating };
OW_RL_DECLARE(TerminateStatus);

struct TerminateResponse {
  TerminateStatus status = TerminateStatus::terminating;
  friend bool operator==(const TerminateResponse&, const TerminateResponse&) = default;
};
OW_RL_DECLARE(TerminateResponse);

}  // namespace ow::core
