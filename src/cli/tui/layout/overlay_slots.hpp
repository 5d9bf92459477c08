// The five overlay places of a frame and the drawers that fill them. Each slot is one small
// interface, so the history search popup, the takeover views, the completion popup and the
// dialogs and viewers plug in without touching the composer. An empty slot draws nothing,
// records no region and gives no cursor.
#pragma once

#include <cstdint>
#include <optional>

#include "cli/tui/layout/layout_areas.hpp"
#include "cli/tui/state/floating_window.hpp"
#include "config/tui_keyboard.hpp"
#include "tui_kit/buffer.hpp"
#include "tui_theme/theme.hpp"

namespace ow::cli::tui {

struct AppState;

// Frame step 10: the popup anchored to the bottom of the conversation.
class HistorySearchDrawer {
 public:
  virtual ~HistorySearchDrawer() = default;
  virtual bool is_open(const AppState& state) const = 0;
  // Draws into `conversation`; adds its rectangle to the overlay rectangles; its cursor.
  virtual std::optional<::ow::tui::Position> draw(::ow::tui::Rect conversation, ::ow::tui::Buffer& buffer,
                                                  AppState& state, const tui_theme::Theme& theme) = 0;
};

// Frame steps 15 and 21: the interrogative takeover in place of the prompt input.
class TakeoverDrawer {
 public:
  virtual ~TakeoverDrawer() = default;
  virtual InputHeightRequest height_request(const AppState& state, std::uint16_t width) const = 0;
  virtual bool is_plugin_capability_prompt(const AppState& state) const = 0;
  virtual void draw(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, AppState& state,
                    const tui_theme::Theme& theme) = 0;
  virtual std::optional<::ow::tui::Position> cursor(::ow::tui::Rect area, const AppState& state) const = 0;
};

// Frame step 17: the completion popup in the completion rows.
class CompletionDrawer {
 public:
  virtual ~CompletionDrawer() = default;
  virtual void draw(::ow::tui::Rect menu, ::ow::tui::Buffer& buffer, AppState& state,
                    const tui_theme::Theme& theme) = 0;
};

// Frame step 20: the windows the host does not draw itself (viewers, help, feedback, dialogs).
class WindowDrawer {
 public:
  virtual ~WindowDrawer() = default;
  // Draws the window; a dialog drawn over the whole frame returns its own rectangle, which
  // gets one more floating-window region.
  virtual std::optional<::ow::tui::Rect> draw(FloatingWindow kind, ::ow::tui::Rect frame, ::ow::tui::Rect window,
                                              ::ow::tui::Buffer& buffer, AppState& state,
                                              const tui_theme::Theme& theme,
                                              const config::TuiKeyboardConfig& keyboard) = 0;
  // Where the feedback form shows the cursor.
  virtual std::optional<::ow::tui::Position> feedback_cursor(::ow::tui::Rect window, const AppState& state) const = 0;
};

struct OverlayDrawers {
  HistorySearchDrawer* history_search = nullptr;
  TakeoverDrawer* takeover = nullptr;
  CompletionDrawer* completion = nullptr;
  WindowDrawer* windows = nullptr;
};

}  // namespace ow::cli::tui
