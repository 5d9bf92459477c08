#include "daemon/routes/sync_summary.hpp"

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/operation_parts.hpp"
#include "daemon/routes/sync_responses.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::routes {

std::optional<std::string> redact_summary_title(const std::optional<std::string>& title,
                                                const core::CredentialInventory& secrets) {
  if (!title) return std::nullopt;
  return core::scrub_text(*title, secrets);
}

core::SyncSummaryV1 sync_summary_of(const sync::SnapshotWithSummary& state, const core::CredentialInventory& secrets) {
  const core::SessionSyncSnapshotV1& snapshot = state.snapshot;
  core::SyncSummaryV1 summary;
  summary.daemon_epoch = snapshot.daemon_epoch;
  summary.cursor = snapshot.cursor;
  summary.title = redact_summary_title(snapshot.title, secrets);
  summary.busy = snapshot.turn.has_value();
  summary.attention = !snapshot.interrogatives.empty();
  if (state.activity) {
    summary.activity_revision = state.activity->revision;
    summary.activity_at = state.activity->emitted_at;
  }
  summary.history_checkpoint = snapshot.history.checkpoint_id;
  summary.history_total_items = snapshot.history.total_items;
  return summary;
}

httpd::Task<httpd::Response> sync_summary(std::shared_ptr<state::AppState> state, httpd::Request&) {
  auto current = co_await state->events.sync_authority->snapshot_with_summary();
  if (!current) co_return protocol_error_response(current.error());
  const std::shared_ptr<const core::CredentialInventory> secrets = state->safety.credential_inventory.load();
  co_return httpd::Response::json(200, rl::to_json(sync_summary_of(*current, *secrets)));
}

void describe_sync_summary(OperationDescription& operation) {
  boost::json::object responses;
  responses["200"] = json_response(operation, "Compact authority-owned daemon summary for fleet observers.",
                                   rl::ops_of<core::SyncSummaryV1>());
  responses["401"] = json_response(operation, "Authentication required.", rl::ops_of<core::UnauthorizedResponse>());
  responses["500"] = json_response(operation, "Authority unavailable.", rl::ops_of<core::ErrorBody>());
  operation.members["responses"] = std::move(responses);
}

}  // namespace ow::daemon::routes
