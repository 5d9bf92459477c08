#include "daemon/routes/health.hpp"

#include <unistd.h>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::routes {

base::Timestamp ns_to_datetime(std::int64_t nanos) { return base::Timestamp::from_unix_nanos(nanos); }

core::HealthResponse health_response(const state::AppState& state) {
  std::optional<core::SessionRecord> record = state.lifecycle.registry_record.get();
  if (!record) {
    // Serving starts only after the record is stored; this keeps the answer well formed anyway.
    record.emplace();
    record->session_id = state.session_id();
    record->pid = static_cast<std::uint32_t>(::getpid());
    record->project_path = state.identity.session_context.project_dir;
    record->started_at = state.identity.session_context.start_time;
  }
  const base::Timestamp beat = ns_to_datetime(state.lifecycle.last_heartbeat_ns->load(std::memory_order_relaxed));
  return core::HealthResponse::from_session_with_title(*record, beat, state.effective_session_title());
}

httpd::Task<httpd::Response> health(std::shared_ptr<state::AppState> state, httpd::Request&) {
  co_return httpd::Response::json(200, rl::to_json(health_response(*state)));
}

void describe_health(OperationDescription& operation) {
  add_json_response(operation, "200", "Daemon is alive; echoes session record + last heartbeat timestamp.",
                    rl::ops_of<core::HealthResponse>());
  add_json_response(operation, "401", kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
}

}  // namespace ow::daemon::routes
