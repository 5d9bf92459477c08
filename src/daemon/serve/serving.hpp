// Phases 30 to 39 of the main routine: a fresh session's session.json, record.json, the kept
// background tasks and the dispatch actor, the detached start-up tasks, the listener made ready,
// and the start-up status "ready".
#pragma once

#include "daemon/serve/context_router.hpp"
#include "daemon/serve/shutdown.hpp"

namespace ow::daemon::serve {

// The session.json a fresh session starts with: launch values, usage tracked, no activity yet.
session_metadata::SessionMetadata initial_session_metadata(const StartupContext& ctx);

// Before "registry_write": session.json of a fresh session (InitialSessionMetadataWrite).
PhaseResult write_launch_metadata(StartupContext& ctx);
// record.json, the record kept for /health; a resumed session gives up its storage lock here.
PhaseResult registry_write(StartupContext& ctx);
// "background_task_spawns", "dispatch_actor_spawn", "cache_warming_supervisor_spawn" with the
// start-up context delivery.
void spawn_background_tasks(StartupContext& ctx, RouterPhase& router, ServeHandles& handles);
// "startup_turn": the switch to the facet requested with --facet when the seeding could not
// apply it (a resumed session, or a requested facet whose template is broken), then the turn of
// the prompt given with --initiation-prompt, awaited to its end. A failure of either removes
// record.json and carries its text.
rt::Task<PhaseResult> startup_turn(StartupContext* ctx);
// "source_control_seed_spawn", "mcp_connection_tasks", "listener_nonblocking_ready" and
// "plugin_lifecycle_spawn".
PhaseResult run_startup_spawns(StartupContext& ctx);

}  // namespace ow::daemon::serve
