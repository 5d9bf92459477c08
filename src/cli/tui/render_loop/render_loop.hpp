// The render loop's decisions, one branch at a time: what an iteration draws and arms, and how
// a terminal item, an external item or a reached deadline changes the loop's state. The
// asynchronous driver (`run_with_event_sources`) waits on the branches and calls these; tests
// call them directly with a manual clock and scripted sources.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/log/log.hpp"
#include "cli/tui/links/links.hpp"
#include "cli/tui/render_loop/handlers.hpp"
#include "cli/tui/render_loop/quarantine.hpp"
#include "cli/tui/state/app_state.hpp"
#include "rt/clock.hpp"
#include "tui_kit/event_source.hpp"
#include "tui_kit/terminal.hpp"

namespace ow::cli::tui {

inline constexpr std::string_view kDrawTarget = "ostrawind_cli::tui::render_loop::runner::draw";
inline constexpr std::string_view kTerminalTarget = "ostrawind_cli::tui::render_loop::runner::terminal";
inline constexpr std::string_view kLoopTarget = "ostrawind_cli::tui::render_loop::runner::loop_driver";

inline constexpr rt::Duration kNextFrameInterval = std::chrono::milliseconds(33);
inline constexpr rt::Duration kSlowRefreshInterval = std::chrono::seconds(5);
inline constexpr rt::Duration kFastRedrawInterval = std::chrono::milliseconds(16);
inline constexpr rt::Duration kAnimationInterval = std::chrono::milliseconds(33);
inline constexpr rt::Duration kAutoscrollInterval = std::chrono::milliseconds(125);
inline constexpr std::size_t kExternalBatchLimit = 16;
inline constexpr std::uint32_t kInputErrorCap = 10;

enum class InvoluntaryDetachReason : std::uint8_t { TerminalEof = 0, TerminalInputError = 1, ExternalChannelClosed = 2 };

struct RenderLoopExit {
  enum class Kind : std::uint8_t { Detach = 0, Involuntary = 1, Terminate = 2, LeaseLost = 3 };
  Kind kind = Kind::Detach;
  std::uint8_t payload = 0;  // the reason of Involuntary, the cause of LeaseLost

  static RenderLoopExit involuntary(InvoluntaryDetachReason reason) {
    return {Kind::Involuntary, static_cast<std::uint8_t>(reason)};
  }
  friend bool operator==(const RenderLoopExit&, const RenderLoopExit&) = default;
};

struct RenderLoopError {
  std::string message;
  const std::string& display() const noexcept { return message; }
  friend bool operator==(const RenderLoopError&, const RenderLoopError&) = default;
};

// Continue (nothing), end with an exit, or end with an error.
using LoopStep = std::expected<std::optional<RenderLoopExit>, RenderLoopError>;

// The state of one run of the loop.
struct LoopRun {
  bool needs_draw = true;  // the first iteration draws
  bool clear_pending = false;
  std::optional<rt::Instant> next_frame_deadline, fast_redraw_deadline, autoscroll_deadline, flash_deadline;
  Quarantine quarantine;
  std::uint32_t consecutive_input_errors = 0;
  bool external_closed = false;
};

struct ExternalItemResult {
  std::optional<RenderLoopExit> exit;
  bool stop_batch = false;
  bool editor_finished = false;
};

std::optional<RenderLoopExit> take_pending_exit(AppState& state);

template <class B>
class RenderLoop {
 public:
  RenderLoop(B backend, rt::Clock& clock, LinkPlanSlot link_plan = std::make_shared<std::optional<FrameLinkEmission>>())
      : terminal_(std::move(backend)), clock_(clock), link_plan_(std::move(link_plan)) {}

  void set_state_observer(std::function<void(const AppState&)> observer) { state_observer_ = std::move(observer); }
  void set_resize_keyboard_repush(std::function<void()> repush) { resize_keyboard_repush_ = std::move(repush); }
  // Title escapes and program status are written only between frames from now on.
  void set_terminal_title_sink(std::shared_ptr<FrameBoundarySink> sink) {
    if (sink) sink->set_active(true);
    terminal_title_sink_ = std::move(sink);
  }
  void set_program_status_emitter(std::shared_ptr<FrameBoundarySink> gate) {
    if (gate) gate->set_active(true);
    program_status_emitter_ = std::move(gate);
  }

  ::ow::tui::Terminal<B>& terminal() noexcept { return terminal_; }
  std::optional<rt::Instant> animation_deadline() const noexcept { return animation_deadline_; }

