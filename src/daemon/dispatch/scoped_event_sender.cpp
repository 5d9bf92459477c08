#include "daemon/dispatch/scoped_event_sender.hpp"

namespace ow::daemon::dispatch {

ScopedEventSender::ScopedEventSender(EventSender sender, std::optional<std::string> scope)
    : scope_(std::move(scope)), sender_(std::move(sender)) {}

void ScopedEventSender::stamp(core::DaemonEvent& event) const {
  if (scope_) event.stamp_subagent_scope(*scope_);
}

rt::Task<std::expected<void, EventSendError>> ScopedEventSender::send(core::DaemonEvent event) const {
  stamp(event);
  return sender_.send(std::move(event));
}

ScopedEventSender ScopedEventSender::rebind_scope(std::string scope) const {
  return ScopedEventSender(sender_, std::move(scope));
}

}  // namespace ow::daemon::dispatch
