#include "cli/exec/plugin_drain.hpp"

#include "daemon/state/plugin_lifecycle.hpp"
#include "extensions/plugin_instance_manager.hpp"

namespace ow::cli::exec {
namespace {

class PluginInvocationWait final : public ExecDrainWaits {
 public:
  PluginInvocationWait(std::shared_ptr<daemon::state::AppState> app, std::shared_ptr<const ExecDrainWaits> inner)
      : app_(std::move(app)), inner_(std::move(inner)) {}

  rt::Task<std::vector<std::string>> settle(rt::Instant deadline) const override {
    // No deadline of its own: a call ends within its own time limit.
    if (const auto handle = app_->services.plugin_lifecycle.get()) {
      if (const auto& manager = handle->instance_manager()) {
        rt::Task<void> emptied = manager->invocations()->wait_empty();
        co_await std::move(emptied);
      }
    }
    if (!inner_) co_return std::vector<std::string>{};
    rt::Task<std::vector<std::string>> settling = inner_->settle(deadline);
    co_return co_await std::move(settling);
  }

 private:
  std::shared_ptr<daemon::state::AppState> app_;
  std::shared_ptr<const ExecDrainWaits> inner_;
};

}  // namespace

std::shared_ptr<const ExecDrainWaits> with_plugin_invocation_wait(std::shared_ptr<daemon::state::AppState> app,
                                                                  std::shared_ptr<const ExecDrainWaits> inner) {
  return std::make_shared<const PluginInvocationWait>(std::move(app), std::move(inner));
}

}  // namespace ow::cli::exec
