// Field tables of the error and daemon status bodies.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/wire/status_bodies.hpp"

namespace ow::core {

OW_RL_DEFINE(ErrorBody,
  record<ErrorBody>("ErrorBody",
    doc("Body of any error response.\n\n"
        "Used at the lowest layer for `503 too_many_connections`. Future error paths\n"
        "add new `code` values; clients must treat unknown codes as opaque strings.\n"
        "`retry_after_seconds` is filled only for `409 suppression_window`, so clients\n"
        "can schedule a retry without polling."),
    field<&ErrorBody::code>("code"),
    field<&ErrorBody::message>("message"),
    field<&ErrorBody::retry_after_seconds>("retry_after_seconds")))

OW_RL_DEFINE(UnauthorizedResponse,
  record<UnauthorizedResponse>("UnauthorizedResponse",
    doc("Returned when a request lacks a valid `Authorization: Bearer <token>` header\n"
        "matching the daemon's startup credential. Clients treat it as a terminal\n"
        "signal that the presented credentials were rejected, not as a transient error."),
    field<&UnauthorizedResponse::code>("code", doc("Error code discriminator; always `\"unauthorized\"`.")),
    field<&UnauthorizedResponse::message>("message",
      doc("Why authentication failed. Never contains the presented token, the header\n"
          "value or any decoded bytes of them."))))

OW_RL_DEFINE(HealthResponse,
  record<HealthResponse>("HealthResponse",
    doc("Body of `GET /health`, the liveness probe.\n\n"
        "Copies a fixed set of fields of the session registry record one by one,\n"
        "never the record as a whole, so fields later added to the registry record\n"
        "do not reach the public HTTP surface."),
    field<&HealthResponse::session_id>("session_id"),
    field<&HealthResponse::pid>("pid"),
    field<&HealthResponse::process_start_token>("process_start_token", null_when_absent),
    field<&HealthResponse::port>("port"),
    field<&HealthResponse::project_path>("project_path"),
    field<&HealthResponse::parent_session_id>("parent_session_id"),
    field<&HealthResponse::started_at>("started_at"),
    field<&HealthResponse::last_heartbeat_at>("last_heartbeat_at"),
    field<&HealthResponse::session_title>("session_title", default_on_read)))

OW_RL_DEFINE(VersionResponse,
  record<VersionResponse>("VersionResponse",
    doc("Body of `GET /version`: the daemon's build version."),
    field<&VersionResponse::version>("version")))

OW_RL_DEFINE(TerminateStatus,
  string_enum<TerminateStatus>("TerminateStatus",
    doc("Status of an accepted termination. A typed enumeration rather than a free\n"
        "string so that future values (`draining`, `terminated`) become decisions\n"
        "every consumer must handle."),
    value(TerminateStatus::terminating, "terminating")))

OW_RL_DEFINE(TerminateResponse,
  record<TerminateResponse>("TerminateResponse",
    doc("Body of `POST /terminate`."),
    field<&TerminateResponse::status>("status")))

}  // namespace ow::core
