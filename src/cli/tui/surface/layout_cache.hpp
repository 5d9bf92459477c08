// The card layout for one width: every card's height and top row and the total height, through
// four levels of reuse: the last result as it is, the tier-1 heights of the settled cards, the
// per-card wrap map of the application state and the content wrap cache keyed by fingerprint.
// Owned by the conversation surface; single-threaded, like the render loop that drives it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "cli/tui/surface/card.hpp"
#include "cli/tui/surface/convergence.hpp"
#include "cli/tui/surface/surface_types.hpp"

namespace ow::cli::tui {

inline constexpr std::string_view kLayoutTarget = "ostrawind_cli::tui::conversation_surface::layout_cache";

// The four flag bytes of a request: `wrap_flag` (density), the two derivation flags, `math`.
struct LayoutFlags {
  std::uint8_t wrap_flag = 0;
  std::uint8_t show_thinking = 0;
  std::uint8_t show_all_reminders = 0;
  std::uint8_t math = 0;
  DeriveOptions derive_options() const noexcept { return {show_thinking != 0, show_all_reminders != 0}; }
  friend bool operator==(const LayoutFlags&, const LayoutFlags&) = default;
};

struct LayoutParams {
  std::uint64_t entry_count = 0;
  std::uint64_t render_generation = 0;
  std::uint64_t expanded_generation = 0;
  std::uint64_t history_generation = 0;
  std::uint16_t width = 0;
  std::uint8_t wrap_flag = 0, show_thinking = 0, show_all_reminders = 0;
  std::array<std::uint8_t, 2> view_flags{};
  friend bool operator==(const LayoutParams&, const LayoutParams&) = default;
};

// The measured or estimated heights of the settled-capable cards of one card list.
struct TierOne {
  std::shared_ptr<const std::vector<CardSlot>> cards;
  std::vector<CardKey> stable_keys;          // per stable position
  std::vector<std::uint32_t> stable_revisions;
  std::vector<std::uint16_t> heights;
  std::vector<std::uint8_t> settled;
  std::uint64_t entry_count = 0;
  std::uint64_t history_generation = 0;
  std::uint16_t width = 0;
};

struct LayoutResult {
  std::shared_ptr<const std::vector<CardSlot>> cards;
  std::shared_ptr<const std::vector<LayoutRow>> rows;
  std::uint32_t total = 0;
};

struct InFlightSnapshot {
  bool present = false;
  std::uint64_t revision = 0;
  std::uint64_t lengths = 0;
  friend bool operator==(const InFlightSnapshot&, const InFlightSnapshot&) = default;
};

enum class LayoutState : std::uint8_t { Built = 0, Complete = 1, Invalidated = 2 };

struct LayoutCacheState {
  std::uint32_t calls = 0;
  std::uint32_t hits = 0;
  std::optional<TierOne> tier1;
  LayoutParams params;
  std::optional<TierOne> stash;
  std::optional<LayoutResult> last;
  std::array<std::uint64_t, 3> last_generations{};
  InFlightSnapshot last_in_flight;
  LayoutState state = LayoutState::Invalidated;

  bool any_unsettled() const noexcept;
};

std::uint16_t content_width_for(std::uint16_t layout_width) noexcept;  // minus 5, 0 below
struct Insets {
  std::uint16_t left = 0, right = 0;
};
Insets insets_for(const CardSlot& slot) noexcept;
std::uint16_t body_width_for_card(const CardSlot& slot, std::uint16_t content_width) noexcept;

// The card's wrapped body at that body width, from the per-card map, the content wrap cache
// or a fresh wrap, kept in both; none for a card without a body.
std::shared_ptr<const tui_text::CachedBody> measure_card(const CardSlot& slot, std::uint32_t revision,
                                                         std::uint16_t body_width, LayoutFlags flags,
                                                         const tui_theme::Theme& theme, const ConversationView& view,
                                                         AppState& state);
// Head plus body of the card built from the slot, saturating at 65535.
std::uint16_t slot_card_height(const CardSlot& slot, std::uint16_t body_width, std::uint8_t wrap_flag,
                               const CardRenderContext& context);
// Measures the card of one slot at a layout width: its body, then its height (at least 1).
std::uint16_t measure_slot_height(const CardSlot& slot, std::uint32_t revision, std::uint16_t layout_width,
                                  LayoutFlags flags, const tui_theme::Theme& theme, const ConversationView& view,
                                  AppState& state);

// The row tops: one gap row between cards, none with density; sums saturate.
void assign_row_tops(std::vector<LayoutRow>& rows, bool density);
std::uint32_t total_height_of(std::span<const LayoutRow> rows) noexcept;

LayoutResult layout_cards(LayoutCacheState& cache, const ConversationView& view, AppState& state,
                          const tui_theme::Theme& theme, LayoutFlags flags, std::uint16_t width);

}  // namespace ow::cli::tui
