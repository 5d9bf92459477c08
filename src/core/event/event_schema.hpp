// The two descriptions of the event stream: the JSON Schema document of DaemonEvent (printed
// by the command line) and the OpenAPI components of SseEnvelope, DaemonEvent and every
// named type they refer to.
#pragma once

#include <boost/json/value.hpp>

namespace ow::core {

// title "DaemonEvent", $schema (draft 2020-12) and $defs beside the enumeration's oneOf.
boost::json::value daemon_event_json_schema();

// {"schemas": {...}}: SseEnvelope, SessionId, DaemonEvent and what they refer to, by name.
boost::json::value daemon_event_openapi_components();

}  // namespace ow::core
