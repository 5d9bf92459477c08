// The render-loop handlers' drawing half: every frame is the screen layout's. The attach
// sequence derives its production handlers from this and supplies the event halves.
#pragma once

#include "cli/tui/command_help/key_vocabulary.hpp"
#include "cli/tui/interrogative_takeover/screen_drawer.hpp"
#include "cli/tui/layout/completion_popup.hpp"
#include "cli/tui/layout/help_overlay.hpp"
#include "cli/tui/layout/history_search_drawer.hpp"
#include "cli/tui/layout/screen_renderer.hpp"
#include "cli/tui/links/frame_links.hpp"
#include "cli/tui/popups/dialog.hpp"
#include "cli/tui/popups/feedback_modal_view.hpp"
#include "cli/tui/popups/license_viewer.hpp"
#include "cli/tui/popups/rewind_confirmation.hpp"
#include "cli/tui/popups/rewind_picker.hpp"
#include "cli/tui/render_loop/handlers.hpp"

namespace ow::cli::tui {

// The floating windows drawn by views of their own: the quit confirmation and the error dialog
// over the frame, the help overlay and the document viewer in their window.
class DialogWindowDrawer final : public WindowDrawer {
 public:
  std::optional<::ow::tui::Rect> draw(FloatingWindow kind, ::ow::tui::Rect frame, ::ow::tui::Rect window,
                                      ::ow::tui::Buffer& buffer, AppState& state, const tui_theme::Theme& theme,
                                      const config::TuiKeyboardConfig& keyboard) override {
    if (kind == FloatingWindow::HelpOverlay) {
      render_help_overlay(window, buffer, state, theme, keyboard);
      return std::nullopt;
    }
    if (kind == FloatingWindow::LicenseViewer) {
      render_document_viewer(state, window, buffer, theme, keyboard);
      return std::nullopt;
    }
    if (kind == FloatingWindow::Feedback) {
      render_feedback_modal(window, buffer, state, theme, keyboard);
      return std::nullopt;
    }
    if (kind == FloatingWindow::RewindPicker) {
      if (!state.rewind_picker) return std::nullopt;
      return rewind_picker::render(*state.rewind_picker, window, buffer, theme, base::now_utc());
    }
    if (kind == FloatingWindow::RewindConfirmation) {
      if (!state.rewind_confirmation) return std::nullopt;
      const ::ow::tui::Rect drawn = rewind_confirmation::render(*state.rewind_confirmation, frame, buffer, theme);
      if (drawn.width == 0 || drawn.height == 0) return std::nullopt;
      return drawn;
    }
    return draw_dialog_window(kind, frame, buffer, state, theme);
  }
  std::optional<::ow::tui::Position> feedback_cursor(::ow::tui::Rect, const AppState& state) const override {
    return feedback_cursor_position(state);
  }
};

class ScreenRenderLoopHandlers : public RenderLoopHandlers {
 public:
  explicit ScreenRenderLoopHandlers(const config::TuiConfig& config)
      : keyboard_(config.keyboard), takeover_(keyboard_), completion_(keyboard_), screen_(config) {
    screen_.drawers().history_search = &history_search_;
    screen_.drawers().takeover = &takeover_;
    screen_.drawers().completion = &completion_;
    screen_.drawers().windows = &dialogs_;
  }
  ScreenRenderLoopHandlers(const ScreenRenderLoopHandlers&) = delete;  // the screen points at its drawers
  ScreenRenderLoopHandlers& operator=(const ScreenRenderLoopHandlers&) = delete;

  std::optional<::ow::tui::Position> render(AppState& state, ::ow::tui::Frame& frame) override {
    return screen_.render(state, frame);
  }
  FrameLinkEmission frame_emission(const AppState& state) override { return ::ow::cli::tui::frame_emission(state); }
  void record_key_event(AppState& state, const ::ow::tui::KeyEvent& key) override {
    state.record_key_event(command_help::describe_key_event(key));
  }

  ScreenRenderer& screen() noexcept { return screen_; }

 private:
  config::TuiKeyboardConfig keyboard_;
  HistorySearchPopupDrawer history_search_;
  InterrogativeTakeoverDrawer takeover_;
  CompletionPopupDrawer completion_;
  DialogWindowDrawer dialogs_;
  ScreenRenderer screen_;
};

}  // namespace ow::cli::tui
