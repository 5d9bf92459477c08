#include "cli/tui/lifecycle/lifecycle.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <utility>

#include "base/ascii.hpp"
#include "base/log/log.hpp"
#include "base/text_space.hpp"
#include "base/utf8.hpp"
#include "tui_kit/caps.hpp"
#include "tui_kit/emergency.hpp"
#include "tui_kit/escape.hpp"
#include "tui_kit/writer.hpp"

extern char** environ;

namespace ow::cli::tui {
namespace {

constexpr std::string_view kLifecycleTarget = "ostrawind_cli::tui::lifecycle";

std::atomic<bool> g_lifecycle_entered{false};
bool g_terminal_titles_enabled = true;

bool set(const LifecycleEnvironment& env, const char* name) { return env.getenv(name).has_value(); }

LifecycleError capability(std::string detail) { return {LifecycleError::Kind::Capability, std::move(detail)}; }

}  // namespace

std::optional<DuderEnv> DuderEnv::from_process() {
  std::optional<std::string> flag, bin, pane;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const std::size_t eq = text.find('=');
    const std::string_view name = text.substr(0, eq);
    if (!base::is_valid_utf8(name)) return std::nullopt;
    if (eq == std::string_view::npos) continue;
    const std::string_view value = text.substr(eq + 1);
    if (name == "DUDER_ENV") flag = std::string(value);
    if (name == "DUDER_BIN_PATH") bin = std::string(value);
    if (name == "DUDER_PANE_ID") pane = std::string(value);
  }
  if (flag != "1" || !bin || !pane || bin->empty() || pane->empty()) return std::nullopt;
  if (!base::is_valid_utf8(*bin) || !base::is_valid_utf8(*pane)) return std::nullopt;
  return DuderEnv{*bin, *pane};
}

std::string LifecycleError::display() const {
  switch (kind) {
    case Kind::Capability:
      return "stage-1 capability failure: " + detail;
    case Kind::AltScreen:
      return "stage-2 capability failure: " + detail;
    case Kind::AlreadyEntered:
      return "terminal lifecycle already entered";
  }
  return detail;
}

LifecycleEnvironment LifecycleEnvironment::from_process() {
  LifecycleEnvironment env;
  env.input_fd = STDIN_FILENO;
  env.output_fd = STDERR_FILENO;
  env.getenv = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  env.in_duder_pane = [] { return DuderEnv::from_process().has_value(); };
  return env;
}

std::expected<ColorMode, std::string> decide_color_mode(const LifecycleEnvironment& env) {
  if (const std::optional<std::string> forced = env.getenv("OSTRAWIND_TUI_COLOR_MODE")) {
    const std::string mode = base::ascii_lowercase(base::trim_ascii(*forced));
    if (mode == "truecolor") return ColorMode::TrueColor;
    if (mode == "256") return ColorMode::Ansi256;
  }
  ::ow::tui::ColorEnvironment colors;
  colors.force_color = env.getenv("FORCE_COLOR");
  colors.clicolor_force = env.getenv("CLICOLOR_FORCE");
  colors.term = env.getenv("TERM");
  colors.colorterm = env.getenv("COLORTERM");
  colors.term_program = env.getenv("TERM_PROGRAM");
  switch (::ow::tui::detect_color_support(colors, ::isatty(env.output_fd) == 1)) {
    case ::ow::tui::ColorSupport::TrueColor:
      return ColorMode::TrueColor;
    case ::ow::tui::ColorSupport::Ansi256:
      return ColorMode::Ansi256;
    case ::ow::tui::ColorSupport::Basic:
    case ::ow::tui::ColorSupport::None:
      break;
  }
  if (colors.term) {
    if (const std::optional<int> max = ::ow::tui::terminfo_max_colors(*colors.term); max && *max >= 256) {
      return ColorMode::Ansi256;
    }
  }
  return std::unexpected(std::string("terminal does not support 256 colors"));
}

std::optional<std::string> keyboard_enhancement_suppression(const LifecycleEnvironment& env) {
  if (env.in_duder_pane && env.in_duder_pane()) return std::string("keyboard enhancement suppressed for duder pane");
  if (const std::optional<std::string> value = env.getenv("OSTRAWIND_TUI_DISABLE_KEYBOARD_ENHANCEMENT")) {
    const std::string lowered = base::ascii_lowercase(base::trim_ascii(*value));
    if (lowered == "1" || lowered == "true" || lowered == "yes") {
      return std::string("keyboard enhancement disabled by OSTRAWIND_TUI_DISABLE_KEYBOARD_ENHANCEMENT");
    }
  }
  return std::nullopt;
}

bool use_alternate_screen(config::TuiAltScreen setting, const LifecycleEnvironment& env) {
  switch (setting) {
    case config::TuiAltScreen::never:
      return false;
    case config::TuiAltScreen::always:
      return true;
    case config::TuiAltScreen::automatic:
      break;
  }
  return !set(env, "TMUX") && !set(env, "STY") && !set(env, "ZELLIJ");
}

