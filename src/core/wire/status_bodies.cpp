#include "core/wire/status_bodies.hpp"

namespace ow::core {

std::optional<std::uint64_t> suppression_retry_after_seconds(std::chrono::nanoseconds remaining) {
  if (remaining <= std::chrono::nanoseconds::zero()) return std::nullopt;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(remaining).count();
  return static_cast<std::uint64_t>(whole < 1 ? 1 : whole);
}

HealthResponse HealthResponse::from_session(const SessionRecord& record, rl::Timestamp last_heartbeat_at) {
  HealthResponse h;
  h.session_id = record.session_id;
  h.pid = record.pid;
  h.process_start_token = record.process_start_token;
  h.port = record.port;
  h.project_path = record.project_path;
  h.parent_session_id = record.parent_session_id;
  h.started_at = record.started_at;
  h.last_heartbeat_at = last_heartbeat_at;
  h.session_title = record.session_title;
  return h;
}

HealthResponse HealthResponse::from_session_with_title(const SessionRecord& record, rl::Timestamp last_heartbeat_at,
                                                       std::string title) {
  HealthResponse h = from_session(record, last_heartbeat_at);
  h.session_title = std::move(title);
  return h;
}

}  // namespace ow::core