  // Steps 1 to 5 of an iteration: observe, draw when needed, take the pending exit, arm the
  // timers (never moving one already set) and the flash deadline.
  LoopStep begin_iteration(AppState& state, LoopRun& run, RenderLoopHandlers& handlers, bool slow_refresh) {
    if (state_observer_) state_observer_(state);
    if (auto drawn = draw_if_needed(state, run, handlers); !drawn) return std::unexpected(drawn.error());
    if (auto exit = take_pending_exit(state)) return exit;
    const rt::Instant now = clock_.now();
    if (!state.editor_open && run.quarantine.idle()) {
      if (state.next_frame_pending && !run.next_frame_deadline) {
        run.next_frame_deadline = now + (slow_refresh ? kSlowRefreshInterval : kNextFrameInterval);
      }
      if (state.fast_redraw_pending && !run.fast_redraw_deadline) run.fast_redraw_deadline = now + kFastRedrawInterval;
      if (animating(state, handlers)) {
        if (!animation_deadline_) animation_deadline_ = now + kAnimationInterval;
      } else {
        animation_deadline_.reset();
      }
      if (handlers.selection_autoscroll_active(state) && !run.autoscroll_deadline) {
        run.autoscroll_deadline = now + kAutoscrollInterval;
      }
    }
    run.flash_deadline = state.status_flash ? std::optional(state.status_flash->expires_at) : std::nullopt;
    return std::optional<RenderLoopExit>{};
  }

  std::expected<void, RenderLoopError> draw_if_needed(AppState& state, LoopRun& run, RenderLoopHandlers& handlers) {
    if (terminal_title_sink_) {
      if (auto flushed = terminal_title_sink_->flush_pending(); !flushed) {
        OW_LOG(base::log::Level::warn, kDrawTarget, "terminal title emission failed at frame boundary",
               {"error", flushed.error().message()});
      }
    }
    if (program_status_emitter_ && !state.editor_open) {
      if (auto flushed = program_status_emitter_->flush_pending(); !flushed) {
        OW_LOG(base::log::Level::warn, kDrawTarget, "program status emission failed at frame boundary",
               {"error", flushed.error().message()});
      }
    }
    if (!run.needs_draw || state.editor_open || !run.quarantine.idle()) return {};
    if (run.clear_pending) {
      clear_terminal(state);
      run.clear_pending = false;
    }
    const bool next_frame = std::exchange(state.next_frame_pending, false);
    const bool fast_redraw = std::exchange(state.fast_redraw_pending, false);
    run.next_frame_deadline.reset();
    run.fast_redraw_deadline.reset();
    auto drawn = terminal_.draw([&](::ow::tui::Frame& frame) {
      if (const std::optional<::ow::tui::Position> cursor = handlers.render(state, frame)) {
        frame.set_cursor_position(*cursor);
      }
      *link_plan_ = handlers.frame_emission(state);
    });
    if (!drawn) {
      state.next_frame_pending |= next_frame;
      state.fast_redraw_pending |= fast_redraw;
      return std::unexpected(RenderLoopError{"terminal draw failed: " + drawn.error().message()});
    }
    run.needs_draw = false;
    return {};
  }

  // Never fails: a failed clear falls back to an ordinary diff redraw.
  void clear_terminal(AppState& state) {
    if (auto cleared = terminal_.clear(); !cleared) {
      OW_LOG(base::log::Level::warn, kDrawTarget,
             "terminal clear failed (non-fatal); falling back to diff redraw: " + cleared.error().message());
    }
    state.invalidate_wrap_cache();
  }

