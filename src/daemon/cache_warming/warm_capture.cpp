#include "daemon/cache_warming/warm_capture.hpp"

namespace ow::daemon::cache_warming {

void PendingWarmCapture::send_capture(std::shared_ptr<providers::Provider> provider) const {
  handle_.send(WarmCommand{WarmCommand::Capture{interval_, attempt_started_at_, request_, std::move(provider), scope_}});
}

WarmAttempt::WarmAttempt(WarmAttempt&& other) noexcept
    : handle_(other.handle_), scope_(other.scope_), capture_(std::move(other.capture_)), open_(other.open_) {
  other.open_ = false;
}

void WarmAttempt::end(std::shared_ptr<providers::Provider> served_by) {
  if (!open_) return;
  open_ = false;
  handle_.send(WarmCommand{WarmCommand::AttemptEnded{scope_}});
  if (served_by && capture_) capture_->send_capture(std::move(served_by));
}

std::optional<WarmCaptureContext> WarmCaptureContext::new_if_enabled(
    WarmSupervisorHandle handle, WarmScope scope, std::shared_ptr<const CacheWarmingRuntimeConfig> config) {
  if (!config || config->policy == config::CacheWarmingPolicy::never) return std::nullopt;
  return WarmCaptureContext(std::move(handle), std::move(scope), std::move(config));
}

void WarmCaptureContext::note_attempt_started() const { handle_.send(WarmCommand{WarmCommand::AttemptStarted{scope_}}); }

void WarmCaptureContext::note_attempt_ended() const { handle_.send(WarmCommand{WarmCommand::AttemptEnded{scope_}}); }

void WarmCaptureContext::forget() const { handle_.send(WarmCommand{WarmCommand::Forget{scope_}}); }

WarmSubagentRegistration::WarmSubagentRegistration(WarmSupervisorHandle handle, WarmScope scope)
    : handle_(std::move(handle)), scope_(std::move(scope)) {
  handle_.send(WarmCommand{WarmCommand::RegisterSubagent{scope_}});
}

WarmSubagentRegistration::~WarmSubagentRegistration() { handle_.send(WarmCommand{WarmCommand::UnregisterSubagent{scope_}}); }

}  // namespace ow::daemon::cache_warming
