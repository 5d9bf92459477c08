#include "cli/tui/surface/card_identity.hpp"

#include <algorithm>
#include <unordered_set>

#include "cli/tui/surface/derive.hpp"

namespace ow::cli::tui {

CardIdentityTables card_identity_tables(const ConversationView& view) {
  CardIdentityTables tables;
  tables.message_ordinals.assign(view.entries.size(), 0);
  for (std::size_t i = 0; i < view.entries.size(); ++i) {
    const ConversationEntry& e = view.entries[i];
    if (const auto* call = e.get_if<entry::ToolCall>()) {
      ++tables.call_id_counts[call->call_id];
    } else if (e.get_if<entry::AssistantMessage>()) {
      if (std::optional<core::PromptId> turn = view.entry_prompt_id(i)) {
        tables.message_ordinals[i] = tables.turn_message_counts[*turn]++;
      }
    }
  }
  return tables;
}

std::uint64_t message_ordinal(const CardIdentityTables& tables, std::uint64_t entry_index, const core::PromptId& turn) {
  if (entry_index < tables.message_ordinals.size()) return tables.message_ordinals[static_cast<std::size_t>(entry_index)];
  const auto it = tables.turn_message_counts.find(turn);
  return it == tables.turn_message_counts.end() ? 0 : it->second;
}

namespace {

bool call_id_unique(const CardIdentityTables& tables, const std::string& id) {
  const auto it = tables.call_id_counts.find(id);
  return it != tables.call_id_counts.end() && it->second == 1;
}

std::optional<CardIdentity> slot_identity(const CardSlot& slot, const CardIdentityTables& tables,
                                          const ConversationView& view) {
  const CardKey key = card_key_of(slot);
  if (slot.kind == CardKind::Tool && slot.anchored()) {
    const ConversationEntry* first = view.entry(slot.entry_index);
    const auto* call = first ? first->get_if<entry::ToolCall>() : nullptr;
    if (slot.sub == 4) {
      if (call && call_id_unique(tables, call->call_id)) return CardIdentity{CardIdentity::ToolCall{call->call_id}};
      return std::nullopt;
    }
    if (!call || slot.group_end_index < slot.entry_index) return std::nullopt;
    CardIdentity::ToolGroup group{call->call_id, {}};
    const std::uint64_t end = std::min<std::uint64_t>(slot.group_end_index, view.entries.size() - 1);
    for (std::uint64_t i = slot.entry_index; i <= end; ++i) {
      const auto* member = view.entries[static_cast<std::size_t>(i)].get_if<entry::ToolCall>();
      if (!member) continue;
      if (!call_id_unique(tables, member->call_id)) return std::nullopt;
      group.call_ids.insert(member->call_id);
    }
    return CardIdentity{std::move(group)};
  }
  std::optional<core::PromptId> turn;
  std::uint64_t ordinal = 0;
  if (slot.kind == CardKind::AgentResponse && key.tag == CardKeyTag::EntryRange) {
    turn = view.entry_prompt_id(slot.entry_index);
    if (turn) ordinal = message_ordinal(tables, slot.entry_index, *turn);
  } else if (slot.kind == CardKind::InFlightResponse && key.tag == CardKeyTag::StreamingRange && view.in_flight) {
    turn = view.in_flight->prompt_id;
    const auto it = tables.turn_message_counts.find(*turn);
    ordinal = it == tables.turn_message_counts.end() ? 0 : it->second;
  }
  if (!turn) return std::nullopt;
  if (slot.segment_is_thinking) {
    return CardIdentity{CardIdentity::ThinkingSegment{*turn, ordinal, slot.thinking_ordinal}};
  }
  return CardIdentity{CardIdentity::TextSegment{*turn, ordinal, slot.range_start.value_or(0)}};
}

}  // namespace

CardIdentityMap card_identity_map(std::span<const CardSlot> slots, const CardIdentityTables& tables,
                                  const ConversationView& view) {
  CardIdentityMap map;
  for (const CardSlot& slot : slots) {
    if (std::optional<CardIdentity> identity = slot_identity(slot, tables, view)) {
      map.insert_or_assign(card_key_of(slot), std::move(*identity));
    }
  }
  return map;
}

CardIdentityMap identity_map_for_slots(std::span<const CardSlot> slots, const ConversationView& view) {
  return card_identity_map(slots, card_identity_tables(view), view);
}

std::optional<CardIdentity> identity_of_key(IdentityMaps maps, const CardKey& key) {
  if (const auto it = maps.settled.find(key); it != maps.settled.end()) return it->second;
  if (const auto it = maps.streaming.find(key); it != maps.streaming.end()) return it->second;
  return std::nullopt;
}

std::optional<CardKey> unique_key_for_identity(IdentityMaps maps, const CardIdentity& identity) {
  std::optional<CardKey> found;
  std::size_t count = 0;
  for (const CardIdentityMap* map : {&maps.settled, &maps.streaming}) {
    for (const auto& [key, value] : *map) {
      if (value != identity) continue;
      if (++count > 1) return std::nullopt;
      found = key;
    }
  }
  return found;
}

namespace {

// Every identity of a pair of maps with its one key, or none where several keys carry it:
// the answers of `unique_key_for_identity` for all identities in one pass.
class UniqueKeys {
 public:
  explicit UniqueKeys(IdentityMaps maps) {
    for (const CardIdentityMap* map : {&maps.settled, &maps.streaming}) {
      for (const auto& [key, identity] : *map) {
        const auto [it, inserted] = keys_.try_emplace(identity, key);
        if (!inserted) it->second.reset();
      }
    }
  }
  std::optional<CardKey> find(const CardIdentity& identity) const {
    const auto it = keys_.find(identity);
    return it == keys_.end() ? std::nullopt : it->second;
  }

