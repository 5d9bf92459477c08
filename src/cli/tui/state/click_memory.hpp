// The last click of each kind the mouse handling pairs into double-clicks: a second matching
// click within the window fires and erases the stored one, so a third click starts a new pair.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/tui/state/navigation.hpp"
#include "rt/clock.hpp"

namespace ow::cli::tui {

struct StoredClick {
  HitTarget target;
  std::uint16_t column = 0, row = 0;
  std::string destination;  // a link's
  rt::Instant at{};
  friend bool operator==(const StoredClick&, const StoredClick&) = default;
};

struct ClickMemory {
  std::optional<StoredClick> card, prompt, link, session_label, flag_row;
  friend bool operator==(const ClickMemory&, const ClickMemory&) = default;
};

}  // namespace ow::cli::tui
