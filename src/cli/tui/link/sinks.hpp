// The render loop's sinks as the external-event handlers see them: the animation scheduler,
// the terminal bell, the window title (the escape sinks' interface: given the title text) and
// the terminal-orchestrator reporter, each with an inert and a recording implementation here. The render loop brings the
// ones that write to the terminal. Write failures of the sinks are dropped by every caller.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/escape_sinks/escape_sinks.hpp"
#include "cli/tui/reducer/reduce_outcome.hpp"
#include "cli/tui/surface/animation_context.hpp"
#include "cli/tui/state/window_title_state.hpp"
#include "rt/clock.hpp"
#include "tui_theme/token.hpp"

namespace ow::cli::tui {

// One running animation of the conversation surface.
class Animation {
 public:
  struct Step {
    bool changed = false;
    bool finished = false;
  };
  virtual ~Animation() = default;
  virtual Step tick(rt::Duration elapsed) = 0;
  virtual const ReducerAnimation& target() const = 0;
  // The theme token (a `ThemeToken` byte) the effect paints its card's head with.
  virtual std::uint8_t style_token() const = 0;
};

// Finishes once its elapsed time passes `limit_ns` (or reaches a whole second).
class TimedAnimation : public Animation {
 public:
  TimedAnimation(ReducerAnimation target, std::int64_t limit_ns) : target_(target), limit_ns_(limit_ns) {}
  Step tick(rt::Duration elapsed) override;
  const ReducerAnimation& target() const override { return target_; }
  rt::Duration elapsed() const { return elapsed_; }

 private:
  ReducerAnimation target_;
  std::int64_t limit_ns_;
  rt::Duration elapsed_{0};
};

// 320 ms in `completion_flash`: a finished tool call.
class FlashAnimation : public TimedAnimation {
 public:
  explicit FlashAnimation(ReducerAnimation target) : TimedAnimation(target, 319'999'999) {}
  std::uint8_t style_token() const override { return kFlashToken; }
  static constexpr auto kFlashToken = static_cast<std::uint8_t>(tui_theme::ThemeToken::completion_flash);
};
// 480 ms in `error_pulse`: a new error.
class PulseAnimation : public TimedAnimation {
 public:
  explicit PulseAnimation(ReducerAnimation target) : TimedAnimation(target, 479'999'999) {}
  std::uint8_t style_token() const override { return kPulseToken; }
  static constexpr auto kPulseToken = static_cast<std::uint8_t>(tui_theme::ThemeToken::error_pulse);
};

// The render loop's running animations by identifier. Identifiers stop at their maximum.
class AnimationScheduler {
 public:
  std::uint64_t insert(std::unique_ptr<Animation> animation);
  bool empty() const { return animations_.empty(); }
  std::size_t size() const { return animations_.size(); }
  // Advances every animation by the time since the last tick (nothing on the first) and
  // removes the finished ones; true when a frame is due.
  bool tick(rt::Instant now);
  const std::map<std::uint64_t, std::unique_ptr<Animation>>& animations() const { return animations_; }
  // What the surface paints from: each running animation's card and token, oldest first.
  AnimationContext context() const;

 private:
  std::map<std::uint64_t, std::unique_ptr<Animation>> animations_;
  std::uint64_t next_id_ = 0;
  std::optional<rt::Instant> last_tick_;
};

enum class BellMode : std::uint8_t { off, audible, automatic };

class TerminalBellSink {
 public:
  virtual ~TerminalBellSink() = default;
  virtual void ring(BellMode mode) = 0;
};
// The terminal orchestrator, told the live session title.
class OrchestratorReporter {
 public:
  virtual ~OrchestratorReporter() = default;
  virtual void report_title(std::string_view title) = 0;
};

// Rings with the BEL byte on `fd` (standard error in the attached interface) unless the mode is
// off; the terminal decides how an automatic bell shows. Write errors are ignored.
class FdTerminalBellSink final : public TerminalBellSink {
 public:
  explicit FdTerminalBellSink(int fd = 2) : fd_(fd) {}
  void ring(BellMode mode) override;

 private:
  int fd_;
};

// Inert sinks: for a session without a terminal, and for tests that do not look.
class InertBellSink final : public TerminalBellSink {
 public:
  void ring(BellMode) override {}
};
class InertEscapeSink final : public TerminalEscapeSink {
 public:
  ::ow::tui::IoResult<void> emit_escape(std::string_view) override { return {}; }
};
class InertReporter final : public OrchestratorReporter {
 public:
  void report_title(std::string_view) override {}
};

// Recording sinks: remember every call in order. The overrides are out of line (sinks.cpp):
// a virtual defined in the class instantiates its vector appends in every file that includes this.
class RecordingBellSink final : public TerminalBellSink {
 public:
  void ring(BellMode mode) override;
  std::vector<BellMode> rings;
};
class RecordingEscapeSink final : public TerminalEscapeSink {
 public:
  ::ow::tui::IoResult<void> emit_escape(std::string_view escape) override;
  std::vector<std::string> escapes;
  bool fail = false;
};
class RecordingReporter final : public OrchestratorReporter {
 public:
  void report_title(std::string_view title) override;
  std::vector<std::string> titles;
};

// The render loop's sink context.
struct RenderSinkContext {
  AnimationScheduler& scheduler;
  TerminalBellSink& bell;
  TerminalEscapeSink& title;
  OrchestratorReporter& reporter;
  BellMode bell_mode = BellMode::automatic;
  bool animations_enabled = true;
  bool terminal_title_enabled = true;
  bool slow_refresh = false;
};

}  // namespace ow::cli::tui
