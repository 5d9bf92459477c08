// The running card animations as the surface sees them: which card each one marks and the
// theme token it paints that card's head with. The render loop builds it from its scheduler
// before every frame; the surface only looks tokens up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cli/tui/state/card_key.hpp"

namespace ow::cli::tui {

struct CardAnimation {
  std::size_t card_index = 0;  // the card the reducer named
  std::uint8_t token = 0;      // a `ThemeToken` byte
  friend bool operator==(const CardAnimation&, const CardAnimation&) = default;
};

struct AnimationContext {
  std::vector<CardAnimation> running;  // oldest first
  friend bool operator==(const AnimationContext&, const AnimationContext&) = default;
};

// The token of the first running animation whose card the key stands for (the card itself,
// or the card that starts its range or tool group); 69 (none) when no animation marks it.
std::uint8_t animation_head_token(const AnimationContext& context, const CardKey& key);

}  // namespace ow::cli::tui
