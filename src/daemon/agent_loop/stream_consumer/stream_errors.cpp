#include "daemon/agent_loop/stream_consumer/stream_errors.hpp"

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "capability_catalog/inventory.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/turn_runner/subagent_runtime_context.hpp"

namespace ow::daemon::agent_loop {
namespace {

constexpr std::string_view kTarget = "ostrawind_daemon::agent_loop::helpers";

}  // namespace

void log_provider_error(const turn_runner::TurnRunner& runner, const core::ProviderError& error,
                        std::string_view stage) {
  OW_LOG_ERROR(kTarget, "provider error", {"prompt_id", runner.identity.prompt_id.to_string()}, {"stage", stage},
               {"model", runner.model.model.name}, {"provider", runner.model.model.provider},
               {"provider_name", runner.model.model.provider_name},
               {"subagent_handle", runner.identity.subagent_handle.value_or("<main>")}, {"error", error.display()},
               {"error_debug", rl::to_json(error)});
}

std::shared_ptr<const core::CredentialInventory> credential_inventory_for_scrubbing(
    const turn_runner::TurnRunner& runner) {
  if (runner.session.app) return runner.session.app->safety.credential_inventory.load();
  // A sub-agent scrubs with the session's inventory, which its launch context carries.
  if (const auto& context = runner.session.subagent_context; context && context->app)
    return context->app->safety.credential_inventory.load();
  static const config::Config kNoConfiguration;
  const config::Config& config = runner.session.config ? runner.session.config->config : kNoConfiguration;
  return std::make_shared<const core::CredentialInventory>(capability_catalog::collect_credential_inventory(config));
}

}  // namespace ow::daemon::agent_loop

#include "config/loader/environment.hpp"

namespace ow::daemon::agent_loop {

const config::Environment& runner_environment(const turn_runner::TurnRunner& runner) {
  static const config::ProductionEnvironment process;
  return runner.session.environment ? *runner.session.environment : process;
}

}  // namespace ow::daemon::agent_loop
