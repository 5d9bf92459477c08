#include "daemon/routes/lsp_status.hpp"

#include <algorithm>
#include <set>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/utf8.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/lsp_runtime/lsp_runtime.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state/session_lsp_pool.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::routes {

namespace {

constexpr std::string_view kTarget = "ostrawind_daemon::routes::lsp_status";

core::LspPoolState pool_state(lsp::pool::EntryState state) {
  switch (state) {
    case lsp::pool::EntryState::spawning: return core::LspPoolStateKnown::spawning;
    case lsp::pool::EntryState::active: return core::LspPoolStateKnown::active;
    case lsp::pool::EntryState::retiring: return core::LspPoolStateKnown::retiring;
    case lsp::pool::EntryState::failed: return core::LspPoolStateKnown::failed;
  }
  return core::LspPoolStateKnown::spawning;
}

core::LspServerFailureEventV1 failure_event(const lsp::pool::FailureEvent& event) {
  core::LspServerFailureEventV1 out;
  out.occurred_at = rl::Timestamp::from_system(event.occurred_at);
  out.kind = core::from_wire(core::LspFailureKindV1Wire{std::string(lsp::pool::as_str(event.kind))});
  out.operation = core::from_wire(core::LspFailureOperationV1Wire{std::string(lsp::pool::as_str(event.operation))});
  out.phase = core::from_wire(core::LspFailurePhaseV1Wire{std::string(lsp::pool::as_str(event.phase))});
  out.json_rpc_code = event.json_rpc_code;
  return out;
}

// The pool's entries and its ledger, copied under the pool's lock; nothing else is read there.
std::pair<std::vector<std::pair<lsp::pool::ServerKey, LspEntryStatus>>, LspFailureGroups> copy_pool_status(
    const lsp::pool::LspPool* pool) {
  std::vector<std::pair<lsp::pool::ServerKey, LspEntryStatus>> entries;
  if (!pool) return {};
  lsp::pool::StatusView view = pool->status_view();
  entries.reserve(view.entries.size());
  for (auto& e : view.entries) {
    LspEntryStatus status;
    status.server_id = e.fingerprint.id.empty() ? e.key.server_id : e.fingerprint.id;
    status.command = std::move(e.launch_command);
    status.cwd = e.fingerprint.root;
    status.state = e.state;
    if (e.state == lsp::pool::EntryState::failed) {
      status.failure = e.failure.value_or(std::string());
      status.negative_cache_until = e.failed_until;
    }
    entries.emplace_back(std::move(e.key), std::move(status));
  }
  return {std::move(entries), std::move(view.failures)};
}

}  // namespace

core::LspActiveServer pool_status_to_active(const lsp::pool::ServerKey& key, const LspEntryStatus& entry) {
  core::LspActiveServer out;
  out.server_id = entry.server_id.empty() ? key.server_id : entry.server_id;
  out.command = entry.command.empty() ? key.server_id : entry.command;
  out.cwd = base::utf8_lossy((entry.cwd.empty() ? key.root : entry.cwd).native());
  out.state = pool_state(entry.state);
  if (entry.state == lsp::pool::EntryState::failed) {
    out.failure = entry.failure.value_or(std::string());
    if (entry.negative_cache_until) out.negative_cache_until = rl::Timestamp::from_system(*entry.negative_cache_until);
  }
  return out;
}

