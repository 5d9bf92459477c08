#include "cli/exec/plugin_drain.hpp"

#include "daemon/state/plugin_lifecycle.hpp"
#include "extensions/plugin_instance_manager.hpp"
#include "rt/clock.hpp"
#include "rt/timeout.hpp"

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
    std::vector<std::string> failures;
    if (inner_) {
      rt::Task<std::vector<std::string>> settling = inner_->settle(deadline);
      failures = co_await std::move(settling);
    }
    // No surface is published once the in-process session is torn down.
    rt::Task<std::optional<std::string>> closing = close_surfaces_before(app_->events.sync_authority, deadline);
    if (auto failure = co_await std::move(closing)) failures.push_back(std::move(*failure));
    co_return failures;
  }

 private:
  std::shared_ptr<daemon::state::AppState> app_;
  std::shared_ptr<const ExecDrainWaits> inner_;
};

}  // namespace

rt::Task<std::optional<std::string>> close_surfaces_before(std::shared_ptr<daemon::sync::SyncAuthority> authority,
                                                           rt::Instant deadline) {
  if (!authority) co_return std::nullopt;
  const rt::Instant now = rt::current_clock().now();
  const rt::Duration left = deadline > now ? deadline - now : rt::Duration::zero();
  auto closed = co_await rt::timeout(left, authority->close_surfaces());
  if (!closed) co_return std::string("timed out closing Surface admission; further publications may still be accepted");
  if (!*closed) co_return "failed to close Surface admission: " + closed->error().display();
  co_return std::nullopt;
}

std::shared_ptr<const ExecDrainWaits> with_plugin_invocation_wait(std::shared_ptr<daemon::state::AppState> app,
                                                                  std::shared_ptr<const ExecDrainWaits> inner) {
  return std::make_shared<const PluginInvocationWait>(std::move(app), std::move(inner));
}

}  // namespace ow::cli::exec
