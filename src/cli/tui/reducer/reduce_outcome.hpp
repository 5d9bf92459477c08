// What one reduced daemon event asks of the render loop: repaint, refresh, animate, retitle.
// The reducers change the state in place and describe every follow-up here; they do no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/tui/state/window_title_state.hpp"
#include "core/ids/uuid_ids.hpp"

namespace ow::cli::tui {

enum class ReducerAnimationKind : std::uint8_t { turn_error, tool_success, tool_error };
struct ReducerAnimation {
  std::size_t card_index = 0;
  ReducerAnimationKind kind = ReducerAnimationKind::turn_error;
  friend bool operator==(const ReducerAnimation&, const ReducerAnimation&) = default;
};

// The default value asks for nothing.
struct ReduceOutcome {
  std::vector<ReducerAnimation> animations;
  std::optional<WindowTitleTransition> window_title;
  bool redraw = false;
  bool next_frame_flag = false;
  bool conversation_changed = false;
  bool refresh_state = false;
  bool refresh_history = false;
  bool invalidate_history = false;  // takes precedence over refresh_history
  bool local_turn_cleared = false;  // a snapshot ended the local turn: the jobs follow-up starts

  // Out of line (reducer.cpp): inline, their copies and comparison of the animation list and
  // the title transition would be instantiated in every file that includes this.
  static ReduceOutcome changed();
  static ReduceOutcome redraw_only();
  ReduceOutcome with_window_title(WindowTitleTransition t) &&;
  bool empty() const;
  friend bool operator==(const ReduceOutcome&, const ReduceOutcome&) = default;
};

}  // namespace ow::cli::tui
