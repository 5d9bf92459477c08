// The render loop's driver: one task that iterates until an exit or a draw error, waiting each
// time on eight branches tried in a fresh random order, so no source starves the others.
#pragma once

#include <expected>
#include <optional>
#include <variant>

#include "cli/tui/render_loop/render_loop.hpp"
#include "rt/mpsc.hpp"
#include "rt/select.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "tui_kit/async_input.hpp"

namespace ow::cli::tui {

// A deadline branch that is never ready while absent.
class OptionalDeadline {
 public:
  using Output = rt::Instant;
  OptionalDeadline(rt::Clock& clock, std::optional<rt::Instant> at) : clock_(&clock), at_(at) {}
  std::optional<rt::Instant> poll() const {
    if (at_ && clock_->now() >= *at_) return *at_;
    return std::nullopt;
  }
  void arm(const std::shared_ptr<rt::detail::Waker>& waker) {
    if (at_) timer_ = clock_->add_timer(*at_, waker);
  }
  void disarm(const std::shared_ptr<rt::detail::Waker>&) {
    if (at_) clock_->cancel_timer(timer_);
  }

 private:
  rt::Clock* clock_;
  std::optional<rt::Instant> at_;
  std::uint64_t timer_ = 0;
};

struct RenderLoopRunContext {
  bool slow_refresh = false;
};

template <class B, class External>
rt::Task<std::expected<RenderLoopExit, RenderLoopError>> run_with_event_sources(
    RenderLoop<B>& loop, AppState& state, RenderLoopRunContext config, ::ow::tui::TerminalEventSource& source,
    rt::mpsc::Receiver<External>& external, RenderLoopHandlers& handlers, ExternalHandler<External>& external_handler,
    rt::Clock& clock) {
  using Result = std::expected<RenderLoopExit, RenderLoopError>;
  LoopRun run;
  source.arm();
  auto try_next = [&external]() -> std::optional<std::optional<External>> {
    auto item = external.try_recv();
    if (item) return std::optional<External>(std::move(*item));
    if (item.error() == rt::mpsc::TryRecvError::disconnected) return std::optional<External>{};
    return std::nullopt;
  };
  for (;;) {
    LoopStep step = loop.begin_iteration(state, run, handlers, config.slow_refresh);
    if (!step) co_return Result(std::unexpected(step.error()));
    if (*step) co_return Result(**step);

    const bool timers = !state.editor_open && run.quarantine.idle();
    const auto when = [timers](const std::optional<rt::Instant>& at) { return timers ? at : std::nullopt; };
    const Quarantine::Draining* draining = run.quarantine.draining();
    const std::optional<rt::Instant> quiet =
        draining ? std::optional(std::min(draining->quiet_deadline, draining->hard_deadline)) : std::nullopt;
    auto woke = co_await rt::select_random(
        ::ow::tui::on_terminal_item(source), external.on_recv(), OptionalDeadline(clock, when(run.next_frame_deadline)),
        OptionalDeadline(clock, when(run.fast_redraw_deadline)), OptionalDeadline(clock, when(loop.animation_deadline())),
        OptionalDeadline(clock, when(run.autoscroll_deadline)), OptionalDeadline(clock, quiet),
        OptionalDeadline(clock, run.flash_deadline));
    switch (woke.index()) {
      case 0:
        step = loop.process_terminal_item(std::get<0>(woke), state, run, source, handlers);
        break;
      case 1:
        if (std::optional<External>& item = std::get<1>(woke)) {
          step = loop.process_external_batch(std::move(*item), try_next, state, run, source, handlers, external_handler);
        } else {
          step = loop.external_channel_closed(state, run, handlers);
        }
        break;
      case 2:
        loop.on_next_frame_deadline(state, run);
        break;
      case 3:
        loop.on_fast_redraw_deadline(state, run);
        break;
      case 4:
        loop.on_animation_deadline(state, run, handlers);
        break;
      case 5:
        step = loop.on_autoscroll_deadline(state, run, source, handlers);
        break;
      case 6:
        step = loop.on_quiet_deadline(state, run, source, handlers);
        break;
      case 7:
        loop.on_flash_deadline(state, run);
        break;
    }
    if (!step) co_return Result(std::unexpected(step.error()));
    if (*step) co_return Result(**step);
  }
}

}  // namespace ow::cli::tui
