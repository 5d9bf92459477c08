// The terminal lifecycle: `enter` checks the terminal and turns the interface's modes on,
// the guard's `pause`/`resume` hand the terminal to a child program and back, and dropping
// the guard gives the terminal back. Only one guard lives at a time per process. A crash while
// entered restores through the toolkit's precomputed emergency restore.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "config/tui.hpp"
#include "tui_kit/escape.hpp"
#include "tui_kit/tty.hpp"

namespace ow::cli::tui {

// The duder pane's environment; present only when DUDER_ENV is "1" and both values are set,
// non-empty and valid UTF-8.
struct DuderEnv {
  std::string bin_path;
  std::string pane_id;
  static std::optional<DuderEnv> from_process();
  friend bool operator==(const DuderEnv&, const DuderEnv&) = default;
};

struct LifecycleError {
  enum class Kind : std::uint8_t { Capability = 0, AltScreen = 1, AlreadyEntered = 3 };
  Kind kind = Kind::Capability;
  std::string detail;
  std::string display() const;
  friend bool operator==(const LifecycleError&, const LifecycleError&) = default;
};

// What `enter` reads of the process, so tests can run it on a pseudo-terminal.
struct LifecycleEnvironment {
  int input_fd = 0;
  int output_fd = 2;
  std::function<std::optional<std::string>(const char*)> getenv;
  std::function<bool()> in_duder_pane;
  static LifecycleEnvironment from_process();
};

enum class ColorMode : std::uint8_t { TrueColor = 0, Ansi256 = 1 };

// OSTRAWIND_TUI_COLOR_MODE, then the declared colour support, then terminfo `colors`.
std::expected<ColorMode, std::string> decide_color_mode(const LifecycleEnvironment& env);
// Whether the keyboard flags are suppressed, and why (the error text); nothing when not.
std::optional<std::string> keyboard_enhancement_suppression(const LifecycleEnvironment& env);
bool use_alternate_screen(config::TuiAltScreen setting, const LifecycleEnvironment& env);

class TerminalGuard {
 public:
  TerminalGuard(TerminalGuard&& other) noexcept;
  TerminalGuard& operator=(TerminalGuard&&) = delete;
  ~TerminalGuard();

  void pause();
  void resume();
  void refresh_keyboard_enhancement_after_resize();
  // Restores now (what dropping does).
  void restore();

  bool dark_background() const noexcept { return dark_background_; }
  ColorMode color_mode() const noexcept { return color_mode_; }
  bool alternate_screen() const noexcept { return alternate_screen_; }
  bool mouse_capture() const noexcept { return mouse_capture_; }
  bool bracketed_paste() const noexcept { return bracketed_paste_; }
  bool keyboard_enhancement() const noexcept { return keyboard_enhancement_; }
  bool paused() const noexcept { return paused_; }

 private:
  friend std::expected<TerminalGuard, LifecycleError> enter(const config::TuiConfig&, LifecycleEnvironment);
  explicit TerminalGuard(LifecycleEnvironment env);

  ::ow::tui::IoResult<void> command(std::string_view bytes);
  ::ow::tui::IoResult<void> push_keyboard_enhancement();
  void flush_pending_terminal_input();
  std::string describe(std::error_code error) const;
  ::ow::tui::escape::Passthrough passthrough() const;

  LifecycleEnvironment env_;
  std::unique_ptr<::ow::tui::RawMode> raw_;
  bool dark_background_ = true;
  ColorMode color_mode_ = ColorMode::Ansi256;
  bool alternate_screen_ = false, mouse_capture_ = false, bracketed_paste_ = false, keyboard_enhancement_ = false;
  bool resume_alternate_screen_ = false, resume_mouse_capture_ = false, resume_bracketed_paste_ = false,
       resume_keyboard_enhancement_ = false;
  bool paused_ = false, restored_ = false, moved_from_ = false;
  std::string last_suppression_;
};

std::expected<TerminalGuard, LifecycleError> enter(const config::TuiConfig& config,
                                                   LifecycleEnvironment env = LifecycleEnvironment::from_process());

bool lifecycle_entered() noexcept;

}  // namespace ow::cli::tui
