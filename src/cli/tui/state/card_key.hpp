// The identity of a conversation card: a tag with the position data that tag uses and the
// card's kind byte. Selection, expansion, scroll requests and wrap caches are keyed by it.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace ow::cli::tui {

enum class CardKeyTag : std::uint8_t {
  Entry = 0,               // 64-bit: entry index
  EntryRange = 1,          // sub: thinking flag; 32-bit: entry index; range start in the 64-bit field
  ToolGroup = 2,           // sub: group category; 32-bit: entry index of the first call
  TurnFooter = 3,          // 64-bit: hash of the turn's prompt id
  StreamingRange = 4,      // sub: thinking flag; 32-bit: first block index
  Unanchored = 5,          // no position
  ModelOptionsRecord = 6,  // 64-bit: record id
  LspStatusRecord = 7,     // 64-bit: record id
  None = 8,
};

// The kind byte of a tool call's card (the surface's card kinds number it).
inline constexpr std::uint8_t kToolCardKind = 4;

// Equality, ordering and hashing look only at the fields the tag gives meaning to, so two
// keys that differ in an unused field are one key everywhere (an ordered set never holds
// both).
struct CardKey {
  CardKeyTag tag = CardKeyTag::None;
  std::uint8_t sub = 0;
  std::uint32_t value32 = 0;
  std::uint64_t value64 = 0;
  std::uint8_t kind = 0;

  static CardKey none() { return CardKey{}; }
  static CardKey entry(std::uint64_t index, std::uint8_t kind) { return {CardKeyTag::Entry, 0, 0, index, kind}; }
  static CardKey entry_range(std::uint32_t index, std::uint64_t range_start, std::uint8_t thinking,
                             std::uint8_t kind) {
    return {CardKeyTag::EntryRange, thinking, index, range_start, kind};
  }
  static CardKey tool_group(std::uint32_t first_index, std::uint8_t category, std::uint8_t kind) {
    return {CardKeyTag::ToolGroup, category, first_index, 0, kind};
  }

  bool is_none() const noexcept { return tag == CardKeyTag::None; }
  // The key with every field its tag leaves unused zeroed: what equality compares.
  CardKey canonical() const noexcept;
  std::string debug_string() const;

  friend bool operator==(const CardKey& a, const CardKey& b) noexcept;
  friend std::strong_ordering operator<=>(const CardKey& a, const CardKey& b) noexcept;
};

struct CardKeyHash {
  std::size_t operator()(const CardKey& key) const noexcept;
};

}  // namespace ow::cli::tui

template <>
struct std::hash<ow::cli::tui::CardKey> : ow::cli::tui::CardKeyHash {};