  LoopStep process_terminal_item(const ::ow::tui::InputItem& item, AppState& state, LoopRun& run,
                                 ::ow::tui::TerminalEventSource& source, RenderLoopHandlers& handlers) {
    if (item.get_if<::ow::tui::EndOfStream>()) return RenderLoopExit::involuntary(InvoluntaryDetachReason::TerminalEof);
    if (const auto* failure = item.get_if<::ow::tui::ReadError>()) {
      ++run.consecutive_input_errors;
      OW_LOG(base::log::Level::warn, kTerminalTarget,
             "event stream error (" + std::to_string(run.consecutive_input_errors) + "): " + failure->error.message());
      if (run.consecutive_input_errors >= kInputErrorCap) {
        OW_LOG(base::log::Level::warn, kTerminalTarget, "event stream error cap reached; exiting render loop");
        return RenderLoopExit::involuntary(InvoluntaryDetachReason::TerminalInputError);
      }
      return std::optional<RenderLoopExit>{};
    }
    const ::ow::tui::Event& event = *item.get_if<::ow::tui::Event>();
    run.consecutive_input_errors = 0;
    if (state.editor_open || !run.quarantine.idle()) {
      if (event.get_if<::ow::tui::Resize>()) run.needs_draw = true;
      if (event.get_if<::ow::tui::MouseEvent>() && state.fast_redraw_pending) {
        if (auto drawn = draw_if_needed(state, run, handlers); !drawn) return std::unexpected(drawn.error());
      }
      if (auto* draining = run.quarantine.draining()) {
        draining->quiet_deadline = quarantine_quiet_deadline(clock_.now(), draining->hard_deadline);
      }
      return std::optional<RenderLoopExit>{};
    }
    if (const auto* mouse = event.get_if<::ow::tui::MouseEvent>(); mouse && state.fast_redraw_pending) {
      using K = ::ow::tui::MouseEventKind;
      if (mouse->kind == K::Down || mouse->kind == K::Up || mouse->kind == K::Drag) {
        if (auto drawn = draw_if_needed(state, run, handlers); !drawn) return std::unexpected(drawn.error());
      }
    }
    if (const auto* key = event.get_if<::ow::tui::KeyEvent>(); key && key->kind != ::ow::tui::KeyEventKind::Release) {
      handlers.record_key_event(state, *key);
    }
    const TerminalAction action = handlers.handle_event(state, event);
    if (action.is<TerminalAction::Quit>()) return RenderLoopExit{RenderLoopExit::Kind::Terminate};
    if (action.is<TerminalAction::Detach>()) return RenderLoopExit{RenderLoopExit::Kind::Detach};
    if (action.is<TerminalAction::Resize>()) {
      if (event.get_if<::ow::tui::Resize>()) {
        if (resize_keyboard_repush_) resize_keyboard_repush_();
        state.invalidate_wrap_cache();
      }
      run.needs_draw = true;
      return std::optional<RenderLoopExit>{};
    }
    if (action.is<TerminalAction::Ignore>() || action.is<TerminalAction::NoAction>()) return std::optional<RenderLoopExit>{};
    if (action.is<TerminalAction::OpenEditor>()) {
      source.disarm();
      run.quarantine.state = Quarantine::EditorActive{};
      state.drag_selection.reset();
      run.autoscroll_deadline.reset();
    }
    return dispatch(action, state, run, source, handlers);
  }

  template <class External>
  ExternalItemResult process_external_item(External item, AppState& state, LoopRun& run,
                                           ExternalHandler<External>& handler) {
    const bool editor_was_open = state.editor_open;
    const ExternalFlags flags = handler.handle_external_event(state, std::move(item));
    ExternalItemResult result;
    result.exit = take_pending_exit(state);
    if (result.exit) return result;
    if (flags.clear_first) run.clear_pending = true;
    if (flags.redraw) run.needs_draw = true;
    result.stop_batch = flags.stop_draining;
    result.editor_finished = editor_was_open && !state.editor_open;
    return result;
  }

  // The external branch with its first item: a batch of at most 16, a frame, the quarantine
  // entry after an editor, one terminal poll, then the channel's end when it was seen.
  // `try_next` polls the channel without waiting: an item, the end (nullopt inside), or
  // nothing ready (nullopt outside).
  template <class External, class TryNext>
  LoopStep process_external_batch(External first, TryNext&& try_next, AppState& state, LoopRun& run,
                                  ::ow::tui::TerminalEventSource& source, RenderLoopHandlers& handlers,
                                  ExternalHandler<External>& external) {
    std::optional<External> item(std::move(first));
    ExternalItemResult last;
    for (std::size_t processed = 0; item;) {
      last = process_external_item(std::move(*item), state, run, external);
      item.reset();
      if (last.exit) return last.exit;
      if (last.stop_batch || last.editor_finished || ++processed == kExternalBatchLimit) break;
      std::optional<std::optional<External>> next = try_next();
      if (!next) break;
      if (!*next) {
        run.external_closed = true;
        break;
      }
      item = std::move(*next);
    }
    if (auto drawn = draw_if_needed(state, run, handlers); !drawn) return std::unexpected(drawn.error());
    if (last.editor_finished && !state.editor_open &&
        std::holds_alternative<Quarantine::EditorActive>(run.quarantine.state)) {
      enter_editor_quarantine(source, run);
    }
    if (std::optional<::ow::tui::InputItem> polled = source.poll_next()) {
      LoopStep step = process_terminal_item(*polled, state, run, source, handlers);
      if (!step || *step) return step;
    }
    if (run.external_closed) return external_channel_closed(state, run, handlers);
    return std::optional<RenderLoopExit>{};
  }

