// The handle daemon code emits events through. A sub-agent's sender carries its handle as
// scope and stamps it on every event kind that names a sub-agent (never overwriting one that
// is already set), so clients can tell the sub-agent's events from the main conversation's.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/event/daemon_event.hpp"
#include "rt/mpsc.hpp"
#include "rt/task.hpp"

namespace ow::daemon::dispatch {

using EventSender = rt::mpsc::Sender<core::DaemonEvent>;
using EventSendError = rt::mpsc::SendError<core::DaemonEvent>;

class ScopedEventSender {
 public:
  explicit ScopedEventSender(EventSender sender, std::optional<std::string> scope = std::nullopt);

  const std::optional<std::string>& scope() const { return scope_; }
  const EventSender& raw() const { return sender_; }

  // For code that cannot await and sends through its own path.
  void stamp(core::DaemonEvent& event) const;
  // Stamps, then waits for room; fails only once the dispatch actor is gone, handing the
  // stamped event back.
  // Out of line: inline, every file that includes this header instantiates the channel's send.
  rt::Task<std::expected<void, EventSendError>> send(core::DaemonEvent event) const;
  // A sender on the same channel with another scope; this one is unchanged.
  ScopedEventSender rebind_scope(std::string scope) const;

 private:
  std::optional<std::string> scope_;
  EventSender sender_;
};

}  // namespace ow::daemon::dispatch
