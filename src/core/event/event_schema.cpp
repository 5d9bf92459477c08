#include "core/event/event_schema.hpp"

#include <boost/json.hpp>

#include "base/record/meta.hpp"
#include "base/record/schema.hpp"
#include "core/event/event_envelope.hpp"

namespace ow::core {

boost::json::value daemon_event_json_schema() {
  return rl::json_schema_document(rl::ops_of<DaemonEvent>(), "DaemonEvent");
}

boost::json::value daemon_event_openapi_components() {
  const rl::TypeOps* roots[] = {&rl::ops_of<EventEnvelope>()};
  return rl::openapi_components(roots);
}

}  // namespace ow::core