core::LspStatusResponse assemble_lsp_status_with_history(std::vector<core::LspActiveServer> active,
                                                         const std::vector<lsp::CatalogAvailability>& availability,
                                                         const LspFailureGroups& failures) {
  core::LspStatusResponse response;
  if (active.size() >= 2)
    std::stable_sort(active.begin(), active.end(), [](const core::LspActiveServer& a, const core::LspActiveServer& b) {
      if (a.server_id != b.server_id) return a.server_id < b.server_id;
      return a.cwd < b.cwd;
    });
  std::set<std::string, std::less<>> active_ids;
  for (const auto& a : active) active_ids.insert(a.server_id);
  response.active = std::move(active);

  const std::vector<std::optional<std::string>> superseding = lsp::superseded_by(availability);
  for (std::size_t i = 0; i < availability.size() && i < superseding.size(); ++i) {
    const lsp::CatalogAvailability& entry = availability[i];
    if (active_ids.contains(entry.selection.id) || !entry.root_marker_resolves()) continue;
    core::LspCatalogServer server;
    server.server_id = entry.selection.id;
    server.language_id = entry.selection.language_id;
    server.file_types = entry.selection.file_types;
    server.command = entry.selection.command;
    const std::string& dir = entry.marker_dirs.front();
    if (!dir.empty() && dir != ".") server.marker_dir = dir;
    server.superseded_by = superseding[i];
    (entry.available ? response.installed : response.missing).push_back(std::move(server));
  }

  for (const auto& [identity, events] : failures) {
    core::LspServerFailureGroupV1 group{identity.server_id(), identity.command(), identity.root(), {}};
    group.events.reserve(events.size());
    for (const auto& event : events) group.events.push_back(failure_event(event));
    response.failure_history.push_back(std::move(group));
  }
  std::stable_sort(response.failure_history.begin(), response.failure_history.end(),
                   [](const core::LspServerFailureGroupV1& a, const core::LspServerFailureGroupV1& b) {
                     if (a.server_id != b.server_id) return a.server_id < b.server_id;
                     return a.root < b.root;
                   });
  return response;
}

core::LspStatusResponse build_lsp_status_from_snapshot(
    const std::filesystem::path& project_dir, const lsp::CatalogProbe& probe, const lsp::ServerOverrides& overrides,
    const std::vector<std::pair<lsp::pool::ServerKey, LspEntryStatus>>& entries, const LspFailureGroups& failures) {
  std::vector<core::LspActiveServer> active;
  active.reserve(entries.size());
  for (const auto& [key, entry] : entries) active.push_back(pool_status_to_active(key, entry));
  const std::vector<lsp::CatalogAvailability> availability =
      lsp::probe_catalog_availability(project_dir, probe, overrides);
  return assemble_lsp_status_with_history(std::move(active), availability, failures);
}

httpd::Task<httpd::Response> lsp_status(std::shared_ptr<state::AppState> state, httpd::Request& request) {
  const std::string session_id(state->session_id().as_str());
  request.span_fields.emplace_back("session_id", session_id);
  OW_LOG_INFO(kTarget, "lsp_status", {"session_id", session_id});

  const std::filesystem::path project_dir = state->identity.session_context.project_dir;
  lsp::ServerOverrides overrides;
  {
    const std::shared_ptr<const config::EffectiveConfig> effective = state->models.config.load();
    const config::Config* config = effective ? &effective->config : nullptr;
    overrides = lsp_runtime::lsp_server_overrides(config && config->daemon ? &config->daemon->lsp : nullptr);
  }

  std::shared_ptr<lsp::pool::LspPool> pool =
      state->services.lsp_pool ? state->services.lsp_pool->pool() : nullptr;
  auto [entries, failures] = copy_pool_status(pool.get());

  // The catalog probe walks the project for root markers: it runs on the blocking pool so a
  // large tree never holds a runtime worker.
  auto job = [project_dir, overrides = std::move(overrides), entries = std::move(entries),
              failures = std::move(failures)]() -> core::LspStatusResponse {
    const lsp_runtime::DaemonCatalogProbe probe;
    return build_lsp_status_from_snapshot(project_dir, probe, overrides, entries, failures);
  };
  auto joined = co_await rt::spawn_blocking(std::move(job), "lsp-status-probe").join();
  if (!joined) {
    OW_LOG_WARN(kTarget, "language-server status probe failed", {"error", joined.error().message});
    const core::ErrorBody body{"internal_error", "the language-server status probe failed: " + joined.error().message,
                               std::nullopt};
    co_return httpd::Response::json(500, rl::to_json(body));
  }
  co_return httpd::Response::json(200, rl::to_json(*joined));
}

void describe_lsp_status(OperationDescription& operation) {
  add_json_response(operation, "200",
                    "Live language-server pool entries and applicable catalog entries grouped by installation availability.",
                    rl::ops_of<core::LspStatusResponse>());
  add_json_response(operation, "401", kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
}

}  // namespace ow::daemon::routes