bool lifecycle_entered() noexcept { return g_lifecycle_entered.load(); }

TerminalGuard::TerminalGuard(LifecycleEnvironment env)
    : env_(std::move(env)), raw_(std::make_unique<::ow::tui::RawMode>(env_.input_fd)) {}

TerminalGuard::TerminalGuard(TerminalGuard&& other) noexcept
    : env_(std::move(other.env_)),
      raw_(std::move(other.raw_)),
      dark_background_(other.dark_background_),
      color_mode_(other.color_mode_),
      alternate_screen_(other.alternate_screen_),
      mouse_capture_(other.mouse_capture_),
      bracketed_paste_(other.bracketed_paste_),
      keyboard_enhancement_(other.keyboard_enhancement_),
      resume_alternate_screen_(other.resume_alternate_screen_),
      resume_mouse_capture_(other.resume_mouse_capture_),
      resume_bracketed_paste_(other.resume_bracketed_paste_),
      resume_keyboard_enhancement_(other.resume_keyboard_enhancement_),
      paused_(other.paused_),
      restored_(other.restored_),
      last_suppression_(std::move(other.last_suppression_)) {
  other.moved_from_ = true;
}

TerminalGuard::~TerminalGuard() {
  if (!moved_from_) restore();
}

::ow::tui::IoResult<void> TerminalGuard::command(std::string_view bytes) {
  if (auto written = ::ow::tui::write_all(env_.output_fd, bytes); !written) return written;
  return {};
}

::ow::tui::IoResult<void> TerminalGuard::push_keyboard_enhancement() {
  if (std::optional<std::string> why = keyboard_enhancement_suppression(env_)) {
    if (why->find("duder") != std::string::npos) {
      OW_LOG(base::log::Level::info, kLifecycleTarget,
             "duder pane detected; keeping pane in default input mode so child editors do not receive doubled keys");
    }
    last_suppression_ = *why;
    return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
  }
  return command(::ow::tui::escape::kPushKeyboardFlags);
}

void TerminalGuard::flush_pending_terminal_input() {
  if (auto flushed = ::ow::tui::flush_pending_input(env_.input_fd); !flushed) {
    OW_LOG(base::log::Level::warn, kLifecycleTarget, "failed to flush pending terminal input: " + flushed.error().message());
  }
}

void TerminalGuard::pause() {
  if (restored_ || paused_) return;
  if (mouse_capture_) {
    (void)command(::ow::tui::escape::kDisableMouseCapture);
    mouse_capture_ = false;
    resume_mouse_capture_ = true;
  }
  if (bracketed_paste_) {
    (void)command(::ow::tui::escape::kDisableBracketedPaste);
    bracketed_paste_ = false;
    resume_bracketed_paste_ = true;
  }
  if (alternate_screen_) {
    (void)command(::ow::tui::escape::kLeaveAlternateScreen);
    alternate_screen_ = false;
    resume_alternate_screen_ = true;
  }
  if (keyboard_enhancement_) {
    (void)command(::ow::tui::escape::kPopKeyboardFlags);
    keyboard_enhancement_ = false;
    resume_keyboard_enhancement_ = true;
  }
  (void)command(::ow::tui::escape::kShowCursor);
  flush_pending_terminal_input();
  (void)raw_->disable();
  paused_ = true;
}

void TerminalGuard::resume() {
  if (restored_ || !paused_) return;
  (void)raw_->enable();
  flush_pending_terminal_input();
  if (std::exchange(resume_keyboard_enhancement_, false)) keyboard_enhancement_ = push_keyboard_enhancement().has_value();
  if (std::exchange(resume_alternate_screen_, false)) {
    alternate_screen_ = command(::ow::tui::escape::kEnterAlternateScreen).has_value();
  }
  (void)command(::ow::tui::escape::kHideCursor);
  if (std::exchange(resume_mouse_capture_, false)) mouse_capture_ = command(::ow::tui::escape::kEnableMouseCapture).has_value();
  if (std::exchange(resume_bracketed_paste_, false)) {
    bracketed_paste_ = command(::ow::tui::escape::kEnableBracketedPaste).has_value();
  }
  paused_ = false;
}

void TerminalGuard::refresh_keyboard_enhancement_after_resize() {
  if (restored_ || paused_ || !keyboard_enhancement_) return;
  if (!command(::ow::tui::escape::kPopKeyboardFlags)) {
    OW_LOG(base::log::Level::warn, kLifecycleTarget,
           "keyboard enhancement Pop failed during Resize re-push; leaving owned frame in place, retrying on the next "
           "Resize");
    return;
  }
  keyboard_enhancement_ = false;
  if (auto pushed = push_keyboard_enhancement(); pushed) {
    keyboard_enhancement_ = true;
  } else {
    OW_LOG(base::log::Level::warn, kLifecycleTarget,
           "keyboard enhancement Push failed during Resize re-push (" + describe(pushed.error()) +
               "); enhancement disabled for the rest of the session (later Resize events early-out on the disabled "
               "guard; only a fresh startup re-arms)");
  }
}

