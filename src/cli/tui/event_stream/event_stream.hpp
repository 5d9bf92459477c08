// The side tasks that feed the render loop's external channel: the forwarder of the daemon's
// event stream and the two tickers. Each sends with waiting, so a slow loop slows them down,
// and each ends quietly once the loop has gone away.
#pragma once

#include <memory>
#include <optional>

#include "cli/tui/link/external_event.hpp"
#include "client/daemon_transport.hpp"
#include "config/tui.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace ow::cli::tui {

inline constexpr rt::Duration kAnimationTickPeriod = std::chrono::milliseconds(16);
inline constexpr rt::Duration kBusyWatchdogTickPeriod = std::chrono::milliseconds(250);

// Items become DaemonEvent, errors EventStreamError, the end EventStreamClosed (after which the
// task ends without closing the stream). A send refused by a closed channel closes the stream.
template <client::TuiEventStream S>
rt::Task<void> forward_event_stream(S stream, TuiEventSender sender) {
  for (;;) {
    std::optional<client::TuiStreamItem> item = co_await stream.next();
    if (!item) {
      TuiExternalEvent closed(TuiExternalEvent::EventStreamClosed{});
      auto sent = co_await sender.send(std::move(closed));
      (void)sent;
      co_return;
    }
    std::optional<TuiExternalEvent> event;
    if (*item) {
      event.emplace(TuiExternalEvent::DaemonEvent{std::make_unique<client::SseEvent>(std::move(**item))});
    } else {
      event.emplace(TuiExternalEvent::EventStreamError{std::move(item->error())});
    }
    auto sent = co_await sender.send(std::move(*event));
    if (!sent) {
      stream.close();
      co_return;
    }
  }
}

template <client::TuiEventStream S>
rt::JoinHandle<void> spawn_event_stream_forwarder(rt::Runtime& runtime, S stream, TuiEventSender sender) {
  return runtime.spawn(forward_event_stream<S>(std::move(stream), std::move(sender)), "tui-event-forwarder");
}

rt::Task<void> animation_ticks(rt::Clock& clock, TuiEventSender sender);
rt::Task<void> busy_watchdog_ticks(rt::Clock& clock, TuiEventSender sender);

// None, and the sender dropped, when animations are off.
std::optional<rt::JoinHandle<void>> spawn_animation_ticker(rt::Runtime& runtime,
                                                           const config::TuiAnimationsConfig& animations,
                                                           TuiEventSender sender);
rt::JoinHandle<void> spawn_busy_watchdog_ticker(rt::Runtime& runtime, TuiEventSender sender);

}  // namespace ow::cli::tui