 private:
  std::map<CardIdentity, std::optional<CardKey>> keys_;
};

void forget_key(CardExpansion& expansion, std::optional<CardKey>& focused, const CardKey& key) {
  const bool held = expansion.expanded.erase(key) + expansion.collapsed.erase(key) > 0;
  if (held) ++expansion.revision;
  if (focused && *focused == key) focused.reset();
}

void move_key(CardExpansion& expansion, std::optional<CardKey>& focused, const CardKey& from, const CardKey& to) {
  if (from == to) return;
  const bool in_expanded = expansion.expanded.erase(from) > 0;
  const bool in_collapsed = expansion.collapsed.erase(from) > 0;
  if (in_expanded) expansion.expanded.insert(to);
  if (in_collapsed) expansion.collapsed.insert(to);
  if (in_expanded || in_collapsed) ++expansion.revision;
  if (focused && *focused == from) focused = to;
}

}  // namespace

void carry_card_state_by_identity(CardExpansion& expansion, std::optional<CardKey>& focused, IdentityMaps old_maps,
                                  IdentityMaps new_maps) {
  std::vector<CardKey> remembered;
  remembered.reserve(expansion.expanded.size() + expansion.collapsed.size() + 1);
  remembered.insert(remembered.end(), expansion.expanded.begin(), expansion.expanded.end());
  for (const CardKey& k : expansion.collapsed) {
    if (!expansion.expanded.contains(k)) remembered.push_back(k);
  }
  if (focused && !expansion.expanded.contains(*focused) && !expansion.collapsed.contains(*focused)) {
    remembered.push_back(*focused);
  }
  if (remembered.empty()) return;

  const UniqueKeys old_unique(old_maps);
  const UniqueKeys new_unique(new_maps);
  std::unordered_set<CardKey, CardKeyHash> used;
  std::uint64_t counter = 0;
  const auto temporary_key = [&] {
    if (used.empty()) {
      for (const CardIdentityMap* map : {&old_maps.settled, &old_maps.streaming, &new_maps.settled, &new_maps.streaming}) {
        for (const auto& [key, identity] : *map) used.insert(key);
      }
      used.insert(remembered.begin(), remembered.end());
    }
    const auto make = [](std::uint64_t n) {
      return CardKey{CardKeyTag::LspStatusRecord, 0, 0, n, to_byte(CardKind::LspStatus)};
    };
    while (used.contains(make(counter))) ++counter;
    return make(counter++);
  };

  std::vector<std::pair<CardKey, CardKey>> pending;
  for (const CardKey& key : remembered) {
    if (std::optional<CardIdentity> identity = identity_of_key(old_maps, key)) {
      const std::optional<CardKey> now = new_unique.find(*identity);
      const std::optional<CardKey> before = old_unique.find(*identity);
      if (!now || !before) {
        forget_key(expansion, focused, key);
      } else if (*now != key) {
        const CardKey temporary = temporary_key();
        move_key(expansion, focused, key, temporary);
        pending.emplace_back(temporary, *now);
      }
      continue;
    }
    const std::optional<CardIdentity> identity = identity_of_key(new_maps, key);
    if (!identity || !old_unique.find(*identity) || !new_unique.find(*identity)) forget_key(expansion, focused, key);
  }
  for (const auto& [temporary, target] : pending) move_key(expansion, focused, temporary, target);
}

std::optional<CardKey> first_laid_out_key(std::span<const CardKey> keys, std::span<const CardKey> last_card_list) {
  const std::unordered_set<CardKey, CardKeyHash> laid_out(last_card_list.begin(), last_card_list.end());
  for (const CardKey& key : keys) {
    if (laid_out.contains(key)) return key;
  }
  return std::nullopt;
}

}  // namespace ow::cli::tui
