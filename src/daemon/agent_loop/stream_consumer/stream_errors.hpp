// How a provider failure is logged, and the secrets that text leaving the daemon is scrubbed of.
#pragma once

#include <memory>
#include <string_view>

#include "core/error/provider_error.hpp"
#include "core/state/secret_scrub.hpp"
#include "daemon/turn_runner/turn_runner.hpp"

namespace ow::daemon::agent_loop {

// ERROR "provider error" with the stage, the model and its provider, the sub-agent ("<main>"
// for the main session) and the error's display and debug forms.
void log_provider_error(const turn_runner::TurnRunner& runner, const core::ProviderError& error,
                        std::string_view stage);

// The application state's current inventory (a sub-agent's: that of the session it runs in);
// without a state, one collected afresh.
std::shared_ptr<const core::CredentialInventory> credential_inventory_for_scrubbing(
    const turn_runner::TurnRunner& runner);

}  // namespace ow::daemon::agent_loop

namespace ow::config {
class Environment;
}

namespace ow::daemon::agent_loop {

// What the attempt's knobs read: the runner's own environment, else the process's.
const config::Environment& runner_environment(const turn_runner::TurnRunner& runner);

}  // namespace ow::daemon::agent_loop
