#include "cli/tui/surface/animation_context.hpp"

#include "cli/tui/surface/card.hpp"

namespace ow::cli::tui {

namespace {

bool key_marks(const CardKey& key, std::size_t index) {
  switch (key.tag) {
    case CardKeyTag::Entry: return key.value64 == index;
    case CardKeyTag::EntryRange:
    case CardKeyTag::ToolGroup: return key.value32 == index;
    default: return false;
  }
}

}  // namespace

std::uint8_t animation_head_token(const AnimationContext& context, const CardKey& key) {
  for (const CardAnimation& animation : context.running) {
    if (key_marks(key, animation.card_index)) return animation.token;
  }
  return kNoThemeToken;
}

}  // namespace ow::cli::tui
