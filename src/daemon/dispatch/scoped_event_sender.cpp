#include "daemon/dispatch/scoped_event_sender.hpp"

namespace ow::daemon::dispatch {

rt::Task<std::expected<void, EventSendError>> ScopedEventSender::send(core::DaemonEvent event) const {
  stamp(event);
  return sender_.send(std::move(event));
}

}  // namespace ow::daemon::dispatch
