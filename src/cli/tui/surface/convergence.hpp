// Layout convergence: card heights start as estimates and settle as cards are measured. While
// they do, and while the width changes, the scroll anchor keeps the line the reader is on at
// the same place, and the cards near the viewport are picked to be measured a few at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cli/tui/surface/surface_types.hpp"

namespace ow::cli::tui {

// One laid-out card: stable (settled-capable) or volatile, its position among the stable
// cards and in the card list, its top row and height.
struct LayoutRow {
  std::uint8_t stable = 1;
  std::uint32_t stable_position = 0;
  std::uint32_t card_position = 0;
  std::uint32_t top = 0;
  std::uint32_t height = 0;

  std::uint32_t bottom() const noexcept;  // top plus height, saturating
  friend bool operator==(const LayoutRow&, const LayoutRow&) = default;
};

struct ScrollAnchor {
  CardKey key;
  std::uint32_t stable_position = 0;
  std::int64_t row_offset = 0;  // the anchored screen row within the card; negative above it
  friend bool operator==(const ScrollAnchor&, const ScrollAnchor&) = default;
};

bool card_has_body(const CardSlot& slot, const ConversationView& view);
bool is_content_cacheable(const CardSlot& slot, const ConversationView& view);

std::optional<ScrollAnchor> capture_scroll_anchor(std::span<const LayoutRow> rows, std::span<const CardSlot> slots,
                                                  std::uint32_t top_row, std::uint16_t viewport_height);
// The offset from the bottom that puts the anchored row back; none when its card is gone.
std::optional<std::uint32_t> restore_scroll_anchor(std::span<const LayoutRow> rows, std::span<const CardSlot> slots,
                                                   std::uint32_t total_height, std::uint16_t viewport_height,
                                                   std::uint32_t largest_offset, const ScrollAnchor& anchor);

struct MeasurementCandidate {
  std::uint32_t card_position = 0;
  std::uint32_t distance = 0;
  std::uint32_t stable_position = 0;
  friend bool operator==(const MeasurementCandidate&, const MeasurementCandidate&) = default;
};
// The rows still carrying an estimate, in row order, with their distance from the middle row.
// `settled` holds one flag per stable position; empty when there is no tier-1 data.
std::vector<MeasurementCandidate> measurement_candidates(std::span<const LayoutRow> rows,
                                                         std::span<const CardSlot> slots, const ConversationView& view,
                                                         std::span<const std::uint8_t> settled,
                                                         std::uint32_t middle_row);

}  // namespace ow::cli::tui
