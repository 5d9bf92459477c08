#include "cli/tui/event_stream/event_stream.hpp"

namespace ow::cli::tui {

rt::Task<void> animation_ticks(rt::Clock& clock, TuiEventSender sender) {
  rt::Interval interval(clock, kAnimationTickPeriod, rt::MissedTickBehavior::skip);
  for (;;) {
    co_await interval.tick();
    TuiExternalEvent tick(TuiExternalEvent::AnimationTick{clock.now()});
    auto sent = co_await sender.send(std::move(tick));
    if (!sent) co_return;
  }
}

rt::Task<void> busy_watchdog_ticks(rt::Clock& clock, TuiEventSender sender) {
  rt::Interval interval(clock, kBusyWatchdogTickPeriod, rt::MissedTickBehavior::skip);
  for (;;) {
    co_await interval.tick();
    TuiExternalEvent tick(TuiExternalEvent::BusyWatchdogTick{});
    auto sent = co_await sender.send(std::move(tick));
    if (!sent) co_return;
  }
}

std::optional<rt::JoinHandle<void>> spawn_animation_ticker(rt::Runtime& runtime,
                                                           const config::TuiAnimationsConfig& animations,
                                                           TuiEventSender sender) {
  if (!animations.enabled) return std::nullopt;
  return runtime.spawn(animation_ticks(runtime.clock(), std::move(sender)), "tui-animation-ticker");
}

rt::JoinHandle<void> spawn_busy_watchdog_ticker(rt::Runtime& runtime, TuiEventSender sender) {
  return runtime.spawn(busy_watchdog_ticks(runtime.clock(), std::move(sender)), "tui-busy-watchdog");
}

}  // namespace ow::cli::tui
