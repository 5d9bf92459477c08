#include "cli/tui/surface/convergence.hpp"

#include <algorithm>
#include <limits>

#include "cli/tui/surface/derive.hpp"

namespace ow::cli::tui {

std::uint32_t LayoutRow::bottom() const noexcept {
  const std::uint64_t sum = std::uint64_t{top} + height;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

namespace {

const ConversationEntry* anchored_entry(const CardSlot& slot, const ConversationView& view) {
  return slot.anchored() ? view.entry(slot.entry_index) : nullptr;
}

bool is_live_reminder(const CardSlot& slot, const ConversationView& view) {
  if (slot.kind != CardKind::SystemReminder) return false;
  const ConversationEntry* e = anchored_entry(slot, view);
  const auto* reminder = e ? e->get_if<entry::SystemReminder>() : nullptr;
  return reminder && is_always_shown_reminder(reminder->reason.tag());
}

// The row of a stable position: stable positions grow with the rows, so a binary search.
const LayoutRow* row_of_stable_position(std::span<const LayoutRow> rows, std::uint32_t position) {
  std::size_t lo = 0, hi = rows.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const LayoutRow& r = rows[mid];
    if (r.stable_position < position || (r.stable_position == position && !r.stable)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  for (std::size_t i = lo; i < rows.size() && rows[i].stable_position == position; ++i) {
    if (rows[i].stable) return &rows[i];
  }
  return nullptr;
}

}  // namespace

bool card_has_body(const CardSlot& slot, const ConversationView& view) {
  if (is_live_reminder(slot, view)) return true;
  return slot.kind != CardKind::AgentTurnStatus && slot.kind != CardKind::PluginCard && slot.kind != CardKind::LspStatus;
}

bool is_content_cacheable(const CardSlot& slot, const ConversationView& view) {
  switch (slot.kind) {
    case CardKind::UserPrompt:
    case CardKind::AgentResponse:
    case CardKind::AgentInstructions:
    case CardKind::Tool:
    case CardKind::SystemEvent:
    case CardKind::CompactionMarker:
    case CardKind::ContextClear:
    case CardKind::LocalCommand: return true;
    case CardKind::SystemReminder: return !is_live_reminder(slot, view);
    default: return false;
  }
}

std::optional<ScrollAnchor> capture_scroll_anchor(std::span<const LayoutRow> rows, std::span<const CardSlot> slots,
                                                  std::uint32_t top_row, std::uint16_t) {
  const auto first = std::partition_point(rows.begin(), rows.end(),
                                          [&](const LayoutRow& r) { return r.bottom() <= top_row; });
  for (auto it = first; it != rows.end(); ++it) {
    if (!it->stable || it->card_position >= slots.size()) continue;
    if (is_volatile_kind(slots[it->card_position].kind)) continue;
    const LayoutRow* resolved = row_of_stable_position(rows, it->stable_position);
    if (!resolved || resolved->card_position >= slots.size()) return std::nullopt;
    return ScrollAnchor{card_key_of(slots[resolved->card_position]), it->stable_position,
                        std::int64_t{top_row} - std::int64_t{it->top}};
  }
  return std::nullopt;
}

std::optional<std::uint32_t> restore_scroll_anchor(std::span<const LayoutRow> rows, std::span<const CardSlot> slots,
                                                   std::uint32_t total_height, std::uint16_t viewport_height,
                                                   std::uint32_t largest_offset, const ScrollAnchor& anchor) {
  const LayoutRow* row = row_of_stable_position(rows, anchor.stable_position);
  if (!row || row->card_position >= slots.size() || card_key_of(slots[row->card_position]) != anchor.key) {
    return std::nullopt;
  }
  std::int64_t offset = anchor.row_offset;
  if (offset >= 0) offset = std::min<std::int64_t>(offset, row->height > 0 ? std::int64_t{row->height} - 1 : 0);
  const std::int64_t anchored = std::int64_t{row->top} + offset;
  const std::int64_t largest_top = std::max<std::int64_t>(0, std::int64_t{total_height} - viewport_height);
  if (anchored < 0) return static_cast<std::uint32_t>(std::min<std::int64_t>(largest_top, UINT32_MAX));
  const std::int64_t top = std::clamp<std::int64_t>(anchored, 0, largest_top);
  return static_cast<std::uint32_t>(std::min<std::int64_t>(largest_top - top, largest_offset));
}

std::vector<MeasurementCandidate> measurement_candidates(std::span<const LayoutRow> rows,
                                                         std::span<const CardSlot> slots, const ConversationView& view,
                                                         std::span<const std::uint8_t> settled,
                                                         std::uint32_t middle_row) {
  std::vector<MeasurementCandidate> out;
  for (const LayoutRow& row : rows) {
    if (!row.stable || row.card_position >= slots.size()) continue;
    const CardSlot& slot = slots[row.card_position];
    if (is_volatile_kind(slot.kind) || !card_has_body(slot, view)) continue;
    if (!settled.empty() && row.stable_position < settled.size() && settled[row.stable_position]) continue;
    std::uint32_t distance = 0;
    if (row.top > middle_row) {
      distance = row.top - middle_row;
    } else if (row.bottom() <= middle_row) {
      distance = middle_row - row.bottom();
    }
    out.push_back(MeasurementCandidate{row.card_position, distance, row.stable_position});
  }
  return out;
}

}  // namespace ow::cli::tui
