// What the application state knows of the terminal window title: the session title, whether
// it was applied, and its live observation. Title transitions and the escapes that write
// them grow here with the render loop.
#pragma once

#include <string>

namespace ow::cli::tui {

struct WindowTitleState {
  std::string title;
  bool applied = false;

  // Records a title the daemon reported; true when it is now shown (applied and not empty).
  bool observe_live_title(std::string live_title, bool title_applied);
  friend bool operator==(const WindowTitleState&, const WindowTitleState&) = default;
};

}  // namespace ow::cli::tui