std::string TerminalGuard::describe(std::error_code error) const {
  if (error == std::errc::operation_not_supported && !last_suppression_.empty()) return last_suppression_;
  return error.message();
}

void TerminalGuard::restore() {
  if (restored_) return;
  (void)command(::ow::tui::escape::kEndSynchronizedUpdate);
  if (g_terminal_titles_enabled) {
    (void)command(::ow::tui::escape::clear_window_title(passthrough()));
  }
  if (paused_) {
    flush_pending_terminal_input();
  } else {
    if (bracketed_paste_) (void)command(::ow::tui::escape::kDisableBracketedPaste);
    if (mouse_capture_) (void)command(::ow::tui::escape::kDisableMouseCapture);
    if (alternate_screen_) (void)command(::ow::tui::escape::kLeaveAlternateScreen);
    if (keyboard_enhancement_) (void)command(::ow::tui::escape::kPopKeyboardFlags);
    (void)command(::ow::tui::escape::kShowCursor);
    flush_pending_terminal_input();
    (void)raw_->disable();
  }
  ::ow::tui::disarm_emergency_restore();
  g_lifecycle_entered.store(false);
  restored_ = true;
}

::ow::tui::escape::Passthrough TerminalGuard::passthrough() const {
  return ::ow::tui::escape::passthrough_for(env_.getenv("TMUX"), env_.getenv("STY"));
}

std::expected<TerminalGuard, LifecycleError> enter(const config::TuiConfig& config, LifecycleEnvironment env) {
  bool expected = false;
  if (!g_lifecycle_entered.compare_exchange_strong(expected, true)) {
    return std::unexpected(LifecycleError{LifecycleError::Kind::AlreadyEntered, {}});
  }
  g_terminal_titles_enabled = config.terminal_titles;
  const auto fail = [](LifecycleError error) {
    g_lifecycle_entered.store(false);
    return std::unexpected(std::move(error));
  };
  if (::isatty(env.output_fd) != 1) return fail(capability("stderr is not a TTY"));
  if (::isatty(env.input_fd) != 1) return fail(capability("stdin is not a TTY"));
  const std::expected<ColorMode, std::string> color = decide_color_mode(env);
  if (!color) return fail(capability(color.error()));

  TerminalGuard guard(std::move(env));
  guard.color_mode_ = *color;
  if (auto raw = guard.raw_->enable(); !raw) {
    guard.restored_ = true;
    return fail(capability("cannot enter raw mode: " + raw.error().message()));
  }
  // The crash restore: a title clear in the multiplexer's form, then the modes off and the
  // cursor shown, the input flushed and the saved settings put back.
  const std::string title_clear =
      g_terminal_titles_enabled ? ::ow::tui::escape::clear_window_title(guard.passthrough()) : std::string();
  ::ow::tui::install_emergency_handlers();
  (void)::ow::tui::arm_emergency_restore(title_clear, guard.env_.input_fd, &guard.raw_->saved());

  const ::ow::tui::BackgroundProbe probe = ::ow::tui::query_background(guard.env_.input_fd, guard.env_.output_fd);
  if (!probe.failure.empty()) {
    OW_LOG(base::log::Level::debug, kLifecycleTarget, "terminal background detection failed: " + probe.failure);
  }
  guard.dark_background_ = probe.background == ::ow::tui::Background::Dark;

  if (auto pushed = guard.push_keyboard_enhancement(); pushed) {
    guard.keyboard_enhancement_ = true;
  } else {
    OW_LOG(base::log::Level::warn, kLifecycleTarget, "failed to enable keyboard enhancement: " + guard.describe(pushed.error()));
  }
  if (use_alternate_screen(config.alt_screen, guard.env_)) {
    if (auto entered = guard.command(::ow::tui::escape::kEnterAlternateScreen); !entered) {
      guard.restore();
      return std::unexpected(
          LifecycleError{LifecycleError::Kind::AltScreen, "alt-screen not supported: " + entered.error().message()});
    }
    guard.alternate_screen_ = true;
  }
  if (config.mouse.enabled) {
    if (auto enabled = guard.command(::ow::tui::escape::kEnableMouseCapture); enabled) {
      guard.mouse_capture_ = true;
    } else {
      OW_LOG(base::log::Level::warn, kLifecycleTarget, "failed to enable mouse capture: " + enabled.error().message());
    }
  }
  if (auto enabled = guard.command(::ow::tui::escape::kEnableBracketedPaste); enabled) {
    guard.bracketed_paste_ = true;
  } else {
    OW_LOG(base::log::Level::warn, kLifecycleTarget, "failed to enable bracketed paste: " + enabled.error().message());
  }
  return guard;
}

}  // namespace ow::cli::tui
