// What the application state knows of the terminal window title: the session title, whether
// it was applied, and its live observation. Title transitions and the escapes that write
// them grow here with the render loop.
#pragma once

#include <cstdint>
#include <string>

namespace ow::cli::tui {

struct WindowTitleState {
  std::string title;
  bool applied = false;
  // The animated marker: while working, one frame of 14 every third tick.
  bool working = false;
  std::uint8_t frame_tick = 0;  // 0..2
  std::uint8_t frame = 0;       // 0..13
  bool suppress_output = false;
  // What the marker shows: 0 idle, 1 working, 2 awaiting input, 3 turn finished, 4 failures.
  std::uint8_t phase = 0;
  std::uint32_t failures = 0;
  std::string last_attention;  // the key last rung for; empty since idle
  std::uint64_t changes = 0;

  // Records a title the daemon reported; true when it is now shown (applied and not empty).
  bool observe_live_title(std::string live_title, bool title_applied);
  friend bool operator==(const WindowTitleState&, const WindowTitleState&) = default;
};

}  // namespace ow::cli::tui
