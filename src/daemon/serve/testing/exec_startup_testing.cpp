#include "daemon/serve/testing/exec_startup_testing.hpp"

#include "base/timestamp.hpp"
#include "daemon/serve/session_phases.hpp"
#include "daemon/serve/startup_context.hpp"
#include "daemon/serve/state_assembly.hpp"

namespace ow::daemon::serve::testing {

namespace {

EarlyStartup early_startup(config::EffectiveConfig config, const std::filesystem::path& sessions_dir,
                           const std::filesystem::path& project_root) {
  EarlyStartup early;
  early.options.config = std::move(config);
  early.options.sessions_dir = sessions_dir;
  early.options.args.isolated = true;
  early.shutdown_sender = std::make_shared<rt::watch::Sender<bool>>(rt::watch::channel<bool>(false).first);
  early.project_root = std::filesystem::canonical(project_root);
  early.started_at = base::now_utc();
  early.bearer_token = std::make_shared<const std::vector<std::uint8_t>>();
  return early;
}

}  // namespace

ExecStartup::ExecStartup(config::EffectiveConfig config, const std::filesystem::path& sessions_dir,
                         const std::filesystem::path& project_root)
    : ctx_(std::make_unique<StartupContext>(early_startup(std::move(config), sessions_dir, project_root))) {}

ExecStartup::~ExecStartup() = default;

rt::Task<std::expected<void, std::string>> ExecStartup::run() {
  StartupContext& ctx = *ctx_;
  for (PhaseResult (*phase)(StartupContext&) :
       {provider_model_construction, session_storage_gate, permission_config_loading, app_state_construction}) {
    if (auto done = phase(ctx); !done) co_return std::unexpected(done.error().display());
  }
  co_return std::expected<void, std::string>{};
}

std::shared_ptr<state::AppState> ExecStartup::app_state() const { return ctx_->app_state; }

rt::mpsc::Receiver<core::DaemonEvent>& ExecStartup::events() { return *ctx_->event_receiver; }

}  // namespace ow::daemon::serve::testing
