#include "daemon/agent_loop/stream_consumer/auth_recovery.hpp"

#include <string>

#include "base/log/log.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::agent_loop {
namespace {

constexpr std::string_view kStreamStartTarget = "ostrawind_daemon::agent_loop::stream_consumer::stream_start";
constexpr std::string_view kAuthRecoveryEvent = "provider.auth_recovery";

}  // namespace

bool is_auth_error(const core::ProviderError& error) {
  return std::holds_alternative<core::ProviderError::AuthFailed>(error.v) ||
         std::holds_alternative<core::ProviderError::LoginRequired>(error.v);
}

rt::Task<bool> rebuild_and_swap_provider(std::shared_ptr<state::AppState> app,
                                         std::shared_ptr<turn_runner::TurnRunner> runner, std::string_view phase,
                                         std::shared_ptr<const ProviderRebuildHooks> hooks) {
  const std::string provider = runner->model.model.provider;
  const std::string session(runner->identity.session_id.as_str());
  const std::string prompt = runner->identity.prompt_id.to_string();
  const std::string subagent = runner->identity.subagent_handle.value_or("");
  const std::string phase_label(phase);
  OW_LOG_INFO(kStreamStartTarget, "auth-classified stream-start failure; rebuilding provider from its sources",
              {"event", kAuthRecoveryEvent}, {"session_id", session}, {"prompt_id", prompt},
              {"subagent_handle", subagent}, {"provider", provider}, {"phase", phase_label},
              {"outcome", "rebuild_started"});

  std::function<ProviderRebuildResult()> job;
  if (hooks && hooks->job) {
    job = hooks->job;
  } else {
    job = [app, source = provider_setup::config_source_of(*app), provider] {
      return provider_setup::rebuild_provider_blocking(app, source, provider);
    };
  }
  // Named job and handle: temporaries inside a co_await are destroyed twice by gcc 12.
  rt::JoinHandle<ProviderRebuildResult> handle = rt::spawn_blocking(std::move(job), "provider-rebuild");
  rt::JoinResult<ProviderRebuildResult> joined = co_await handle.join();
  if (!joined) {
    OW_LOG_WARN(kStreamStartTarget, "provider rebuild blocking task failed; surfacing the original auth error",
                {"event", kAuthRecoveryEvent}, {"session_id", session}, {"prompt_id", prompt}, {"provider", provider},
                {"phase", phase_label}, {"outcome", "failed"}, {"error", joined.error().message});
    co_return false;
  }
  if (!*joined) {
    OW_LOG_WARN(kStreamStartTarget, "provider rebuild failed; surfacing the original auth error",
                {"event", kAuthRecoveryEvent}, {"session_id", session}, {"prompt_id", prompt},
                {"subagent_handle", subagent}, {"provider", provider}, {"phase", phase_label}, {"outcome", "failed"},
                {"error", joined->error().display()});
    co_return false;
  }
  provider_setup::ProviderRebuild rebuilt = std::move(**joined);
  app->replace_provider(provider, rebuilt.provider);
  if (hooks && hooks->after_swap) hooks->after_swap();
  const std::shared_ptr<const state::ProviderMap> providers = app->models.providers.load();
  const auto found = providers->find(provider);
  if (found == providers->end()) {
    OW_LOG_WARN(kStreamStartTarget, "rebuilt provider missing from the providers map after swap",
                {"event", kAuthRecoveryEvent}, {"session_id", session}, {"prompt_id", prompt}, {"provider", provider},
                {"phase", phase_label}, {"outcome", "failed"});
    co_return false;
  }
  runner->model.provider = found->second;
  OW_LOG_INFO(kStreamStartTarget, "provider rebuilt from its sources; retrying the stream attempt on the new instance",
              {"event", kAuthRecoveryEvent}, {"session_id", session}, {"prompt_id", prompt},
              {"subagent_handle", subagent}, {"provider", provider}, {"phase", phase_label}, {"outcome", "rebuilt"},
              {"source", provider_setup::rebuild_source_name(rebuilt)});
  co_return true;
}

rt::Task<bool> run_auth_recovery(std::shared_ptr<turn_runner::TurnRunner> runner, const core::ProviderError& error,
                                 StreamRetryState* retry, std::string_view phase,
                                 std::shared_ptr<const ProviderRebuildHooks> hooks) {
  if (!is_auth_error(error) || retry->auth_recovery_tried) co_return false;
  retry->auth_recovery_tried = true;
  std::shared_ptr<state::AppState> app = runner->session.app;
  if (!app) {
    OW_LOG_DEBUG(kStreamStartTarget, "auth recovery skipped: turn has no AppState handle", {"event", kAuthRecoveryEvent},
                 {"session_id", runner->identity.session_id.as_str()},
                 {"prompt_id", runner->identity.prompt_id.to_string()}, {"provider", runner->model.model.provider},
                 {"phase", std::string(phase)}, {"outcome", "skipped"}, {"reason", "no_app_state"});
    co_return false;
  }
  if (!co_await rebuild_and_swap_provider(std::move(app), runner, phase, std::move(hooks))) co_return false;
  if (retry->iteration > 0) --retry->iteration;
  co_return true;
}

}  // namespace ow::daemon::agent_loop
