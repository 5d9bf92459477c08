// Phases 26 to 29 of the main routine: the AGENTS.md context (global, ancestors, project root),
// the seeding of the sync authority's session projection from the restored state, the catalog
// baseline and the router; then, for a resumed session, the client context in session.json.
#pragma once

#include <optional>

#include "core/sync/sync_snapshot.hpp"
#include "daemon/routes/router.hpp"
#include "daemon/serve/session_phases.hpp"
#include "rt/task.hpp"

namespace ow::daemon::serve {

// The listed parts of `snapshot` overwritten from the state; the rest as the authority sent it.
core::SessionSyncSnapshotV1 startup_projection_seed(const state::AppState& state, core::SessionSyncSnapshotV1 snapshot);

struct RouterPhase {
  routes::DaemonRouter router;
  rt::mpsc::Receiver<dispatch::DrainReply> drain_requests;   // for the dispatch actor
};

// Phases 26 to 28.
rt::Task<void> load_startup_agents_context(StartupContext* ctx);
// The seed, the catalog baseline and phase 29; fails only when the drain receiver was taken.
rt::Task<std::expected<RouterPhase, DaemonStartupError>> seed_and_build_router(StartupContext* ctx);
// The resuming client's harness type and orchestrators in session.json; failures are warnings.
rt::Task<void> record_resuming_client_context(StartupContext* ctx);

}  // namespace ow::daemon::serve