  // The channel ended: one last frame shows the disconnected state.
  LoopStep external_channel_closed(AppState& state, LoopRun& run, RenderLoopHandlers& handlers) {
    handlers.mark_disconnected(state, clock_.now());
    run.needs_draw = true;
    if (auto drawn = draw_if_needed(state, run, handlers); !drawn) return std::unexpected(drawn.error());
    return RenderLoopExit::involuntary(InvoluntaryDetachReason::ExternalChannelClosed);
  }

  void enter_editor_quarantine(::ow::tui::TerminalEventSource& source, LoopRun& run) {
    source.arm();
    run.consecutive_input_errors = 0;
    const rt::Instant now = clock_.now();
    run.quarantine.state = Quarantine::Draining{now + kQuarantineQuiet, now + kQuarantineHard};
    run.needs_draw = true;
  }

  // The deadline branches; each acts only when its deadline is set and reached.
  void on_next_frame_deadline(AppState& state, LoopRun& run) {
    if (!redraw_timers_run(state, run)) return;
    if (state.next_frame_pending) run.needs_draw = true;
    run.next_frame_deadline.reset();
  }
  void on_fast_redraw_deadline(AppState& state, LoopRun& run) {
    if (!redraw_timers_run(state, run)) return;
    if (state.fast_redraw_pending) run.needs_draw = true;
    run.fast_redraw_deadline.reset();
  }
  void on_animation_deadline(AppState& state, LoopRun& run, RenderLoopHandlers& handlers) {
    if (!redraw_timers_run(state, run)) return;
    if (animating(state, handlers)) run.needs_draw = true;
    animation_deadline_.reset();
  }
  LoopStep on_autoscroll_deadline(AppState& state, LoopRun& run, ::ow::tui::TerminalEventSource& source,
                                  RenderLoopHandlers& handlers) {
    if (!redraw_timers_run(state, run)) return std::optional<RenderLoopExit>{};
    run.autoscroll_deadline.reset();
    return dispatch(handlers.selection_autoscroll_action(), state, run, source, handlers);
  }
  LoopStep on_quiet_deadline(AppState& state, LoopRun& run, ::ow::tui::TerminalEventSource& source,
                             RenderLoopHandlers& handlers) {
    const auto* draining = run.quarantine.draining();
    if (!draining) return std::optional<RenderLoopExit>{};
    const rt::Instant now = clock_.now();
    if (now < draining->quiet_deadline && now < draining->hard_deadline) return std::optional<RenderLoopExit>{};
    if (const std::optional<std::size_t> dropped = finish_quarantine(state, run.quarantine, run.clear_pending, source)) {
      OW_LOG(base::log::Level::debug, kQuarantineTarget, "terminal quarantine ended",
             {"generation", source.generation()}, {"dropped", *dropped});
      if (auto drawn = draw_if_needed(state, run, handlers); !drawn) return std::unexpected(drawn.error());
    }
    return std::optional<RenderLoopExit>{};
  }
  void on_flash_deadline(AppState& state, LoopRun& run) {
    if (!run.flash_deadline || !state.status_flash) return;
    if (state.status_flash->expires_at != *run.flash_deadline || clock_.now() < *run.flash_deadline) return;
    state.status_flash.reset();
    run.needs_draw = true;
  }

 private:
  static bool animating(const AppState& state, RenderLoopHandlers& handlers) {
    return state.frame_animating || handlers.subagent_band_preparation_pending(state);
  }
  static bool redraw_timers_run(const AppState& state, const LoopRun& run) {
    return !state.editor_open && run.quarantine.idle();
  }

  LoopStep dispatch(const TerminalAction& action, AppState& state, LoopRun& run,
                    ::ow::tui::TerminalEventSource& source, RenderLoopHandlers& handlers) {
    const DispatchFlags flags = handlers.handle_terminal_event(state, action);
    if (std::holds_alternative<Quarantine::EditorActive>(run.quarantine.state) && !state.editor_open) {
      // The editor did not start: input keeps working at once.
      source.arm();
      run.consecutive_input_errors = 0;
      run.quarantine.state = Quarantine::Idle{};
    }
    if (auto exit = take_pending_exit(state)) return exit;
    if (flags.clear_first) run.clear_pending = true;
    if (flags.redraw) run.needs_draw = true;
    return std::optional<RenderLoopExit>{};
  }

  ::ow::tui::Terminal<B> terminal_;
  rt::Clock& clock_;
  LinkPlanSlot link_plan_;
  std::function<void(const AppState&)> state_observer_;
  std::function<void()> resize_keyboard_repush_;
  std::shared_ptr<FrameBoundarySink> terminal_title_sink_;
  std::shared_ptr<FrameBoundarySink> program_status_emitter_;
  std::optional<rt::Instant> animation_deadline_;
};

}  // namespace ow::cli::tui
