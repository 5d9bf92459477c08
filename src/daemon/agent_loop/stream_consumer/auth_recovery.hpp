// The recovery after a provider rejected the turn's credentials: the provider is built again
// from the configuration on disk (the key may have been rotated since start-up), swapped into
// the session's provider map for every later turn and runner, and installed in the running turn,
// whose attempt then goes again. Tried once per turn, at stream start or before any output of
// the stream; a turn without application state (a sub-agent) skips it.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "core/error/provider_error.hpp"
#include "daemon/agent_loop/stream_retry_state.hpp"
#include "daemon/provider_setup/provider_setup.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "rt/task.hpp"

namespace ow::daemon::agent_loop {

using ProviderRebuildResult = std::expected<provider_setup::ProviderRebuild, provider_setup::ProviderRebuildError>;

// What tests replace: the blocking work item (empty: the rebuild from the configuration start-up
// read, with the default factory) and a step right after the swap into the provider map.
struct ProviderRebuildHooks {
  std::function<ProviderRebuildResult()> job;
  std::function<void()> after_swap;
};

// Rebuilds the runner's provider on the blocking pool and swaps it into `app` and the runner;
// true when the runner now holds the rebuilt instance. Failures are logged, never raised.
rt::Task<bool> rebuild_and_swap_provider(std::shared_ptr<state::AppState> app,
                                         std::shared_ptr<turn_runner::TurnRunner> runner, std::string_view phase,
                                         std::shared_ptr<const ProviderRebuildHooks> hooks = nullptr);

bool is_auth_error(const core::ProviderError& error);

// For an authentication error while the turn's latch is still open: closes the latch and
// rebuilds (true: retry the attempt, the iteration already given back), or logs the skip of a
// turn without application state. Anything else: false, nothing done.
rt::Task<bool> run_auth_recovery(std::shared_ptr<turn_runner::TurnRunner> runner, const core::ProviderError& error,
                                 StreamRetryState* retry, std::string_view phase,
                                 std::shared_ptr<const ProviderRebuildHooks> hooks = nullptr);

}  // namespace ow::daemon::agent_loop
