// exec's shutdown waits for the plugin calls still registered with the instance manager (a
// guest that overran keeps its record until its thread has ended), then for the other waits,
// and closes the session's surface publication within the drain's deadline.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cli/exec/extensions.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::cli::exec {

// Closes surface publication, waiting for the authority until `deadline`; the failure's text.
rt::Task<std::optional<std::string>> close_surfaces_before(std::shared_ptr<daemon::sync::SyncAuthority> authority,
                                                           rt::Instant deadline);

std::shared_ptr<const ExecDrainWaits> with_plugin_invocation_wait(std::shared_ptr<daemon::state::AppState> app,
                                                                  std::shared_ptr<const ExecDrainWaits> inner);

}  // namespace ow::cli::exec
