// The floating windows the interface shows over the conversation, at most one at a time (the
// help overlay remembers the window it covers).
#pragma once

#include <cstdint>

namespace ow::cli::tui {

enum class FloatingWindow : std::uint8_t {
  TodoViewer = 0,
  JobsViewer = 1,
  HelpOverlay = 2,
  RewindConfirmation = 3,
  QuitConfirmation = 4,
  ErrorDialog = 5,
  InputDebug = 6,
  RewindPicker = 7,
  Feedback = 8,
  LicenseViewer = 9,
  PluginsViewer = 10,
  None = 11,
};

}  // namespace ow::cli::tui
