// One whole frame of the interface, composed in a fixed order: the conversation, the updates
// bar, the sidebar, the strips and rules, the prompt, the status line and the overlays, with
// the frame's mouse regions and the cursor. Created once per attached session; between frames
// it keeps only the surface state, the updates bar caches and the clock override.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/timestamp.hpp"
#include "cli/tui/layout/layout_areas.hpp"
#include "cli/tui/layout/overlay_slots.hpp"
#include "cli/tui/layout/updates_bar.hpp"
#include "cli/tui/status_line/status_line.hpp"
#include "cli/tui/surface/surface_frame.hpp"
#include "cli/tui/surface/surface_snapshot.hpp"
#include "config/tui.hpp"
#include "tui_kit/buffer.hpp"
#include "tui_theme/theme.hpp"

namespace ow::cli::tui {

struct AppState;

class TuiLayout {
 public:
  // Copies the configuration; HOME is read once here for the status line's directory.
  static TuiLayout create(const config::TuiConfig& config);

  std::optional<::ow::tui::Position> render(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, AppState& state,
                                            const tui_theme::Theme& theme, const OverlayDrawers& drawers = {},
                                            const AnimationContext* animations = nullptr);

  // The areas of the last frame, for tests and the input handling.
  const LayoutAreas& last_areas() const noexcept { return areas_; }

  config::TuiConfig config;
  StatusLineModules status_line_modules;
  ConversationSurfaceState surface;
  SurfaceSnapshotHolder snapshot;
  std::optional<base::Timestamp> clock_override;
  UpdatesBarCaches updates_bar;
  std::optional<std::string> home;

 private:
  LayoutAreas areas_;
};

// The prompt mode the frame draws: 0 with a takeover pending, else the shell modes of the
// command mode, the slash mode for a text that starts with "/", plain otherwise.
PromptRenderMode frame_prompt_mode(const AppState& state);

// The sidebar's start state from the configuration, for a freshly attached state.
void apply_sidebar_default_state(AppState& state, const config::TuiConfig& config);

}  // namespace ow::cli::tui
