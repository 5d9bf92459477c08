#include "cli/tui/state/navigation.hpp"

#include <algorithm>

namespace ow::cli::tui {

void LayoutHitMap::clear() noexcept { regions_.clear(); }

void LayoutHitMap::push_region(::ow::tui::Rect rect, HitTarget target) {
  if (rect.is_empty()) return;
  regions_.push_back({target, rect});
}

HitTarget LayoutHitMap::hit_test(std::uint16_t x, std::uint16_t y) const {
  for (auto it = regions_.rbegin(); it != regions_.rend(); ++it) {
    if (it->rect.contains(::ow::tui::Position{x, y})) return it->target;
  }
  return HitTarget::none();
}

bool is_card_expanded(const CardExpansion& expansion, const CardKey& key, bool expanded_by_default) {
  return (expansion.expanded.contains(key) || expanded_by_default) && !expansion.collapsed.contains(key);
}

void set_card_expanded(CardExpansion& expansion, const CardKey& key, bool expanded) {
  bool changed = false;
  if (expanded) {
    changed |= expansion.expanded.insert(key).second;
    changed |= expansion.collapsed.erase(key) > 0;
  } else {
    changed |= expansion.expanded.erase(key) > 0;
    changed |= expansion.collapsed.insert(key).second;
  }
  if (changed) ++expansion.revision;
}

void forget_card(CardExpansion& expansion, const CardKey& key, std::optional<CardKey>& selected) {
  const bool was_in = (expansion.expanded.erase(key) + expansion.collapsed.erase(key)) > 0;
  if (was_in) ++expansion.revision;
  if (selected && *selected == key) selected.reset();
}

void rename_card(CardExpansion& expansion, const CardKey& old_key, const CardKey& new_key,
                 std::optional<CardKey>& selected) {
  if (old_key == new_key) return;
  bool moved = false;
  for (auto* set : {&expansion.expanded, &expansion.collapsed}) {
    if (set->erase(old_key) > 0) {
      set->insert(new_key);
      moved = true;
    }
  }
  if (moved) ++expansion.revision;
  if (selected && *selected == old_key) selected = new_key;
}

std::vector<CardKey> expansion_keys(const CardExpansion& expansion) {
  std::vector<CardKey> out(expansion.expanded.begin(), expansion.expanded.end());
  out.insert(out.end(), expansion.collapsed.begin(), expansion.collapsed.end());
  return out;
}

std::optional<NavStep> navigation_step(CardNavigation action) {
  switch (action) {
    case CardNavigation::Previous: return NavStep::Up;
    case CardNavigation::Next: return NavStep::Down;
    case CardNavigation::PageUp: return NavStep::PageUp;
    case CardNavigation::PageDown: return NavStep::PageDown;
    case CardNavigation::Collapse:
    case CardNavigation::Expand: break;
  }
  return std::nullopt;
}

std::size_t step_index(std::size_t index, NavStep step, std::size_t count) {
  const std::size_t last = count == 0 ? 0 : count - 1;
  switch (step) {
    case NavStep::Up:
      return index == 0 ? 0 : index - 1;
    case NavStep::Down:
      return index >= last ? last : index + 1;
    case NavStep::PageUp:
      return index < 5 ? 0 : index - 5;
    case NavStep::PageDown:
      return index >= last || last - index < 5 ? last : index + 5;
  }
  return index;
}

NearestCard nearest_card_index(const CardKey& key, std::span<const CardKey> keys) {
  if (keys.empty()) return {};
  if (key.is_none()) return {true, 0};
  if (const auto it = std::find(keys.begin(), keys.end(), key); it != keys.end()) {
    return {true, static_cast<std::size_t>(it - keys.begin())};
  }
  const std::size_t last = keys.size() - 1;
  std::uint64_t e = 0;
  switch (key.tag) {
    case CardKeyTag::Entry:
      e = key.value64;
      break;
    case CardKeyTag::EntryRange:
    case CardKeyTag::ToolGroup:
      e = key.value32;
      break;
    default:
      return {true, last};
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const CardKey& k = keys[i];
    const bool later = (k.tag == CardKeyTag::Entry && k.value64 >= e) ||
                       ((k.tag == CardKeyTag::EntryRange || k.tag == CardKeyTag::ToolGroup) && k.value32 >= e) ||
                       k.tag == CardKeyTag::StreamingRange || k.tag == CardKeyTag::Unanchored;
    if (later) return {true, i};
  }
  return {true, last};
}

CardKey choose_start_card(const CardKey& preferred, const CardKey& fallback, std::span<const CardKey> keys) {
  const auto listed = [&](const CardKey& k) {
    return !k.is_none() && std::find(keys.begin(), keys.end(), k) != keys.end();
  };
  if (listed(preferred)) return preferred;
  if (listed(fallback)) return fallback;
  return keys.empty() ? CardKey::none() : keys.back();
}

}  // namespace ow::cli::tui
