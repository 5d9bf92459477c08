// Position-independent card identities: what lets expansion and focus follow a card when the
// entries are re-indexed (a history snapshot) or when a streamed answer is committed. A
// `CardKey` names a card within one derivation; a `CardIdentity` names it across derivations.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "cli/tui/surface/surface_types.hpp"

namespace ow::cli::tui {

struct CardIdentity {
  struct ToolCall {
    std::string call_id;
    friend auto operator<=>(const ToolCall&, const ToolCall&) = default;
  };
  struct ToolGroup {
    std::string first_call_id;
    std::set<std::string> call_ids;
    friend auto operator<=>(const ToolGroup&, const ToolGroup&) = default;
  };
  struct ThinkingSegment {
    core::PromptId prompt_id;
    std::uint64_t message_ordinal = 0;
    std::uint16_t thinking_ordinal = 0;
    friend auto operator<=>(const ThinkingSegment&, const ThinkingSegment&) = default;
  };
  struct TextSegment {
    core::PromptId prompt_id;
    std::uint64_t message_ordinal = 0;
    std::uint32_t first_block = 0;
    friend auto operator<=>(const TextSegment&, const TextSegment&) = default;
  };
  std::variant<ToolCall, ToolGroup, ThinkingSegment, TextSegment> value;

  friend bool operator==(const CardIdentity&, const CardIdentity&) = default;
  friend auto operator<=>(const CardIdentity&, const CardIdentity&) = default;
};

struct CardIdentityTables {
  std::unordered_map<std::string, std::uint64_t> call_id_counts;
  std::vector<std::uint64_t> message_ordinals;  // per entry index
  std::map<core::PromptId, std::uint64_t> turn_message_counts;
};

using CardIdentityMap = std::unordered_map<CardKey, CardIdentity, CardKeyHash>;

// A settled map with its streaming companion; lookups try the first, then the second.
struct IdentityMaps {
  const CardIdentityMap& settled;
  const CardIdentityMap& streaming;
};

CardIdentityTables card_identity_tables(const ConversationView& view);
std::uint64_t message_ordinal(const CardIdentityTables& tables, std::uint64_t entry_index, const core::PromptId& turn);
// The identity of every slot that has one; a later slot with an equal key replaces an earlier.
CardIdentityMap card_identity_map(std::span<const CardSlot> slots, const CardIdentityTables& tables,
                                  const ConversationView& view);
CardIdentityMap identity_map_for_slots(std::span<const CardSlot> slots, const ConversationView& view);

std::optional<CardIdentity> identity_of_key(IdentityMaps maps, const CardKey& key);
// The key of the one entry that carries the identity; none when no entry or several do.
std::optional<CardKey> unique_key_for_identity(IdentityMaps maps, const CardIdentity& identity);

// Moves the expansion membership and the focus of every remembered key to the key that now
// carries its identity, through temporary keys so that swapped keys never merge, and forgets
// keys that cannot be placed.
void carry_card_state_by_identity(CardExpansion& expansion, std::optional<CardKey>& focused, IdentityMaps old_maps,
                                  IdentityMaps new_maps);

// The first of `keys` present in the surface's last card list.
std::optional<CardKey> first_laid_out_key(std::span<const CardKey> keys, std::span<const CardKey> last_card_list);

}  // namespace ow::cli::tui
